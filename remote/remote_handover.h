#pragma once
// What the wizard does with the archive a remote run brought back, by the configuration's
// `savewithoutprompt` (S) and `uploadwithoutprompt` (U):
//   1. S = 0: offer to save a copy (the save-as prompt; a chosen place becomes the archive's path).
//   2. U = 2 (or any value but 0 and 1): done, stay on the page.
//      U = 0: ask with string 258 (Yes/No, information icon); No: when S = 1 offer the save-as prompt
//      now, then page 2 when `KYRExeType` is 0, else page 6; done.
//   3. Upload (U = 1, or Yes): shared property 5 = the archive, 1 = 3 (result upload job), 11 = 1,
//      10 = 1 when S = 1 else 0; page 7 when `KYRExeType` is 1; otherwise properties 2, 3, 4 = the
//      configuration's e-mail, case ID and case GUID, and page 5 (the upload).
// Asks through UserPrompt(), so it runs on the thread that owns the wizard's windows: the remote
// job passes the archive there (RemoteArchiveRecord) and waits.
#include <windows.h>

#include <string>

#include "base/general_config.h"

namespace kyr {

struct RemoteHandOver {
    int page = 0;                // the wizard page to move to; 0 stays
    bool uploadPrepared = false; // properties for the result upload job are set
    std::wstring archivePath;    // where the archive is now (the save-as prompt may have moved it)
};

RemoteHandOver HandOverRemoteArchive(const std::wstring& archivePath, const GeneralConfig& config, HWND owner);

// The archive of a finished remote run on its way to the waiting side. The job passes it through
// its status callback's RunOnWaitingThread(kJobRemoteCollection, &record) and waits; the waiting
// side (the wizard's user-interface thread) calls HandOverRemoteArchive(record, owner), which fills
// in the outcome. A waiting side that does not take it (no wizard) leaves it to the job's thread.
struct RemoteArchiveRecord {
    std::wstring archivePath;
    const GeneralConfig* config = nullptr;
    RemoteHandOver outcome;
    bool handedOver = false;
};
void HandOverRemoteArchive(RemoteArchiveRecord& record, HWND owner);

// The save-as offer of step 1: proposes the default archive name ("Sanitize_0.tgz" for a masked
// archive); a chosen path gets a copy, the original is then deleted and the chosen path returned.
// The archive path unchanged when the user declines or the copy fails (logged).
std::wstring OfferSaveCopy(const std::wstring& archivePath, const GeneralConfig& config, HWND owner);

}  // namespace kyr
