#pragma once
// Texts of the wizard's dialogs from the client resources (the current language's resource
// document): the dialog's caption is the string with the dialog's id, and every child window of
// class "Button" or "Static" with a control id other than 0 takes the string with its control id.
// A missing or empty string leaves the template's text. User-interface thread only.
#include <windows.h>

#include <cstdint>
#include <string>

namespace kyr {

void ApplyDialogTexts(HWND window, uint32_t id);

// The resource string with this code, or `fallback` when the resources have none.
std::wstring ResourceTextOr(uint32_t code, const wchar_t* fallback);

// The text of a control, as it stands.
std::wstring DialogItemText(HWND dialog, int id);

}  // namespace kyr
