// The start-up sequence where it can be driven inside a test program: COM that cannot be set up.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <thread>

#include "base/launch_settings.h"
#include "app/launchers.h"
#include "app/startup.h"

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
