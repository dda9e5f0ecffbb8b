#pragma once
// The shared properties: a process-wide table of numbered slots through which a party that
// asks for a background job hands it its parameters. Looking a key up creates it with defaults.
// No lock: keys are written before a job starts and only read by the job (see the job code
// for the one exception, the finished local run).
#include <string>

namespace kyr {

struct SharedProp {
    int number = 0;
    std::wstring text;
    void* object = nullptr;
};

enum SharedPropKey : int {
    kPropJobKind = 1,
    kPropEmail = 2,
    kPropCaseId = 3,
    kPropCaseGuid = 4,
    kPropUploadPath = 5,
    kPropUpdateCheckType = 6,
    kPropCustomUploadPacked = 7,
    kPropConfig = 9,
    kPropOfferSaveOnUploadFailure = 10,
    kPropUploadKind = 11,
    kPropRemoteTarget = 12,
    kPropRemoteMachine = 13,
    kPropRemoteLogin = 14,
    kPropRemotePassword = 15,
    kPropSavePath = 17,
    kPropToggleLabel = 18,
    kPropUpdateFromMenu = 19,
    kPropDataStore = 313,
};

SharedProp& SharedProperty(int key);
// Whether a key has been looked up (and so exists) yet; for tests and diagnostics.
bool SharedPropertyExists(int key);

}  // namespace kyr
