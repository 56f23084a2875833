// A program that needs a shared library the machine lacks: put into an update
// archive alone, the loader refuses to start it (exit code 127), as it would a
// published program built against a library that is not installed.
int missing_library_answer();

int main() {
    return missing_library_answer();
}
