#pragma once
// Registry collector: exports one registry key (by default with all its subkeys) into
// resultFolder + label + ".txt", a UTF-16LE text with byte order mark that looks like a
// registry export but is meant for reading: every value is shown in a readable form of its own.
//
// Target: ["#"]["64"]ROOT\key\path
//   "#"  at the start: export the key's own values, no subkeys.
//   "64" in front of the root is accepted and dropped: under WOW64 keys are always opened in the
//        64-bit view, where the 32-bit view appears as the Wow6432Node subkeys.
//   ROOT is one of HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,
//        HKEY_USERS, HKEY_PERFORMANCE_DATA (any case; short forms such as HKLM are refused).
//
// One object serves one Collect call at a time on the calling thread; the engine creates one
// per task. Collect polls CancelRequested() between keys.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "collect/collection_base.h"
#include "collect/registry_tree_text.h"
#include "win/unique_handle.h"

namespace kyr {

class CKYRRegistryCollect : public CKYRCollectionBase {
public:
    CKYRRegistryCollect();

    // True when the export file was written completely, or when the run was already cancelled
    // on entry (nothing is done then). False when the target cannot be split, the root is
    // unknown, the top key cannot be opened, the file cannot be written, or the export was
    // cancelled (the file is then left empty).
    bool Collect(const std::wstring& target, const std::wstring& label) override;

    // Appends the data part of a value line ("dword:0000001A(26)", "hex:01,02", a quoted text...)
    // for a value of the given type and bytes. A DWORD or QWORD whose size is not 4 or 8 bytes is
    // shown as raw bytes with its type number, like any type without a form of its own.
    static void AppendValueData(std::wstring& out, DWORD type, const BYTE* data, DWORD bytes);

    // Pending text is written out once it holds this many bytes (and at the end).
    static constexpr size_t kFlushBytes = 1 << 20;

    // Threads that export a whole tree: 1 walks it on the calling thread alone; 0 (the default)
    // takes one per processor, at most kMaxExportThreads. The file is the
    // same either way.
    void SetExportThreads(unsigned threads) { m_threads = threads; }
    static constexpr unsigned kMaxExportThreads = 2;

private:
    // The tree below root on several threads: subtrees are exported into texts of their own,
    // which are written in the order of the single-threaded walk.
    bool ExportInParallel(HKEY root, const std::wstring& displayPath, const std::wstring& keyPath, unsigned threads);
    void FlushIfFull();
    void WritePending();
    void WriteText(const std::wstring& text);

    RegistryTreeText m_tree;      // the calling thread's value buffers and view
    unsigned m_threads = 0;
    UniqueFile m_file;
    std::wstring m_pending;       // text not yet written
    bool m_writeFailed = false;
};

}  // namespace kyr
