#pragma once
// A user prompt for tests: hands each message to a recording function instead of showing it,
// and declines the save-as prompt.
#include <windows.h>

#include <string>

#include "base/user_prompt.h"

namespace kyr::test {

class RecordingPrompt final : public IUserPrompt {
public:
    using Recorder = int (*)(const std::wstring& text, UINT style);
    explicit RecordingPrompt(Recorder recorder) : m_recorder(recorder) {}

    int ShowMessage(const std::wstring& text, UINT style, HWND) override { return m_recorder(text, style); }
    std::wstring AskSaveAsPath(const std::wstring&, HWND) override { return {}; }

private:
    Recorder m_recorder;
};

}  // namespace kyr::test
