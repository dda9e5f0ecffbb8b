/*
 * Decides what happens to an archive a remote run brought back: an optional save-as copy, an
 * optional upload question, the shared properties the upload job reads, and the wizard page to
 * move to. OfferSaveCopy moves the archive only when the user picks a place and the copy succeeds.
 * HandOverRemoteArchive chains those steps by the two configuration switches. The record overload
 * runs it at most once per record, so the waiting thread and the job's own fallback never repeat
 * the prompts.
 */
#include "remote/remote_handover.h"

#include "base/bk_process.h"
#include "base/client_resources.h"
#include "base/log.h"
#include "base/shared_properties.h"
#include "base/user_prompt.h"
#include "base/work_folders.h"

namespace kyr {

namespace {
constexpr uint32_t kResAskUpload = 258;
}  // namespace

std::wstring OfferSaveCopy(const std::wstring& archivePath, const GeneralConfig& config, HWND owner) {
    // The test is on the whole path, so a folder whose name contains "Sanitize_" also gets the
    // fixed proposal.
    const std::wstring proposed =
        archivePath.find(L"Sanitize_") != std::wstring::npos ? std::wstring(L"Sanitize_0.tgz") : DefaultArchiveName(config);
    std::wstring chosen = UserPrompt().AskSaveAsPath(proposed, owner);
    // An empty answer means the user declined; the archive stays where it was.
    if (chosen.empty()) return archivePath;
    if (!::CopyFileW(archivePath.c_str(), chosen.c_str(), FALSE)) {
        WriteLog(ErrorLog, L"Failed to copy result from %s to %s Error %u", archivePath.c_str(), chosen.c_str(),
                 static_cast<unsigned>(::GetLastError()));
        return archivePath;
    }
    ::DeleteFileW(archivePath.c_str());
    return chosen;
}

RemoteHandOver HandOverRemoteArchive(const std::wstring& archivePath, const GeneralConfig& config, HWND owner) {
    RemoteHandOver result;
    result.archivePath = archivePath;
    const int save = config.savewithoutprompt;
    const int upload = config.uploadwithoutprompt;
    // Example: S = 0 and U = 2 offer the save-as prompt here, then return with page 0 and no
    // upload prepared.
    if (save == 0) result.archivePath = OfferSaveCopy(result.archivePath, config, owner);
    if (upload != 0 && upload != 1) return result;
    if (upload == 0) {
        const int answer =
            UserPrompt().ShowMessage(GetResourceString(kResAskUpload), MB_YESNO | MB_ICONINFORMATION, owner);
        if (answer != IDYES) {
            // The S = 1 check keeps the save offer to at most one per hand-over, because S = 0
            // already offered it above.
            if (save == 1) result.archivePath = OfferSaveCopy(result.archivePath, config, owner);
            result.page = config.KYRExeType == 0 ? 2 : 6;
            return result;
        }
    }
    SharedProperty(kPropUploadPath).text = result.archivePath;
    SharedProperty(kPropJobKind).number = kJobUploadResult;
    SharedProperty(kPropUploadKind).number = 1;
    // Lets the upload job offer a save when the upload fails, only when no save-as prompt has run
    // here yet.
    SharedProperty(kPropOfferSaveOnUploadFailure).number = save == 1 ? 1 : 0;
    result.uploadPrepared = true;
    if (config.KYRExeType == 1) {
        result.page = 7;
    } else {
        SharedProperty(kPropEmail).text = config.email;
        SharedProperty(kPropCaseId).text = config.caseid;
        SharedProperty(kPropCaseGuid).text = config.caseguid;
        result.page = 5;
    }
    WriteLog(InformationLog, L"Remote result %s handed over: page %d%s", result.archivePath.c_str(), result.page,
             result.uploadPrepared ? L", upload prepared" : L"");
    return result;
}

void HandOverRemoteArchive(RemoteArchiveRecord& record, HWND owner) {
    // A null configuration leaves the outcome at its defaults: page 0, no upload and an empty
    // archive path.
    if (record.handedOver || !record.config) return;
    // Set before the work so that Run's fallback call on the job thread sees the record as taken.
    record.handedOver = true;
    record.outcome = HandOverRemoteArchive(record.archivePath, *record.config, owner);
}

}  // namespace kyr
