// libFuzzer target: each input reaches the loader as a supply file would, a file on disk with
// the extension named in ORVANTA_FUZZ_EXT (none when it is empty: the first bytes decide).
#include "picture.h"

#include <QByteArray>
#include <QDir>
#include <QGuiApplication>
#include <QImage>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::string inputPath;
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QGuiApplication app(*argc, *argv); // the image plugins are found through it
    const char* extension = std::getenv("ORVANTA_FUZZ_EXT");
    const char* folder = std::getenv("ORVANTA_FUZZ_DIR");
    inputPath = std::string(folder && *folder ? folder : "/tmp") + "/orvanta-fuzz-" +
                std::to_string(::getpid()) + "/input";
    QDir().mkpath(QString::fromStdString(inputPath).section('/', 0, -2));
    if (extension && *extension)
        inputPath += std::string(".") + extension;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(inputPath.c_str(), "wb");
    if (!file)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);
    QImage image;
    try {
        orv::loadPicture(QString::fromStdString(inputPath), image);
    } catch (const orv::PictureError&) {
    }
    return 0;
}
