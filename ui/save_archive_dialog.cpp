/*
 * Offers the user a save-as location for a finished archive and moves it there by copy then
 * delete. The proposed name hides any run-specific name for sanitized archives. The caller always
 * gets back the path where the archive now lives.
 */
#include "ui/save_archive_dialog.h"

#include "base/log.h"
#include "base/user_prompt.h"
#include "win/text.h"

namespace kyr {

std::wstring ProposedArchiveName(const std::wstring& archivePath, const std::wstring& defaultName) {
    return archivePath.find(L"Sanitize_") != std::wstring::npos ? std::wstring(L"Sanitize_0.tgz") : defaultName;
}

std::wstring ShowSaveArchiveDialog(HWND owner, const std::wstring& archivePath, const std::wstring& defaultName) {
    const std::wstring target = UserPrompt().AskSaveAsPath(ProposedArchiveName(archivePath, defaultName), owner);
    if (target.empty()) return archivePath;
    // Picking the archive's own path ends here, because copying it onto itself and then deleting
    // the source would leave no archive at all.
    if (EqualsNoCase(target, archivePath)) return archivePath;
    if (!::CopyFileW(archivePath.c_str(), target.c_str(), FALSE)) {
        WriteLog(ErrorLog, L"Failed to copy result from %s to %s Error %u", archivePath.c_str(), target.c_str(),
                 static_cast<unsigned>(::GetLastError()));
        return archivePath;
    }
    // The old file is deleted only after a successful copy. A failed delete is only a warning, and
    // the new path is still returned.
    if (!::DeleteFileW(archivePath.c_str())) {
        WriteLog(WarningLog, L"The result %s was saved to %s but cannot be removed, error %u", archivePath.c_str(),
                 target.c_str(), static_cast<unsigned>(::GetLastError()));
    }
    WriteLog(InformationLog, L"Result saved from %s to %s", archivePath.c_str(), target.c_str());
    return target;
}

}  // namespace kyr
