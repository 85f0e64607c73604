#include "commandline.h"

#include <QCoreApplication>

#include <cstdio>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// A GUI program started from Explorer or a shortcut has nowhere to print; one started from a
// console with its output redirected (a script, QProcess) prints there.
bool hasSomewhereToPrint() {
    if (::GetConsoleWindow())
        return true;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ::GetStartupInfoW(&startup);
    return (startup.dwFlags & STARTF_USESTDHANDLES) != 0;
}

} // namespace

void showCommandLineText(const QString& text, bool error) {
    if (hasSomewhereToPrint()) {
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
