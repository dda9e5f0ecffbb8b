#pragma once
// Typed faces of the shared properties through which jobs are asked for. The numbered keys stay
// what every party writes and reads (base/shared_properties.h); these functions are the only
// code that knows which key carries which field and what the untyped object slots point to.
#include <string>

namespace kyr {

class ClientDataStore;
class GeneralConfig;

// A local collection run (job kind 0): the configuration it works from (key 9; none means the
// process's own) and the /save path of the command line (key 17).
struct LocalRunRequest {
    const GeneralConfig* config = nullptr;
    std::wstring savePath;
};
void PostLocalRunRequest(const LocalRunRequest& request);
LocalRunRequest PostedLocalRunRequest();
// Forgets the configuration of key 9 once the run that used it has ended (it is not owned).
void WithdrawLocalRunConfig();

// An archive for the result upload (job kind 3), as a finished local run hands it on: the
// archive (key 5), case identifier (3), e-mail (2), case GUID (4) and the upload kind (11,
// 1 for a result archive). The custom upload (kind 4) reads the same text keys.
struct UploadRequest {
    std::wstring archivePath;
    std::wstring caseId;
    std::wstring email;
    std::wstring caseGuid;
    int uploadKind = 1;
};
void PostUploadRequest(const UploadRequest& request);
UploadRequest PostedUploadRequest();

// The client data store that start-up opened (key 313), or nullptr. Not owned.
void PublishDataStore(ClientDataStore* store);
ClientDataStore* PublishedDataStore();

}  // namespace kyr
