#pragma once
// Drives the client's modal dialogs in tests: the dialog is opened through its real entry point,
// and once it is up a callback receives its window and works it by window messages (clicks, typed
// text), the way a user would, all on the test's thread. Messages the dialogs show go to a
// recording user prompt instead of a message box.
#include <windows.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/user_prompt.h"

namespace kyr::test {

// Runs `open`, which shows a modal dialog and returns when it is closed; `drive` gets the dialog
// once it shows. A dialog that `drive` leaves open is closed after a few seconds and the test fails.
void DriveModal(const std::function<void()>& open, const std::function<void(HWND)>& drive);

// Window messages a user's actions produce.
void Click(HWND dialog, int id);
void SetText(HWND dialog, int id, const std::wstring& text);
void Type(HWND dialog, int id, const std::wstring& keys);  // WM_CHAR per character
std::wstring Text(HWND dialog, int id);
bool Enabled(HWND dialog, int id);
bool Visible(HWND dialog, int id);
bool Checked(HWND dialog, int id);
std::wstring Caption(HWND dialog);

// Dispatches this thread's messages until `done` holds or the time is up.
void PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 5000);

// Loads the demo case's client resources of a language ("English", "German") as the current texts.
void LoadDemoResources(const std::wstring& language);

// Controls of class Button or Static whose text does not fit the control in its font (the text
// width of one line, or the wrapped height of a multi-line label); empty when all fit.
std::vector<std::wstring> ClippedTexts(HWND dialog);

class RecordingPrompt final : public IUserPrompt {
public:
    struct Message {
        std::wstring text;
        UINT style;
    };
    std::vector<Message> messages;
    std::vector<std::wstring> proposedNames;
    std::wstring saveAsAnswer;

    int ShowMessage(const std::wstring& text, UINT style, HWND) override {
        messages.push_back({text, style});
        return IDNO;
    }
    std::wstring AskSaveAsPath(const std::wstring& defaultName, HWND) override {
        proposedNames.push_back(defaultName);
        return saveAsAnswer;
    }
};

// Installs a recording prompt for one test and removes it again.
class ScopedRecordingPrompt {
public:
    ScopedRecordingPrompt() { SetUserPrompt(&prompt); }
    ~ScopedRecordingPrompt() { SetUserPrompt(nullptr); }
    RecordingPrompt prompt;
};

// Wine's folders are never reserved to administrators: the persisted configuration's folders are
// answered as the client makes them (reset with SetFolderSecurityReaderForTesting(nullptr)).
void AnswerFoldersAsAdminOnly();

// A fresh folder below the temporary folder, removed with its files at the end of the scope.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::wstring& Path() const { return m_path; }  // ends in "\"

private:
    std::wstring m_path;
};

}  // namespace kyr::test
