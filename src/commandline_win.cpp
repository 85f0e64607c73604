#include "commandline.h"

#include <QCoreApplication>

#include <cstdio>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// A GUI program started from Explorer or a shortcut has nowhere to print. One started from a
// console with its output redirected, or by a program that hands it a file or a pipe (a
// script, QProcess, Wine from a terminal, where no flag says so), prints there.
bool hasSomewhereToPrint(DWORD stream) {
    if (::GetConsoleWindow())
        return true;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ::GetStartupInfoW(&startup);
    if (startup.dwFlags & STARTF_USESTDHANDLES)
        return true;
    const DWORD type = ::GetFileType(::GetStdHandle(stream));
    return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

} // namespace

void showCommandLineText(const QString& text, bool error) {
    if (hasSomewhereToPrint(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE)) {
        std::FILE* out = error ? stderr : stdout;
        std::fputs(text.toLocal8Bit().constData(), out);
        std::fflush(out);
        return;
    }
    const QString title = QCoreApplication::applicationName();
    const UINT flags =
        MB_OK | MB_TOPMOST | MB_SETFOREGROUND | (error ? MB_ICONERROR : MB_ICONINFORMATION);
    ::MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.utf16()),
                  reinterpret_cast<const wchar_t*>(title.utf16()), flags);
}
