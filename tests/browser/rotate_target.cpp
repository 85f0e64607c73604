// Rotates a target through the given pictures in turn, one every INTERVAL_MS, with the same
// copy as the program (copy to a temporary file beside the target, rename over it), for at
// most SECONDS. The browser test runs it beside nginx.
//
//   rotate_target SECONDS INTERVAL_MS TARGET PICTURE...
#include "filecopy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SECONDS INTERVAL_MS TARGET PICTURE...\n", argv[0]);
        return 2;
    }
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::seconds(std::atoi(argv[1]));
    const std::chrono::milliseconds interval(std::atoi(argv[2]));
    const char* target = argv[3];
    const int count = argc - 4;
    for (long i = 0; clock::now() < end; ++i) {
        const char* picture = argv[4 + i % count];
        if (!orv::copyOver(picture, target)) {
            std::fprintf(stderr, "rotate_target: cannot copy %s over %s\n", picture, target);
            return 1;
        }
        std::this_thread::sleep_for(interval);
    }
    return 0;
}
