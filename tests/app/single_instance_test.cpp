#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "win/unique_handle.h"

using namespace kyr;

// Runs a packaged client while this process holds the machine-wide guard. The end-to-end
// script names the packaged program in KYR_PACKAGED_CLIENT; without it there is nothing to run.
TEST(SingleInstance, SecondStartIsRefused) {
    wchar_t client[MAX_PATH] = {};
    if (!::GetEnvironmentVariableW(L"KYR_PACKAGED_CLIENT", client, MAX_PATH)) GTEST_SKIP() << "no packaged client given";

    UniqueHandle guard(::CreateEventW(nullptr, TRUE, TRUE, L"Global\\WebKYRClient"));
    ASSERT_TRUE(guard);
    ASSERT_NE(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "another client is running";

    std::wstring commandLine = L"\"" + std::wstring(client) + L"\" /listproducts /silent";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    UniqueHandle processHandle(process.hProcess);
    UniqueHandle threadHandle(process.hThread);
    ASSERT_EQ(::WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ::GetExitCodeProcess(process.hProcess, &exitCode);
    EXPECT_EQ(exitCode, 4u);
}
