// Process entry of the client. The command line is read again through the platform.
#include <windows.h>

#include "app/launchers.h"
#include "app/startup.h"
#include "base/user_prompt.h"
#include "ui/msgbox.h"
#include "ui/wizard.h"
#include "ui/wizard_dialogs.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Whatever the client tells or asks the user goes to its own message box.
    static kyr::CMessageBoxPrompt prompt;
    kyr::SetUserPrompt(&prompt);
    kyr::SetWizardRunner(kyr::RunWizard);
    kyr::ConnectWizardDialogs();
    return kyr::ClientMain();
}
