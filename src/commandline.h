#pragma once

#include "runoptions.h"

#include <QString>

#include <optional>

// What the command line asks for: a run with `options`, or, with `exitCode` set, nothing more.
struct TCommandLine {
    TRunOptions options;
    std::optional<int> exitCode;
    bool platformGiven = false; // -platform, which the application object reads itself
};

// Reads the command line before any window exists, so that no display is needed for it.
// --help and --version print their text and ask for exit code 0. An unknown option, a missing
// or empty value, or an argument that is no option print a one-line error and the usage on
// standard error and ask for exit code 2. Qt's own options (-platform, -style, ...) are accepted
// and left in `argv` for the application object.
TCommandLine readCommandLine(int& argc, char** argv);

// Shows text of the command line: on standard output (`error` false) or standard error. A
// Windows program without a console shows it in a message box instead, as Qt programs do.
void showCommandLineText(const QString& text, bool error);
