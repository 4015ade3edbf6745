// A process to be looked up by pid: says "ready", then runs until its standard input ends.
#include <unistd.h>

int main() {
    (void)!::write(1, "ready\n", 6);
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
