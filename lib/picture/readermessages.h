#pragma once

// What picture readers say while they decode. Qt's readers warn through Qt's message handler,
// libtiff through its own handlers straight to standard error, and either may say the same
// thing thousands of times for one file: a TIFF with 4,087 unknown tags gave 16,348 warnings a
// load, an XPM with 16,000 empty rows 16,000. While a ReaderMessages lives, what libtiff and Qt
// say on its thread (a load runs on one thread from start to end, and nothing else runs there
// meanwhile) is collected instead; a load that fails writes one line for it, a picture that is
// shown anyway writes nothing.
#include <QString>

namespace orv {

class ReaderMessages {
public:
    ReaderMessages();
    ~ReaderMessages();
    ReaderMessages(const ReaderMessages&) = delete;
    ReaderMessages& operator=(const ReaderMessages&) = delete;

    // Writes one line to standard error for the failed load of `path`, when the readers said
    // anything: their first error (else their first warning) and how many more messages came.
    // The same line is not written twice in a row, so a file that fails at every rotation says
    // it once.
    void reportFailure(const QString& path) const;

    // Called by the handlers: collects `message`, an error or a warning, when a ReaderMessages
    // lives on this thread; false when none does, and the message is the caller's to write.
    static bool collect(const QString& message, bool error);

private:
    ReaderMessages* outer_;
    int count_ = 0;
    QString firstError_;
    QString firstWarning_;
};

// Sets the handlers of the decoder libraries that the loader reaches beside Qt's (per
// platform: libtiff's and libpng's where they are libraries of their own); called once.
void installLibraryMessageHandlers();

// Where libpng is a library of its own: from now on, the libpng readers that Qt's PNG reader
// starts get an error handler that collects instead of writing to standard error.
void collectLibpngErrors();

} // namespace orv
