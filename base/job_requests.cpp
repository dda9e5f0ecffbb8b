/*
 * Converts typed local-run and upload requests, and the published data store, to and from the
 * numbered shared-property slots, one key per field. Posting writes each field into its slot.
 * Reading builds a fresh request from those same slots, so a job sees only what was posted before
 * it reads. A slot never written reads as its default: empty text, 0 or nullptr. For example, an
 * unposted upload kind reads as 0, not the struct's default of 1.
 */
#include "base/job_requests.h"

#include "base/shared_properties.h"

namespace kyr {

void PostLocalRunRequest(const LocalRunRequest& request) {
    // The configuration is only read by the run; the slot is untyped, so const goes here.
    SharedProperty(kPropConfig).object = const_cast<GeneralConfig*>(request.config);
    SharedProperty(kPropSavePath).text = request.savePath;
}

// The pointer is cast back to the type that PostLocalRunRequest stored; nullptr here means the run
// uses the process's own configuration.
LocalRunRequest PostedLocalRunRequest() {
    LocalRunRequest request;
    request.config = static_cast<const GeneralConfig*>(SharedProperty(kPropConfig).object);
    request.savePath = SharedProperty(kPropSavePath).text;
    return request;
}

// Only the slot is cleared; the configuration itself stays with whoever posted it.
void WithdrawLocalRunConfig() { SharedProperty(kPropConfig).object = nullptr; }

void PostUploadRequest(const UploadRequest& request) {
    SharedProperty(kPropUploadPath).text = request.archivePath;
    SharedProperty(kPropCaseId).text = request.caseId;
    SharedProperty(kPropEmail).text = request.email;
    SharedProperty(kPropCaseGuid).text = request.caseGuid;
    SharedProperty(kPropUploadKind).number = request.uploadKind;
}

UploadRequest PostedUploadRequest() {
    UploadRequest request;
    request.archivePath = SharedProperty(kPropUploadPath).text;
    request.caseId = SharedProperty(kPropCaseId).text;
    request.email = SharedProperty(kPropEmail).text;
    request.caseGuid = SharedProperty(kPropCaseGuid).text;
    request.uploadKind = SharedProperty(kPropUploadKind).number;
    return request;
}

void PublishDataStore(ClientDataStore* store) { SharedProperty(kPropDataStore).object = store; }

ClientDataStore* PublishedDataStore() { return static_cast<ClientDataStore*>(SharedProperty(kPropDataStore).object); }

}  // namespace kyr
