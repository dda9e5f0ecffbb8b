#include <gtest/gtest.h>

#include <windows.h>

#include "win/unique_handle.h"

using namespace kyr;

// Plays the other process that cancels a command-line collection: waits for the running
// client's cancel event and sets it. The end-to-end script asks for this with
// KYR_SET_CANCEL_EVENT (milliseconds to let the collection run first).
TEST(CancelEvent, SetFromAnotherProcess) {
    wchar_t delay[32] = {};
    if (!::GetEnvironmentVariableW(L"KYR_SET_CANCEL_EVENT", delay, 32)) GTEST_SKIP() << "no running collection to cancel";
    UniqueHandle event;
    for (int i = 0; i < 600 && !event; ++i) {
        event.reset(::OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\NXOKYR_CANCELEVENT"));
        if (!event) ::Sleep(100);
    }
    ASSERT_TRUE(event) << "the client never created its cancel event";
    ::Sleep(static_cast<DWORD>(_wtoi(delay)));
    EXPECT_TRUE(::SetEvent(event.get()));
}
