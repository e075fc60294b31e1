// Sanitizer builds only. The viewer's process ends holding allocations of the
// GL driver and of D-Bus that SDL never frees; SDL has unloaded the driver by
// then, so the leak report can neither name nor suppress them, and every run of
// the sanitized viewer would end with status 1. Leak checking stays off for
// the viewer process by default (ASAN_OPTIONS=detect_leaks=1 turns it back
// on); the viewer's own code is leak-checked by its unit tests.
extern "C" const char *__asan_default_options() {
    return "detect_leaks=0";
}
