// The engine program: installs the hooks of the upper layers, then runs the
// main program of the interpreter layer.
int main() { return 1; }
