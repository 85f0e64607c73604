// The table of cases: one row per line that bench/run prints, in its order. A new case is a row
// here and its function in the file of its family (declared in cases.h).
#include "cases.h"

#include "measure.h"

#include <QCoreApplication>

#include <array>
#include <fstream>
#include <iterator>

namespace bench {
namespace {

using B = Budget;

// clang-format off
const std::array kCases = std::to_array<Case>({
    // Start-up and the windows: startup.cpp.
    {"scan", "supply scan, {} files", "ms", "find -type f",
     {B::Ratio, 1.3}, 1, supplyScan},
    {"fill", "fill meFilesAvail, {} lines", "ms", "setPlainText on a bare QPlainTextEdit",
     {B::Ratio, 1.2}, 1, fillFileList},
    {"activation", "activation: scan + fill + rotation", "ms", "find + the bare fill",
     {B::Ratio, 1.5}, 1, activation},
    // The pick: picks.cpp.
    {"pick-cold", "pick, {} vs 10 lines, cold caches", "us", "a pick from 10 lines",
     {B::Under, 100}, 2, pickCold},
    {"pick-hot", "pick, {} vs 10 lines, back to back", "us", "a pick from 10 lines",
     {B::Under, 100}, 3, pickBackToBack},
    // Rotations: rotation.cpp.
    {"jpeg", "rotation CPU, {} MP JPEG", "ms", "cp + djpeg",
     {B::Ratio, 1.25}, 1, [](const Inputs& in) { return rotationCpu(in, Coding::Jpeg); }},
    {"png", "rotation CPU, {} MP PNG", "ms", "cp + pngtopnm",
     {B::Ratio, 1.25}, 1, [](const Inputs& in) { return rotationCpu(in, Coding::Png); }},
    // The display window's repaint: painting.cpp.
    {"repaint", "repaint, 4000x3000 shown in 600x477", "us", "a widget drawing it prescaled",
     {B::Ratio, 2}, 0, repaint},
    // The idle program: idle.cpp.
    {"idle", "idle {} s, 3-minute interval", "ms", "nothing: CPU used while waiting",
     {B::Under, 50}, 1, idle, nullptr, /*beside=*/true},
    // Memory: memory.cpp.
    {"peak-jpeg", "peak RSS, rotating 12 MP JPEGs", "MB", "idle RSS + 2 decoded pictures",
     {B::Ratio, 1.15, "(idle+2x)"}, 1, [](const Inputs& in) { return peakRss(in, Coding::Jpeg); }},
    {"peak-png", "peak RSS, rotating 12 MP PNGs", "MB", "idle RSS + 2 decoded pictures",
     {B::Ratio, 1.15, "(idle+2x)"}, 1, [](const Inputs& in) { return peakRss(in, Coding::Png); }},
    {"growth", "RSS after {} rotations vs 10", "MB", "RSS after the 10th rotation",
     {B::GrowsUnder, 5}, 1, rssGrowth},
    // Rotations over a camera roll: rotation.cpp.
    {"roll-jpeg", "rotation CPU, camera roll of 4 JPEGs", "ms", "cp + djpeg",
     {B::Ratio, 1.1}, 1, [](const Inputs& in) { return rollRotationCpu(in, Coding::Jpeg); }},
    {"roll-png", "rotation CPU, camera roll of 4 PNGs", "ms", "cp + pngtopnm",
     {B::Ratio, 1.1}, 1, [](const Inputs& in) { return rollRotationCpu(in, Coding::Png); }},
    // The first timer rotations in an X session: session.cpp.
    {"first-six", "first 6 timer rotations, roll, X", "ms", "cp + djpeg of each, program idle",
     {B::Ratio, 1.1}, 1, firstSixRotationsOfRoll},
    {"first-five", "first 5 timer rotations, 12 MP JPEG, X", "ms", "cp + djpeg of it, program idle",
     {B::Ratio, 1.1}, 1, firstFiveRotations},
    // The GUI thread: guithread.cpp.
    {"gui-thread", "GUI-thread CPU per rotation, 12 MP JPEG", "ms", "nothing: a fixed budget",
     {B::AtMost, 10}, 1, guiThreadCpu},
    {"busy-30", "GUI busy in one go, <= {} MB every 2 s", "ms", "the same copies done bare",
     {B::AtMost, 50}, 1, guiBusyUpTo30Mb},
    {"busy-100", "GUI busy in one go, {} MB every 2 s", "ms", "copy_file_range + rename, bare",
     {B::Ratio, 1.3, "(bare copy)"}, 1, guiBusy100Mb},
    // The launch: startup.cpp.
    {"launch", "launch to both windows and the picture", "ms", "a bare Qt program",
     {B::Ratio, 1.3}, 1, launch, launchChild},
    // Memory after a huge picture: memory.cpp.
    {"shrink", "peak RSS, 1 MP after 100 MP ({} MB)", "MB", "idle RSS + 2 decoded pictures",
     {B::Ratio, 1.2, "(idle+2x)"}, 1, shrinkAfterHuge},
    // Publishing to SFTP, FTP, WebDAV and S3: publishing.cpp.
    {"publish", "publish 3.4 MB JPEG to sftp+ftp+webdav+s3", "ms", "curl/sftp, same steps",
     {B::Ratio, 1.2}, 1, publishLatency},
});
// clang-format on

} // namespace

// The span points straight into the constant table, which lives as long as the process, so callers
// may keep it and own nothing. The pointers that findCase() returns hold for the same reason.
std::span<const Case> cases() {
    return kCases;
}

// Walks the rows in table order and compares the text of the keys, not their addresses. Keys must
// therefore be unique: of two rows with the same key, only the first could ever be run by name. An
// unknown key gives null, which main() answers with the usage text.
const Case* findCase(const std::string& key) {
    for (const Case& c : kCases)
        if (key == c.key)
            return &c;
    return nullptr;
}

// Always sets the reference, even from an empty vector, whose median is 0. The driver's report()
// counts a ratio against a reference of 0 as not met, so a case without reference samples cannot
// pass a Ratio budget.
Outcome medians(const std::vector<double>& ours, const std::vector<double>& reference) {
    return {.ours = median(ours), .reference = median(reference)};
}

// The word order must match what main() parses: "child", then the key, then the working folder,
// then the optional argument. Starting the running executable by its own path makes the child
// measure the same build as the parent.
std::vector<std::string> childCommand(const Case& c, const Inputs& in, const char* arg) {
    std::vector<std::string> argv{QCoreApplication::applicationFilePath().toStdString(), "child",
                                  c.key, in.work.toStdString()};
    // A null argument is left out altogether, and main() then hands the child function a null
    // pointer. An empty string is still passed on as an argument.
    if (arg)
        argv.emplace_back(arg);
    return argv;
}

// The output takes a detour through a file because runCpuMs() can only send it to a path. The CPU
// time that runCpuMs() returns is dropped here, so a child has to print the figures it wants to
// report.
std::string runChild(const Case& c, const Inputs& in, const char* arg) {
    const std::string out = in.picture(std::string(c.key) + ".child-out");
    // Returns only after the child has exited, so the file is complete when it is read below. A
    // child function that returns anything but 0 ends the whole benchmark here.
    runCpuMs(childCommand(c, in, arg), out);
    std::ifstream printed(out);
    return {std::istreambuf_iterator<char>(printed), std::istreambuf_iterator<char>()};
}

} // namespace bench
