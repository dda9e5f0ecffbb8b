#pragma once
// The two launchers: the wizard and the command line. Start-up picks one by launch mode.
#include <windows.h>
#include <functional>
#include <string>

#include "base/bk_process.h"
#include "base/exit_codes.h"

namespace kyr {

class CLauncherBase {
public:
    virtual ~CLauncherBase() = default;
    virtual void Run() = 0;
    int ExitCode() const { return m_exitCode; }

protected:
    int m_exitCode = kExitOk;
};

// The wizard itself lives above the launchers; the program hands it in at start.
void SetWizardRunner(std::function<void()> runner);

class CUILauncher : public CLauncherBase {
public:
    void Run() override;
};

class CCommandLineLauncher : public CLauncherBase, public IBkProcessStatusCallback {
public:
    CCommandLineLauncher() = default;
    ~CCommandLineLauncher() override;

    void Run() override;

    bool SetTitle(const std::wstring& text) override;
    bool SetDetailText(const std::wstring& text) override;

    // Writes text and a line feed to the console output; nothing without a console.
    void PrintLine(const std::wstring& text);

private:
    void OpenConsole();
    void Print(const std::wstring& text);
    void PrintBanner();
    void ShowHelp();
    void ListProducts();
    void CollectAndDeliver();
    void WaitForEnter();

    HANDLE m_out = nullptr;
    HANDLE m_in = nullptr;
    bool m_consoleAllocated = false;
};

}  // namespace kyr
