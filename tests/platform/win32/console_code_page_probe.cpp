// Prints the console's output code page, so that a script can see what a
// program run before it left behind.
#include <windows.h>

#include <cstdio>

int main() {
    std::printf("%u\n", GetConsoleOutputCP());
    return 0;
}
