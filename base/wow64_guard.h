#pragma once
// The WOW64 redirection guard every part of the client uses: ScopedWow64FsRedirectionOff with the
// log lines of a failed change. A failure is not fatal: the access goes on in the redirected view.
#include <windows.h>

#include "base/log.h"
#include "win/wow64_redirection.h"

namespace kyr {

class Wow64RedirectionGuard {
public:
    // With active false the guard does nothing; otherwise redirection is turned off for this thread
    // (under WOW64) until the guard ends or Revert is called.
    explicit Wow64RedirectionGuard(bool active = true) : m_guard(active) {
        if (m_guard.Error()) {
            WriteLog(ErrorLog, L"Wow64DisableWow64FsRedirection failed %ld", static_cast<long>(m_guard.Error()));
        }
    }
    ~Wow64RedirectionGuard() { Revert(); }
    Wow64RedirectionGuard(const Wow64RedirectionGuard&) = delete;
    Wow64RedirectionGuard& operator=(const Wow64RedirectionGuard&) = delete;

    // Turns redirection back on before the scope ends; a second call does nothing. The caller's last
    // error is kept.
    bool Revert() {
        if (m_guard.Revert()) return true;
        DWORD lastError = ::GetLastError();
        WriteLog(ErrorLog, L"Wow64RevertWow64FsRedirection failed %ld", static_cast<long>(m_guard.Error()));
        ::SetLastError(lastError);
        return false;
    }

    bool Disabled() const { return m_guard.Disabled(); }

private:
    ScopedWow64FsRedirectionOff m_guard;
};

}  // namespace kyr
