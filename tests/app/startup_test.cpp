// The start-up sequence where it can be driven inside a test program: COM that cannot be set up,
// and the default archive path.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <thread>

#include "base/general_config.h"
#include "base/launch_settings.h"
#include "base/work_folders.h"
#include "app/launchers.h"
#include "app/startup.h"
#include "win/text.h"

using namespace kyr;

// A thread already in the multithreaded apartment cannot enter the single-threaded one the main
// sequence asks for: the wizard still ends with 0, a command-line mode with the start-up failure.
TEST(Startup, ComFailureEndsTheWizardWithExitCodeZero) {
    LaunchSettings& settings = TheLaunchSettings();
    const int savedMode = settings.launchMode;
    struct Case {
        int mode;
        int exitCode;
    };
    for (const Case& c : {Case{kModeWizard, kExitOk}, Case{kModeListProducts, kExitStartupFailed}}) {
        int exitCode = -1;
        HRESULT hr = E_FAIL;
        std::thread([&] {
            hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            settings.launchMode = c.mode;
            exitCode = MainSequence();
            if (SUCCEEDED(hr)) ::CoUninitialize();
        }).join();
        ASSERT_TRUE(SUCCEEDED(hr));
        EXPECT_EQ(exitCode, c.exitCode) << "launch mode " << c.mode;
    }
    settings.launchMode = savedMode;
}

// The case identifier can come from a configuration the server sent; whatever it holds, the archive
// stays a file of its own name in the temporary folder.
TEST(Startup, ArchivePathStaysInTheTemporaryFolderWhateverTheCaseIdentifier) {
    const std::wstring plain = DefaultArchivePath(GeneralConfig());
    const std::wstring folder = plain.substr(0, plain.rfind(L'\\') + 1);
    for (const wchar_t* caseId : {L"4711", L"..\\..\\..\\Windows\\x", L"\\..\\..\\x", L"a/../../b", L"C:\\x", L"x:y",
                                  L"\\\\server\\share\\x"}) {
        GeneralConfig config;
        config.caseid = caseId;
        const std::wstring name = DefaultArchiveName(config);
        EXPECT_EQ(name.find_first_of(L"\\/:"), std::wstring::npos) << WideToUtf8(name);
        const std::wstring path = DefaultArchivePath(config);
        EXPECT_EQ(path, folder + name) << WideToUtf8(path);
        EXPECT_EQ(config.caseid, caseId);
    }
}
