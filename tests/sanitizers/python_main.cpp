// The interpreter's own main, compiled with -fsanitize=thread so that the ThreadSanitizer
// runtime is linked into the executable and starts before anything else.
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
