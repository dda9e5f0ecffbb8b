#pragma once
// The client data store: the named files (scripts, product documents, resource texts, pages,
// auxiliary programs) that a client program carries as a gzip-compressed RCDATA resource named
// kClientStoreName. Open() copies the resource into the temporary folder, decompresses it into a
// store file and reads its directory; the entries are then read from that file until Close().
// Both temporary files are named "{GUID}.<process id>.kyrstore", hidden, so that a later start
// can remove those of a process that was killed (RemoveStaleStoreFiles).
// The store file layout is described in core/client_store.h.
//
// Threads: Open and Close belong to the thread that owns the store (start-up); between them any
// thread may call Find, ReadEntry and the Read/Extract helpers: reads of the shared file handle
// are serialised inside.
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/unique_handle.h"

namespace kyr {

inline constexpr wchar_t kClientStoreName[] = L"{88A41E31-9C18-4471-9C2D-AC728A17B054}";
// Reads and writes of entry data move in blocks of this size.
inline constexpr DWORD kStoreBlockBytes = 10240;

// Receives an entry's data block by block. Answer false to stop the read.
class CEntrySink {
public:
    virtual ~CEntrySink() = default;
    virtual bool Write(const void* bytes, DWORD count) = 0;
};

// Collects the data in memory.
class CMemoryEntrySink : public CEntrySink {
public:
    bool Write(const void* bytes, DWORD count) override;
    const std::vector<uint8_t>& Data() const { return m_data; }
    std::vector<uint8_t> TakeData() { return std::move(m_data); }

private:
    std::vector<uint8_t> m_data;
};

// Writes the data to a file handle that the caller opened and keeps owning.
class CFileEntrySink : public CEntrySink {
public:
    explicit CFileEntrySink(HANDLE file) : m_file(file) {}
    bool Write(const void* bytes, DWORD count) override;

private:
    HANDLE m_file;
};

struct ClientStoreEntry {
    std::wstring name;
    uint32_t size = 0;
    uint32_t offset = 0;
};

class ClientDataStore {
public:
    explicit ClientDataStore(std::wstring storeName = kClientStoreName);
    ~ClientDataStore();
    ClientDataStore(const ClientDataStore&) = delete;
    ClientDataStore& operator=(const ClientDataStore&) = delete;

    // Loads the store from the RCDATA resource of sourcePath (the running program's own file
    // when empty). With `decompress` the resource is taken as a gzip stream (anything else is
    // refused); without it the resource bytes are the store file. Closes any open store first.
    // Every failure is logged and leaves no temporary file behind.
    bool Open(const std::wstring& sourcePath, bool decompress);
    // Closes the store file and deletes it. Safe to call when nothing is open.
    void Close();
    bool IsOpen() const { return static_cast<bool>(m_file); }

    // First entry whose name equals `name` without regard to case, or null. The pointer stays
    // valid until the next Open or Close.
    const ClientStoreEntry* Find(const std::wstring& name) const;
    // Hands the entry's data to the sink in blocks of at most kStoreBlockBytes; true only when
    // the whole entry was read and the sink took every block.
    bool ReadEntry(const std::wstring& name, CEntrySink& sink);
    // An entry as text: after EF BB BF it is UTF-8; otherwise UTF-16LE with an optional FF FE.
    std::optional<std::wstring> ReadText(const std::wstring& name);
    // An entry as 8-bit text in the process's ANSI code page.
    std::optional<std::wstring> ReadNarrowText(const std::wstring& name);
    // Writes the entry to the temporary folder under its own name and returns that path. Entry
    // names are plain file names: a name with a path separator, a colon, a ".." or a device name
    // is refused, so that no entry lands outside the temporary folder.
    std::optional<std::wstring> ExtractToTemp(const std::wstring& name);

    const std::vector<ClientStoreEntry>& Entries() const { return m_entries; }
    const std::wstring& StorePath() const { return m_path; }
    const std::wstring& StoreName() const { return m_storeName; }

private:
    bool OpenClosed(const std::wstring& sourcePath, bool decompress);
    bool ReadDirectory();
    bool ReadEntryLocked(const ClientStoreEntry& entry, CEntrySink& sink);

    UniqueFile m_file;
    std::wstring m_path;
    std::wstring m_storeName;
    std::vector<ClientStoreEntry> m_entries;
    std::mutex m_readLock;
};

// Start-up: deletes the store files in the temporary folder that clients which no longer run left
// behind (a killed process cannot delete its own).
void RemoveStaleStoreFiles();

}  // namespace kyr
