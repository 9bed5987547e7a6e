// A running process of an executable other than the launcher's: says it is up, then waits for
// its standard input to close.
#include <cstdio>

int main() {
    std::puts("ready");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
