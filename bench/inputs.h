#pragma once

#include <string>

// The benchmark's pictures and supply trees, made by bench/run through the driver.
namespace bench {

// A picture with what makes photographs expensive to compress and decode: soft shapes, fine
// texture and sensor noise, as a binary PPM. Deterministic, so every run compresses to the same
// size.
void makePpm(const std::string& path, int width, int height, int noise);

// `folders` folders of `perFolder` files each. The files of a folder are hard links to one
// copy of `picture`, so a rotation on the tree shows a real picture while the tree costs only
// one file's space per folder (and stays under the file system's limit of links per file).
void makeTree(const std::string& root, int folders, int perFolder, const std::string& picture);

} // namespace bench
