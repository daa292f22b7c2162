/* A library with the entry points of the MySQL C API that reports the client version of
   MySQL 5.1: the loader must refuse it. Nothing here is ever called but the two version
   functions. */
/* The stubs stand as a list of names: the file keeps its own layout. */
/* clang-format off */
#define STUB(name) \
    void name(void); \
    void name(void) {}
STUB(mysql_init) STUB(mysql_options) STUB(mysql_real_connect) STUB(mysql_close) STUB(mysql_error)
STUB(mysql_errno) STUB(mysql_real_query) STUB(mysql_store_result) STUB(mysql_use_result)
STUB(mysql_free_result) STUB(mysql_num_fields) STUB(mysql_fetch_fields) STUB(mysql_fetch_row)
STUB(mysql_fetch_lengths) STUB(mysql_field_count) STUB(mysql_affected_rows) STUB(mysql_commit)
STUB(mysql_rollback) STUB(mysql_thread_id) STUB(mysql_server_init) STUB(mysql_server_end)
STUB(mysql_thread_init) STUB(mysql_thread_end) STUB(mysql_stmt_init) STUB(mysql_stmt_prepare)
STUB(mysql_stmt_param_count) STUB(mysql_stmt_bind_param) STUB(mysql_stmt_execute)
STUB(mysql_stmt_field_count) STUB(mysql_stmt_result_metadata) STUB(mysql_stmt_bind_result)
STUB(mysql_stmt_fetch) STUB(mysql_stmt_fetch_column) STUB(mysql_stmt_store_result)
STUB(mysql_stmt_free_result) STUB(mysql_stmt_affected_rows) STUB(mysql_stmt_close)
STUB(mysql_stmt_error) STUB(mysql_stmt_errno)

unsigned long mysql_get_client_version(void);
unsigned long mysql_get_client_version(void) { return 50173; }
const char* mysql_get_client_info(void);
const char* mysql_get_client_info(void) { return "5.1.73"; }
