// Process entry of the client. The command line is read again through the platform.
#include <windows.h>

#include "app/startup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return kyr::ClientMain();
}
