// Sanitizer builds only. The doctor's display check starts SDL's video
// drivers, and SDL leaves D-Bus holding memory it never frees at exit; that
// one library's leaks are not the tool's, every other leak still counts.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
