// A library for the loading cases: one exported function with a known answer.
extern "C" __declspec(dllexport) int kestrova_probe_answer() {
    return 42;
}
