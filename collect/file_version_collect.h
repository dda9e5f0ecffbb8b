#pragma once
// File-version collector: finds files with the file finder and writes one comma-separated line
// per file to resultFolder + label + ".csv" (ANSI code page, no byte order mark, no header,
// CRLF line ends, fields never quoted):
//
//   path,size,created,written,accessed,attributes,FileVersion,ProductVersion,FileDescription,
//   ProductName,Comments,PrivateBuild,SpecialBuild
//
// Times are local, "dd/mm/yyyy hh:mm:ss"; attributes are the letters R H S A C E of the set ones;
// the size is the whole 64-bit file size in decimal. The seven version fields come from the first
// translation of the file's version resource that has a FileVersion; empty when none has.
//
// A leading "64" on the target searches and reads files in the 64-bit view (file-system
// redirection off). One object serves one Collect at a time on the calling thread.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collect/collection_base.h"
#include "win/version_info.h"

namespace kyr {

class CKYRFileVersionCollect : public CKYRCollectionBase {
public:
    CKYRFileVersionCollect();

    // True when the CSV was written completely (also when nothing matched: the CSV is then
    // empty), and true at once when the run is cancelled during the walk (no file then). False
    // when the file cannot be created or the write falls short.
    bool Collect(const std::wstring& target, const std::wstring& label) override;

    // Writes the CSV for files already found; paths are plain (no "64"), view64 turns
    // redirection off while they are read. Same result as Collect.
    bool WriteVersionTable(const std::vector<std::wstring>& files, bool view64, const std::wstring& csvPath);

    // Appends the line of one file (with its CRLF); false, and nothing appended, when the file's
    // attributes cannot be read.
    bool AppendFileLine(std::wstring& out, const std::wstring& path);

    // The seven version fields of a file joined by commas; ",,,,,," when it has none.
    std::wstring VersionFields(const std::wstring& path);

    // "dd/mm/yyyy hh:mm:ss" of a file time in local time.
    static std::wstring FormatFileTime(const FILETIME& time);
    // "RHSACE" letters of the attributes that are set.
    static std::wstring AttributeLetters(DWORD attributes);

private:

    VersionResource m_version;  // version resource of the current file; its buffer grows and keeps its size
};

}  // namespace kyr
