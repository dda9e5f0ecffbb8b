#pragma once
// Threads of the client: started through the C runtime (so that it is set up for them) and owned
// by a handle.
#include <windows.h>
#include <process.h>

#include <cstdint>
#include <utility>

#include "win/unique_handle.h"

namespace kyr {

using ThreadProc = unsigned(__stdcall*)(void*);

// Starts proc(argument) on a new thread, suspended when asked. An empty handle when the thread
// could not be started (GetLastError tells why).
inline UniqueHandle StartThread(ThreadProc proc, void* argument, bool suspended = false) {
    uintptr_t thread = ::_beginthreadex(nullptr, 0, proc, argument, suspended ? CREATE_SUSPENDED : 0, nullptr);
    return UniqueHandle(reinterpret_cast<HANDLE>(thread));
}

// A thread that is waited for before its owner goes away, whichever way the owner's scope is
// left: for threads that use the members or locals of the code that started them.
class JoinedThread {
public:
    JoinedThread() = default;
    ~JoinedThread() { Join(); }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;

    // Takes a started thread; one held before is waited for first.
    void Reset(UniqueHandle thread) {
        Join();
        m_thread = std::move(thread);
    }
    // Waits for the thread to end (no time-out) and lets go of it; nothing when none is held.
    void Join() {
        if (!m_thread) return;
        ::WaitForSingleObject(m_thread.get(), INFINITE);
        m_thread.reset();
    }
    explicit operator bool() const { return static_cast<bool>(m_thread); }

private:
    UniqueHandle m_thread;
};

}  // namespace kyr
