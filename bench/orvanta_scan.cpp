// The supply scan in a process of its own, started like `find` and writing its entries like
// it, one a line, so the benchmark can time the two the same way.
#include "supplyscan.h"

#include <cstdio>
#include <string>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvanta_scan FOLDER\n");
        return 2;
    }
    for (const std::string& entry : orv::scanSupply(argv[1])) {
        std::fwrite(entry.data(), 1, entry.size(), stdout);
        std::fputc('\n', stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
