// Linked only into the test build of the client for the wizard's remote end to end
// (WebKYRClient_remotetest.exe, cmake/win32-remote-wizard-e2e.cmake); the shipped program has no
// such switch. With KYR_REMOTE_STANDIN_ROOT set to the local folder that "\\<machine>\" reaches
// (under Wine a folder below the prefix's dosdevices\unc), the remote job plays the machine the
// user types on the remote page with the local stand-in transport instead of WMI. The client it
// starts "there" is this build too and runs from below that folder: as on a machine of its own, it
// takes a single-instance event apart from the wizard's. Everything the user sees is the client's
// own.
#include <windows.h>

#include <memory>
#include <string>

#include "app/startup.h"
#include "remote/remote_kyr.h"
#include "remote/remote_transport.h"

namespace {

struct StandInSwitch {
    StandInSwitch() {
        wchar_t root[MAX_PATH] = {};
        const DWORD chars = ::GetEnvironmentVariableW(L"KYR_REMOTE_STANDIN_ROOT", root, MAX_PATH);
        if (chars == 0 || chars >= MAX_PATH) return;
        const std::wstring localRoot = root;
        wchar_t self[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        if (::CompareStringOrdinal(self, static_cast<int>(localRoot.size()), localRoot.c_str(),
                                   static_cast<int>(localRoot.size()), TRUE) == CSTR_EQUAL) {
            kyr::SetSingleInstanceNameForTesting(L"Global\\WebKYRClient-played-remote-machine");
            return;
        }
        kyr::CRemoteKYR::SetDefaultTransportFactory([localRoot]() -> std::unique_ptr<kyr::IRemoteTransport> {
            kyr::CLocalStandInTransport::Options options;
            options.localRoot = localRoot;
            return std::make_unique<kyr::CLocalStandInTransport>(options);
        });
    }
};

const StandInSwitch g_standInSwitch;

}  // namespace
