// Stands for SDL or the GL driver: reads the monotonic clock and sleeps from
// inside a shared library.
#include <ctime>

extern "C" void pass_probe_test_library_calls() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const timespec nap{0, 100'000};
    nanosleep(&nap, nullptr);
}
