#pragma once
// Base of the client's dialogs: the static procedure stores `this` at WM_INITDIALOG and
// forwards to virtual handlers. No exception leaves the procedure.
#include <windows.h>

namespace kyr {

class Dialog {
public:
    virtual ~Dialog() = default;
    INT_PTR DoModal(HINSTANCE instance, int templateId, HWND owner);
    HWND Window() const { return m_window; }

protected:
    virtual BOOL OnInit() { return TRUE; }
    virtual bool OnCommand(WORD id, WORD code) { (void)id; (void)code; return false; }
    virtual bool OnNotify(NMHDR* header, LRESULT& result) { (void)header; (void)result; return false; }
    // Sees every message after WM_INITDIALOG before the handlers above; true when it handled the
    // message, `result` then being what the dialog procedure returns (a brush for WM_CTLCOLOR*).
    virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) {
        (void)message; (void)wParam; (void)lParam; (void)result;
        return false;
    }
    void End(INT_PTR result) { ::EndDialog(m_window, result); }

private:
    static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    HWND m_window = nullptr;
};

}  // namespace kyr
