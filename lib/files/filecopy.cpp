#include "filecopy.h"

#include "filecopysteps.h"

#include <string_view>
#include <utility>

namespace orv {
namespace {

using copysteps::Failed;
using copysteps::Failure;

// The one line that tells why a copy failed: the step, the path concerned, and the system's
// words where the system gave an error.
std::string reason(const Failure& failure, const copysteps::Copy& copy) {
    const auto because = [&](std::string_view step, const std::string& path) {
        return std::string(step) + " " + path + ": " + copysteps::errorText(failure.error);
    };
    switch (failure.what) {
    case Failed::SourceNotOpened:
        return because("cannot open the source", copy.shownSource());
    case Failed::SourceIsFolder:
        return "the source " + copy.shownSource() + " is a folder";
    case Failed::SourceNotAFile:
        return "the source " + copy.shownSource() + " is not a regular file";
    case Failed::SourceNotUtf8:
        return "the source " + copy.shownSource() + " is not a valid UTF-8 name";
    case Failed::TargetNotUtf8:
        return "the target " + copy.shownTarget() + " is not a valid UTF-8 name";
    case Failed::TargetNamesNoFile:
        return "the target " + copy.shownTarget() + " names no file";
    case Failed::TargetIsSource:
        return "the target " + copy.shownTarget() + " is the source itself";
    case Failed::TargetIsFolder:
        return "the target " + copy.shownTarget() + " is a folder";
    case Failed::TargetReadOnly:
        return "the target " + copy.shownTarget() + " is read-only";
    case Failed::TargetNotLookedAt:
        return because("cannot look at the target", copy.shownTarget());
    case Failed::TargetNotOpened:
        return because("cannot open the target", copy.shownTarget());
    case Failed::FileNotCreated:
        return because("cannot create a file in", copy.shownFolder());
    case Failed::PermissionsNotSet:
        return because("cannot set the permissions of a new file in", copy.shownFolder());
    case Failed::SourceNotRead:
        return because("cannot read the source", copy.shownSource());
    case Failed::NewFileNotWritten:
        return because("cannot write a new file in", copy.shownFolder());
    case Failed::SourceNotCopied:
        return because("cannot copy the source", copy.shownSource()) + " (into " +
               copy.shownFolder() + ")";
    case Failed::SourceChanged:
        return "the source " + copy.shownSource() + " changed while it was copied";
    case Failed::TargetNotReplaced:
        return because("cannot replace the target", copy.shownTarget());
    }
    return "cannot copy";
}

// Sets *whyNot, when asked for, and returns false.
bool fail(std::string* whyNot, std::string why) {
    if (whyNot)
        *whyNot = std::move(why);
    return false;
}

bool copySteps(const std::string& source, const std::string& target, std::string* whyNot) {
    copysteps::Copy copy(source, target);
    copysteps::Outcome failed = copy.openSource();
    if (!failed)
        failed = copy.checkTarget();
    if (!failed)
        failed = copy.createNewFile();
    if (!failed)
        failed = copy.writeNewFile();
    if (!failed)
        failed = copy.replaceTarget();
    return !failed || fail(whyNot, reason(*failed, copy));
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
