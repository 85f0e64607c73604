/*
 * Makes the benchmark's input on disk: synthetic pictures written row by row as PPM, and folder
 * trees filled with one existing picture. The picture given to makeTree() must exist before the
 * call, as its bytes are read first. Inputs::roll() only builds the four names of the camera roll
 * and does not touch the disk.
 */
#include "inputs.h"

#include "cases.h"
#include "measure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace bench {

void makePpm(const std::string& path, int width, int height, int noise) {
    std::vector<unsigned char> row(std::size_t(width) * 3);
    // One table serves both directions. The largest index used is height - 1 + width / 3, which
    // stays below width + height: for 4000x3000 that is 4332 of 7000.
    std::vector<int> wave(std::size_t(width) + std::size_t(height));
    for (std::size_t i = 0; i < wave.size(); ++i)
        wave[i] = int(60 * std::sin(double(i) / 97.0) + 25 * std::sin(double(i) / 13.0));
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        die("cannot write " + path);
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
    // The generator needs a state other than zero, since shifts and XORs would keep a zero at zero
    // forever.
    std::uint32_t state = 2463534242u;
    auto random = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int shape = wave[std::size_t(x)] + wave[std::size_t(y) + std::size_t(width) / 3];
            const int texture = ((x * 7 + y * 3) & 31) - 16 + ((x ^ y) & 15);
            for (int c = 0; c < 3; ++c) {
                // Each channel mixes the two parts differently, so the picture is not grey. With
                // shape 60 and texture 10 the channels get 163, 178 and 193.
                const int base = 128 + shape * (c + 1) / 3 + texture * (3 - c) / 2;
                // A noise of 8 gives a grain from -8 to 8. At 0 or below no random number is
                // drawn.
                const int grain = noise > 0 ? int(random() % unsigned(2 * noise + 1)) - noise : 0;
                row[std::size_t(x) * 3 + std::size_t(c)] =
                    static_cast<unsigned char>(std::clamp(base + grain, 0, 255));
            }
        }
        std::fwrite(row.data(), 1, row.size(), out);
    }
    // Closing writes out what is still buffered, so a full disk may show only here.
    if (std::fclose(out) != 0)
        die("cannot write " + path);
}

void makeTree(const std::string& root, int folders, int perFolder, const std::string& picture) {
    std::ifstream in(picture, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty())
        die("cannot read " + picture);
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
        die("cannot make " + root);
    char name[64];
    for (int f = 0; f < folders; ++f) {
        std::snprintf(name, sizeof name, "/album-%04d", f);
        const std::string folder = root + name;
        // Unlike the root, an album folder must not exist yet, so a second run over a filled tree
        // stops here.
        if (::mkdir(folder.c_str(), 0755) != 0)
            die("cannot make " + folder);
        std::string first;
        for (int i = 0; i < perFolder; ++i) {
            // Numbers run on across folders: with 100 files each, folder 2 starts at photo-000200.
            std::snprintf(name, sizeof name, "/photo-%06d.jpg", f * perFolder + i);
            const std::string file = folder + name;
            if (i == 0) {
                // The temporary stream closes at the end of this statement, so the content is
                // written before the first link is made.
                std::ofstream(file, std::ios::binary) << bytes;
                first = file;
            } else if (::link(first.c_str(), file.c_str()) != 0) {
                die("cannot link " + file + ": " + std::strerror(errno));
            }
        }
    }
}

std::vector<std::string> Inputs::roll(const char* extension) const {
    std::vector<std::string> files;
    for (int i = 1; i <= 4; ++i)
        files.push_back(picture("roll-" + std::to_string(i) + '.' + extension));
    return files;
}

} // namespace bench
