/*
 * Prints text in the locale's encoding and flushes it immediately.
 */
#include "commandline.h"

#include <cstdio>

void showCommandLineText(const QString& text, bool error) {
    std::FILE* out = error ? stderr : stdout;
    // The temporary byte array lives until fputs returns.
    std::fputs(text.toLocal8Bit().constData(), out);
    std::fflush(out);
}
