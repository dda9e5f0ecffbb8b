#pragma once
// Processes the client starts: CreateProcessW with a writable copy of the command line, the new
// process and its first thread owned by handles.
#include <windows.h>

#include <string>

#include "win/unique_handle.h"

namespace kyr {

struct ChildProcess {
    UniqueHandle process;
    UniqueHandle thread;
    explicit operator bool() const { return static_cast<bool>(process); }
};

// Starts commandLine with the given creation flags; application, when not empty, names the program
// file (CreateProcessW's first argument). No handles are inherited. An empty result when the
// process could not be started (GetLastError tells why).
inline ChildProcess StartProcess(const std::wstring& commandLine, DWORD flags = 0,
                                   const std::wstring& application = std::wstring()) {
    std::wstring writable = commandLine;  // CreateProcessW may write into the command line
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    ChildProcess started;
    if (!::CreateProcessW(application.empty() ? nullptr : application.c_str(), writable.data(), nullptr, nullptr,
                          FALSE, flags, nullptr, nullptr, &startup, &info)) {
        return started;
    }
    started.process.reset(info.hProcess);
    started.thread.reset(info.hThread);
    return started;
}

}  // namespace kyr
