#pragma once

// The copy's steps as each platform carries them out, for the one sequence in filecopy.cpp,
// which also words every failure: the platform files say only which step failed and the
// system's error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orv::copysteps {

// What went wrong, each with its one wording (filecopy.cpp), which names the source, the
// target or the target's folder.
enum class Failed {
    SourceNotOpened, // with the system's error
    SourceIsFolder,
    SourceNotAFile,
    SourceNotUtf8,
    SourceTooLarge,
    SourceBeingWritten,
    TargetNotUtf8,
    TargetNamesNoFile,
    TargetIsSource,
    TargetIsFolder,
    TargetReadOnly,
    TargetNotLookedAt, // with the system's error
    TargetNotOpened,   // with the system's error
    FileNotCreated,    // in the target's folder, with the system's error
    PermissionsNotSet, // of the new file, with the system's error
    SourceNotRead,     // with the system's error
    NewFileNotWritten, // with the system's error
    SourceNotCopied,   // either side, with the system's error
    SourceChanged,     // while it was read
    TargetNotReplaced, // with the system's error
};

struct Failure {
    Failed what;
    unsigned long error = 0; // errno, or GetLastError's code
};

using Outcome = std::optional<Failure>; // nothing: the step worked

// One copy of `source` over `target`, step by step in the order below; a step runs only when
// the ones before it worked. Whatever the copy made and did not put in place is removed when
// the object ends. The state is the platform's own.
class Copy {
public:
    Copy(const std::string& source, const std::string& target);
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;
    ~Copy();

    // Opens the source for reading, trying kSourceOpenAttempts times.
    Outcome openSource();
    // The size of the opened source, in bytes; the seconds from its last change to now
    // (negative when its time lies ahead); whether its size or times are no longer what they
    // were when it was opened.
    std::uint64_t sourceSize() const;
    double sourceAge() const;
    bool sourceChangedSinceOpened() const;
    // Whether the target names a file, and whatever stands at its name may be replaced.
    Outcome checkTarget();
    // Makes the new file beside the target.
    Outcome createNewFile();
    // Copies the data into the new file and closes it; the source must not change meanwhile.
    Outcome writeNewFile();
    // Renames the new file over the target.
    Outcome replaceTarget();

    // The target's folder as the messages name it.
    std::string shownFolder() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The system's text for `error`.
std::string errorText(unsigned long error);

// removeStaleTemporaries, which may throw.
int removeStale(const std::string& target);

} // namespace orv::copysteps
