#pragma once
// Keeping a copy of a finished run's archive where the user chooses: the save-as dialog (filter
// "KYR files(*.tgz)") proposes the caller's name, or "Sanitize_0.tgz" for a sanitized archive,
// so that no proposed name carries the computer's name. User-interface thread.
#include <windows.h>

#include <string>

namespace kyr {

// The name the dialog proposes: "Sanitize_0.tgz" when the archive's path contains "Sanitize_",
// else defaultName.
std::wstring ProposedArchiveName(const std::wstring& archivePath, const std::wstring& defaultName);

// Asks where to keep the archive (through the installed user prompt). When the user picks a file,
// the archive is copied there and, once the copy succeeded, deleted at its old path. Gives the
// archive's path after the step: the chosen one after a successful copy, else archivePath (the
// user declined, or the copy failed, which is logged). The step never fails a delivery.
std::wstring ShowSaveArchiveDialog(HWND owner, const std::wstring& archivePath, const std::wstring& defaultName);

}  // namespace kyr
