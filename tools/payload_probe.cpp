// payload_probe: a program that carries the payload stamp, as a launcher
// does, and prints the archive length stamped into it.  The tests pack
// installers around it to see that `kzt installer` finds the stamp and that
// the packed program reads the length written there.
#include <cstdio>

#include "shell/payload.h"

int main() {
    std::printf("%u\n", static_cast<unsigned>(KVPayloadLength()));
    return 0;
}
