/* The target's Python interpreter for the cross build's tests: Debian's
 * python3:arm64 cannot be installed beside the build machine's python3, but
 * its library libpython3.X:arm64 can, and this is all the interpreter
 * program does. ctest runs it under qemu like any other target program. */
#include <Python.h>

int main(int argc, char **argv) {
    return Py_BytesMain(argc, argv);
}
