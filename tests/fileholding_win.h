#pragma once

// Another program holding a file, as a virus scanner or the search indexer holds one just
// written: tests/fileholder.exe, built beside the test programs and started by them. Holds are
// between processes, and the holder keeps its own time while the copy waits on the test's
// thread. It tells when it holds the file and when it let go, so no test waits on a guess.
#include "winapi.h"

#include <string>
#include <utility>

namespace wintest {

// QueryPerformanceCounter's count: the clock the holder reports in, shared by every process.
inline LONGLONG now() {
    LARGE_INTEGER count;
    ::QueryPerformanceCounter(&count);
    return count.QuadPart;
}

inline double milliseconds(LONGLONG counts) {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return double(counts) * 1000 / double(frequency.QuadPart);
}

class HoldingProgram {
public:
    HoldingProgram() = default;
    HoldingProgram(const HoldingProgram&) = delete;
    HoldingProgram& operator=(const HoldingProgram&) = delete;
    ~HoldingProgram() {
        if (process_ && !ended()) {
            ::TerminateProcess(process_, 3);
            ::WaitForSingleObject(process_, INFINITE);
        }
        for (const HANDLE handle : {process_, input_, output_}) {
            if (handle)
                ::CloseHandle(handle);
        }
    }

    // Starts it on `path`, opened with `access` and `share` as CreateFileW takes them, and
    // returns once it holds the file: from then on for as long as the test likes, and `holdMs`
    // more once told by go(). False, with error() saying why, when it does not hold it.
    bool start(const std::wstring& path, DWORD access, DWORD share, DWORD holdMs) {
        wchar_t self[MAX_PATH + 1];
        const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
        if (length == 0 || length > MAX_PATH)
            return failed("no path of the test program");
        std::wstring program(self, length);
        program = program.substr(0, program.find_last_of(L'\\') + 1) + L"fileholder.exe";
        std::wstring command = L"\"" + program + L"\" \"" + path + L"\" " +
                               std::to_wstring(access) + L" " + std::to_wstring(share) + L" " +
                               std::to_wstring(holdMs);

        // Pipes for its standard input and output; only its ends are inherited, and they are
        // closed here once it runs, so that a holder that ends closes the pipe and no read
        // hangs.
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        HANDLE theirOutput = nullptr, theirInput = nullptr;
        if (!::CreatePipe(&output_, &theirOutput, &inherited, 0))
            return failed("no pipe");
        if (!::CreatePipe(&theirInput, &input_, &inherited, 0)) {
            ::CloseHandle(theirOutput);
            return failed("no pipe");
        }
        ::SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = theirInput;
        startup.hStdOutput = theirOutput;
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION started{};
        const bool running = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr,
                                              TRUE, 0, nullptr, nullptr, &startup, &started);
        const DWORD error = ::GetLastError();
        ::CloseHandle(theirOutput);
        ::CloseHandle(theirInput);
        if (!running)
            return failed("cannot start fileholder.exe beside the test program: error " +
                          std::to_string(error));
        process_ = started.hProcess;
        ::CloseHandle(started.hThread);
        const std::string said = line();
        if (said != "held")
            return failed("the holder said \"" + said + "\"");
        return true;
    }

    const std::string& error() const { return error_; }

    // Tells it that the copy starts: it lets go of the file its hold time from now.
    bool go() {
        DWORD written = 0;
        return ::WriteFile(input_, "go\n", 3, &written, nullptr) && written == 3;
    }

    // Whether it let go and ended.
    bool ended() const { return ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }

    // Waits up to `timeoutMs` for it to let go and end: the count of now() just after it closed
    // the file, 0 when it did not.
    LONGLONG released(DWORD timeoutMs) {
        if (::WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0)
            return 0;
        const std::string said = line();
        return said.starts_with("released ") ? std::stoll(said.substr(9)) : 0;
    }

private:
    bool failed(std::string why) {
        error_ = std::move(why);
        return false;
    }

    // One line of its output, without the line break; what there is when it ends first.
    std::string line() {
        std::string text;
        char got = 0;
        DWORD read = 0;
        while (::ReadFile(output_, &got, 1, &read, nullptr) && read == 1 && got != '\n')
            text += got;
        return text;
    }

    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
    std::string error_;
};

} // namespace wintest
