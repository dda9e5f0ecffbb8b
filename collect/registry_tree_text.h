#pragma once
// The text of a registry export, key by key: the key line and value lines of one key, or of a
// whole subtree depth first, appended to a text in memory. One object per thread: it owns the
// value buffers it reads into. Used by the registry collector on its own thread and by the
// helper threads that export subtrees of a large tree beside it.
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "win/unique_handle.h"

namespace kyr {

class RegistryTreeText {
public:
    RegistryTreeText();

    // Access flag of the view the keys are opened in (KEY_WOW64_64KEY under WOW64).
    REGSAM view = 0;
    // Set by another thread of the same export when it failed: the walk stops.
    const std::atomic<bool>* stop = nullptr;

    // Appends "\r\n[displayPath]\r\n" and the key's value lines, and leaves the key open in `key`.
    // A key that cannot be opened keeps its line without values (logged) and `key` stays empty.
    // Returns how many subkeys the key reported (MAXDWORD when it could not say).
    DWORD AppendKey(HKEY parent, const std::wstring& displayPath, const std::wstring& keyPath, std::wstring& out,
                    UniqueHKey& key);

    // The name of subkey `index`; false at the end of the list or on an error (logged).
    bool SubkeyName(HKEY key, DWORD index, const std::wstring& displayPath, std::wstring& name);

    // Appends the key and, unless valuesOnly, its whole subtree depth first. `afterKey` runs after
    // each key's subtree (a false answer stops the walk). False when the walk was stopped: the run
    // was cancelled, `stop` was set, or `afterKey` said so.
    bool AppendTree(HKEY parent, const std::wstring& displayPath, const std::wstring& keyPath, bool valuesOnly,
                    std::wstring& out, const std::function<bool()>& afterKey = {});

    // True once the run was cancelled or `stop` was set.
    bool Stopped() const;

private:
    void AppendValues(HKEY key, DWORD count, std::wstring& out);

    std::vector<BYTE> m_data;     // value data; grows for large values and keeps its size
    std::vector<wchar_t> m_name;  // value name, the longest the registry allows plus terminator
};

}  // namespace kyr
