#include "filecopy.h"

#include "filecopysteps.h"
#include "paths.h"

#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

namespace orv {
namespace {

using copysteps::Failed;
using copysteps::Failure;

// Which path a message names.
enum class Names { Source, Target, Folder };

// How a message words a failure: `before` the path, then `after` it, then the system's words
// where the system gave an error.
struct Wording {
    Failed what;
    const char* before;
    Names names;
    const char* after;
    bool withError;
};

static_assert(kMaxSourceBytes == std::uint64_t{1040} << 20, "the refusal's words name the bound");

constexpr Wording kWordings[] = {
    {Failed::SourceNotOpened, "cannot open the source", Names::Source, "", true},
    {Failed::SourceIsFolder, "the source", Names::Source, " is a folder", false},
    {Failed::SourceNotAFile, "the source", Names::Source, " is not a regular file", false},
    {Failed::SourceNotUtf8, "the source", Names::Source, " is not a valid UTF-8 name", false},
    {Failed::SourceTooLarge, "the source", Names::Source,
     " is too large to be a picture (more than 1040 MiB)", false},
    {Failed::SourceBeingWritten, "the source", Names::Source, " is still being written", false},
    {Failed::TargetNotUtf8, "the target", Names::Target, " is not a valid UTF-8 name", false},
    {Failed::TargetNamesNoFile, "the target", Names::Target, " names no file", false},
    {Failed::TargetIsSource, "the target", Names::Target, " is the source itself", false},
    {Failed::TargetIsFolder, "the target", Names::Target, " is a folder", false},
    {Failed::TargetReadOnly, "the target", Names::Target, " is read-only", false},
    {Failed::TargetNotLookedAt, "cannot look at the target", Names::Target, "", true},
    {Failed::TargetNotOpened, "cannot open the target", Names::Target, "", true},
    {Failed::FileNotCreated, "cannot create a file in", Names::Folder, "", true},
    {Failed::PermissionsNotSet, "cannot set the permissions of a new file in", Names::Folder, "",
     true},
    {Failed::SourceNotRead, "cannot read the source", Names::Source, "", true},
    {Failed::NewFileNotWritten, "cannot write a new file in", Names::Folder, "", true},
    // Either side may have failed: the message names both.
    {Failed::SourceNotCopied, "cannot copy the source", Names::Source, "", true},
    {Failed::SourceChanged, "the source", Names::Source, " changed while it was copied", false},
    {Failed::TargetNotReplaced, "cannot replace the target", Names::Target, "", true},
};

// The one line that tells why a copy failed, with the path concerned made absolute.
std::string reason(const Failure& failure, const std::string& source, const std::string& target,
                   const copysteps::Copy& copy) {
    for (const Wording& w : kWordings) {
        if (w.what != failure.what)
            continue;
        std::string line(w.before);
        line.push_back(' ');
        line += w.names == Names::Source   ? shownAbsolute(source)
                : w.names == Names::Target ? shownAbsolute(target)
                                           : copy.shownFolder();
        line += w.after;
        if (w.withError)
            line += ": " + copysteps::errorText(failure.error);
        if (failure.what == Failed::SourceNotCopied)
            line += " (into " + copy.shownFolder() + ")";
        return line;
    }
    return "cannot copy";
}

// Sets *whyNot, when asked for, and returns false.
bool fail(std::string* whyNot, std::string why) {
    if (whyNot)
        *whyNot = std::move(why);
    return false;
}

// Whether a source that changed just now still changes: then a camera or an upload is still
// writing it, and what would be served is the part written so far.
bool beingWritten(const copysteps::Copy& copy) {
    const double age = copy.sourceAge();
    if (age >= kSettleSeconds || age <= -kSettleSeconds)
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleCheckMs));
    return copy.sourceChangedSinceOpened();
}

bool copySteps(const std::string& source, const std::string& target, std::string* whyNot) {
    copysteps::Copy copy(source, target);
    copysteps::Outcome failed = copy.openSource();
    if (!failed && copy.sourceSize() > kMaxSourceBytes)
        failed = copysteps::Failure{Failed::SourceTooLarge};
    if (!failed && beingWritten(copy))
        failed = copysteps::Failure{Failed::SourceBeingWritten};
    if (!failed)
        failed = copy.checkTarget();
    if (!failed)
        failed = copy.createNewFile();
    if (!failed)
        failed = copy.writeNewFile();
    if (!failed)
        failed = copy.replaceTarget();
    return !failed || fail(whyNot, reason(*failed, source, target, copy));
}

} // namespace

bool copyOver(const std::string& source, const std::string& target, std::string* whyNot) noexcept {
    try {
        if (copySteps(source, target, whyNot))
            return true;
        copysteps::removeStale(target);
        return false;
    } catch (...) {
        // Building a path or a name can run out of memory; a copy never throws.
        try {
            return fail(whyNot, "out of memory");
        } catch (...) {
            return false;
        }
    }
}

int removeStaleTemporaries(const std::string& target) noexcept {
    try {
        return copysteps::removeStale(target);
    } catch (...) {
        return 0;
    }
}

} // namespace orv
