#pragma once
// Delta scripts: extra collection scripts for single products that the launcher program
// (VdKYRExtractor.exe) carries in its appended data block, sent after the client was prepared.
//
// Start-up finds the running launcher, copies its block to KyrDeltaScript.xml in the delta work
// folder, decodes it (a DeltaContainer) to KyrDeltaScript_d.xml and marks the delta present.
// Before anything is collected, the support host is asked whether the delta has expired; a delta
// with the id "-1" never expires, and one whose expiry cannot be asked is used. Script assembly
// then merges the scripts of a product after the product's own script.
//
// The decoded document:
//   <Delta Id="..."><Deltascript><Products>
//     <Product Name="product"><Script>collection script as text</Script>...</Product>
//   </Products></Deltascript></Delta>
//
// Threads: one process-wide state behind a lock; the document is parsed on the thread that asks
// (which has COM initialised).
#include <windows.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kyr {

// The temporary folder followed directly by "KyrDeltaScript" (no backslash in between).
std::wstring DeltaScriptFolder();
std::wstring DeltaScriptExtractedPath();  // folder + "\KyrDeltaScript.xml"
std::wstring DeltaScriptDecodedPath();    // folder + "\KyrDeltaScript_d.xml"

class CDeltaScriptState {
public:
    static CDeltaScriptState& Instance();

    // Keeps the decoded document as it came out of the container. It is parsed from this copy, never
    // read back from the file written beside it, which another process could have changed.
    void SetDocument(std::vector<uint8_t> document);
    // Parses the kept document; false (and logged) when there is none or it is not a delta document.
    bool Load();
    // The document's Id; empty when none is loaded.
    std::wstring Id();
    // The texts of every Script of the product (name compared without case), in document order.
    std::vector<std::wstring> ScriptsOf(const std::wstring& product);

    bool IsPresent();
    bool IsUsable();
    void MarkPresent();
    void MarkUsable();
    // Forgets the document and both flags.
    void Release();

private:
    std::mutex m_lock;
    bool m_present = false;
    bool m_usable = false;
    bool m_loaded = false;
    std::vector<uint8_t> m_document;
    std::wstring m_id;
    // product name -> its scripts, in document order
    std::vector<std::pair<std::wstring, std::vector<std::wstring>>> m_products;
};

// Finds the launcher that started this process: the parent process, when its program's version
// resource names "VdKYRExtractor.exe" as its OriginalFilename. Only the parent is considered: a
// program of that name started by anyone else must not hand scripts to this client. Empty when the
// parent is no launcher.
std::wstring FindExtractorProgram();
// The OriginalFilename of a program's version resource (first translation); empty when it has none.
std::wstring OriginalFileNameOf(const std::wstring& program);

// Start-up: copies, decodes and writes the delta script the program carries (the launcher that
// started this process when program is empty) and marks it present; installs the script source assembly
// reads. Failures are silent apart from log lines; false when there is no usable delta.
bool PrepareDeltaScript(const std::wstring& program = L"");

// Asks whether a present delta has expired and marks it usable when not. `expired` asks the
// support host (start-up asks with CWebKYRClientHelper::IsDeltaScriptExpired); without it the
// expiry cannot be asked and the delta is used.
using DeltaExpiryQuestion = std::function<bool(const std::wstring& deltaId, DWORD& errorCode)>;
void DecideDeltaScript(const DeltaExpiryQuestion& expired);

// The scripts assembly merges for a product: those of a usable delta, else none.
std::vector<std::wstring> DeltaScriptsForProduct(const std::wstring& product);

// Exit: deletes the files of the delta work folder (one level) and the folder, and forgets the delta.
void RemoveDeltaScriptFolder();

}  // namespace kyr
