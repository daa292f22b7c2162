/* A shared library that loads fine but is no client library of the MySQL C API. */
int kestrova_not_a_client(void);
int kestrova_not_a_client(void) {
    return 42;
}
