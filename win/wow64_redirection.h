#pragma once
// Turns WOW64 file-system redirection off for the calling thread while a scope lasts, so that the
// 32-bit client reaches the 64-bit view (C:\Windows\System32 as 64-bit programs see it). Outside
// WOW64 (32-bit Windows) the guard does nothing.
//
// Redirection is per thread: create and destroy a guard on the same thread. Keep the scope narrow
// (opening, copying, listing files): a DLL loaded while redirection is off would be the 64-bit one.
// The guard logs nothing; base/wow64_guard.h wraps it with the log lines every caller writes.
#include <windows.h>

#include "win/wow64_process.h"

namespace kyr {

// Tests: platform errors to report instead of calling the platform (0: call it). A disable error
// makes turning redirection off fail; a revert error makes turning it back on fail.
struct Wow64RedirectionFailures {
    DWORD disableError = 0;
    DWORD revertError = 0;
};
inline Wow64RedirectionFailures& Wow64RedirectionFailuresForTesting() {
    static Wow64RedirectionFailures failures;
    return failures;
}

class ScopedWow64FsRedirectionOff {
public:
    // With active false the guard is inert; callers pass whether the path asked for the 64-bit view.
    explicit ScopedWow64FsRedirectionOff(bool active = true) {
        if (!active || !RunningUnderWow64()) return;
        if (DWORD forced = Wow64RedirectionFailuresForTesting().disableError) {
            m_error = forced;
        } else if (::Wow64DisableWow64FsRedirection(&m_state)) {
            m_disabled = true;
        } else {
            m_error = ::GetLastError();
        }
    }
    ~ScopedWow64FsRedirectionOff() { Revert(); }
    ScopedWow64FsRedirectionOff(const ScopedWow64FsRedirectionOff&) = delete;
    ScopedWow64FsRedirectionOff& operator=(const ScopedWow64FsRedirectionOff&) = delete;

    // Turns redirection back on before the scope ends. False only when the platform refused; the
    // caller's last error is kept either way.
    bool Revert() {
        if (!m_disabled) return true;
        m_disabled = false;
        DWORD lastError = ::GetLastError();
        bool reverted = ::Wow64RevertWow64FsRedirection(m_state) != FALSE;
        if (!reverted) m_error = ::GetLastError();
        if (DWORD forced = Wow64RedirectionFailuresForTesting().revertError) {
            reverted = false;
            m_error = forced;
        }
        ::SetLastError(lastError);
        return reverted;
    }

    bool Disabled() const { return m_disabled; }
    // The platform's error when turning redirection off or back on failed; 0 when all worked or
    // nothing was needed.
    DWORD Error() const { return m_error; }

private:
    static bool RunningUnderWow64() {
        bool wow64 = false;
        return QueryWow64(wow64) && wow64;
    }

    PVOID m_state = nullptr;
    DWORD m_error = 0;
    bool m_disabled = false;
};

}  // namespace kyr
