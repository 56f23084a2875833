// A shared library that the program of needs_library.cpp needs and that no
// update archive carries.
int missing_library_answer() {
    return 0;
}
