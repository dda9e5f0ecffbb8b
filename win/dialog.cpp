/*
 * Runs a modal dialog whose procedure can find its C++ object again. DoModal passes `this` as the
 * creation parameter, and Proc keeps it in the window's DWLP_USER slot from WM_INITDIALOG on.
 * Later messages go first to OnMessage, then to the command, notify and close handlers.
 */
#include "win/dialog.h"

namespace kyr {

INT_PTR Dialog::DoModal(HINSTANCE instance, int templateId, HWND owner) {
    return ::DialogBoxParamW(instance, MAKEINTRESOURCEW(templateId), owner, &Dialog::Proc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK Dialog::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        if (message == WM_INITDIALOG) {
            auto* self = reinterpret_cast<Dialog*>(lParam);
            ::SetWindowLongPtrW(window, DWLP_USER, lParam);
            self->m_window = window;
            return self->OnInit();
        }
        // Messages that arrive before WM_INITDIALOG find no pointer here and get the default
        // handling.
        auto* self = reinterpret_cast<Dialog*>(::GetWindowLongPtrW(window, DWLP_USER));
        if (!self) return FALSE;
        INT_PTR handled = 0;
        if (self->OnMessage(message, wParam, lParam, handled)) return handled;
        switch (message) {
            case WM_COMMAND:
                return self->OnCommand(LOWORD(wParam), HIWORD(wParam)) ? TRUE : FALSE;
            case WM_NOTIFY: {
                LRESULT result = 0;
                if (self->OnNotify(reinterpret_cast<NMHDR*>(lParam), result)) {
                    ::SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
                    return TRUE;
                }
                return FALSE;
            }
            case WM_CLOSE:
                // So DoModal returns IDCANCEL when the window is closed.
                self->End(IDCANCEL);
                return TRUE;
            default:
                return FALSE;
        }
    } catch (...) {
        return FALSE;
    }
}

}  // namespace kyr
