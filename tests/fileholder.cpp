// Stands for a virus scanner or the search indexer in the copy's tests: another program that
// opens a file, holds it for a while and lets it go, as those do with a file just written.
//
//   fileholder PATH ACCESS SHARE MILLISECONDS
//
// ACCESS and SHARE are CreateFileW's numbers (decimal or 0x...). Once PATH is open it writes
// "held" on standard output and waits for a line on standard input: the test says there that
// its copy starts. It then holds the file MILLISECONDS more, closes it and writes "released T",
// T being QueryPerformanceCounter's count just after the close, a clock that every process of
// the machine shares. Ends with 0; with 1 and "cannot open the file: ERROR" when PATH does not
// open, with 2 for wrong arguments.
#include "winapi.h"

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

bool number(const wchar_t* text, unsigned long& value) {
    wchar_t* end = nullptr;
    value = std::wcstoul(text, &end, 0);
    return end != text && *end == L'\0';
}

// Writes `line` and a line break on standard output, at once: the test waits for it.
void say(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                &written, nullptr);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    unsigned long access = 0, share = 0, holdMs = 0;
    if (argc != 5 || !number(argv[2], access) || !number(argv[3], share) ||
        !number(argv[4], holdMs)) {
        std::fputs("usage: fileholder PATH ACCESS SHARE MILLISECONDS\n", stderr);
        return 2;
    }
    const HANDLE file = ::CreateFileW(argv[1], access, share, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        say("cannot open the file: " + std::to_string(::GetLastError()));
        return 1;
    }
    say("held");

    // Any line, or the end of the input (the test gone), starts the count.
    char got = 0;
    DWORD read = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &got, 1, &read, nullptr) && read == 1 &&
           got != '\n') {
    }
    LARGE_INTEGER frequency, start, now;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);
    // Measured, not merely slept: the hold lasts at least the time asked for.
    const LONGLONG until = start.QuadPart + frequency.QuadPart * LONGLONG(holdMs) / 1000;
    for (::QueryPerformanceCounter(&now); now.QuadPart < until; ::QueryPerformanceCounter(&now))
        ::Sleep(static_cast<DWORD>((until - now.QuadPart) * 1000 / frequency.QuadPart) + 1);
    ::CloseHandle(file);
    ::QueryPerformanceCounter(&now);
    say("released " + std::to_string(now.QuadPart));
    return 0;
}
