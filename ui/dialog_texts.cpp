/*
 * Replaces dialog texts with client resource strings and reads control texts back.
 * ApplyDialogTexts sets the caption from the dialog id and then lets EnumChildWindows visit every
 * descendant window. For each one, ApplyChildText changes only Button and Static windows, keyed by
 * their control id.
 */
#include "ui/dialog_texts.h"

#include <vector>

#include "base/client_resources.h"

namespace kyr {

namespace {

BOOL CALLBACK ApplyChildText(HWND child, LPARAM) {
    const int id = ::GetDlgCtrlID(child);
    if (id == 0) return TRUE;
    wchar_t className[32] = {};
    ::GetClassNameW(child, className, 32);
    if (::lstrcmpiW(className, L"Button") != 0 && ::lstrcmpiW(className, L"Static") != 0) return TRUE;
    // Control ids are 16-bit: -1 (a plain label) reads back as 65535, which no string carries.
    const std::wstring text = GetResourceString(static_cast<uint16_t>(id));
    if (!text.empty()) ::SetWindowTextW(child, text.c_str());
    // Returning TRUE keeps the enumeration going over every child, whatever happened to this one.
    return TRUE;
}

}  // namespace

void ApplyDialogTexts(HWND window, uint32_t id) {
    const std::wstring caption = GetResourceString(id);
    if (!caption.empty()) ::SetWindowTextW(window, caption.c_str());
    ::EnumChildWindows(window, &ApplyChildText, 0);
}

std::wstring ResourceTextOr(uint32_t code, const wchar_t* fallback) {
    std::wstring text = GetResourceString(code);
    return text.empty() ? std::wstring(fallback) : text;
}

std::wstring DialogItemText(HWND dialog, int id) {
    HWND control = ::GetDlgItem(dialog, id);
    if (!control) return {};
    const int length = ::GetWindowTextLengthW(control);
    // One extra character for the terminator; a control with empty text gives a one-character
    // buffer and an empty string.
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
    ::GetWindowTextW(control, buffer.data(), length + 1);
    return buffer.data();
}

}  // namespace kyr
