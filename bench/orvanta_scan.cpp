// The supply scan in a process of its own, started like `find` and writing its entries like
// it, one a line, so the benchmark can time the two the same way.
#include "supplyscan.h"

#include <cstdio>
#include <string_view>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvanta_scan FOLDER\n");
        return 2;
    }
    // The list's text is already its entries one a line, as the file list shows them.
    const orv::PathList entries = orv::scanSupply(argv[1]);
    const std::string_view text = entries.text();
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}
