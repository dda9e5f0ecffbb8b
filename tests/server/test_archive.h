#pragma once
// Builds result archives in memory the way the client lays them out: members named
// "<case>//<file>", a FileList.csv with their CRC-32s, and an enciphered Metadata.xml that records
// the CRC-32 of FileList.csv.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/client_store.h"
#include "core/crc32.h"
#include "core/metadata_cipher.h"
#include "core/tar_header.h"

namespace kyr::testing {

struct ArchiveMember {
    std::string name;  // archive name with '\' separators, as FileList.csv holds it
    std::string data;
};

struct ArchiveSpec {
    std::vector<ArchiveMember> members;
    // Applied after FileList.csv and the metadata were written, to model damage or tampering.
    std::string fileListOverride;          // when set, replaces FileList.csv (checksum unchanged)
    std::string metadataKey;               // when set, the key used to encipher Metadata.xml
    std::vector<ArchiveMember> unlisted;   // members added without a file-list line
    size_t flipByteOfMember = SIZE_MAX;    // index of a member whose first byte is changed
};

inline std::string TarName(std::string name) {
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    return name;
}

inline void AppendMember(std::string& tar, const std::string& archiveName, const std::string& data) {
    const std::string name = TarName(archiveName);
    tar += core::BuildTarMemberHeaders(name, name, data.size(), 1700000000);
    tar += data;
    tar.append((512 - data.size() % 512) % 512, '\0');
}

inline std::string Utf16Le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

inline std::vector<uint8_t> BuildResultArchive(const ArchiveSpec& spec) {
    std::string fileList = "Checksum,ArchivePath,FileName,Size,CreatedTime,ModifiedTime\n";
    for (const ArchiveMember& member : spec.members) {
        char line[512];
        std::snprintf(line, sizeof line, "%x,%s,C:\\Source\\%s,%zu,01/02/2024 10:00:00,01/02/2024 10:00:00\n",
                      core::Crc32(member.data.data(), member.data.size()), member.name.c_str(), "file",
                      member.data.size());
        fileList += line;
    }
    const uint32_t listCrc = core::Crc32(fileList.data(), fileList.size());
    const std::string metadataXml = "<metadata><machinename>VM</machinename><filelistchecksum>" +
                                    std::to_string(listCrc) +
                                    "</filelistchecksum><executiontime>10:00:00 01/02/2024</executiontime>"
                                    "<osname>Win7_SP1</osname><caseid>4-1234567</caseid>"
                                    "<comment><![CDATA[a <b> & c]]></comment>"
                                    "<products><product>Endpoint Agent<techsupport>1</techsupport></product></products>"
                                    "</metadata>";
    const std::string plain = Utf16Le(metadataXml);
    std::vector<uint8_t> metadata =
        core::MetadataCipher::Encipher(std::vector<uint8_t>(plain.begin(), plain.end()), spec.metadataKey);

    std::string tar;
    for (size_t n = 0; n < spec.members.size(); ++n) {
        std::string data = spec.members[n].data;
        if (n == spec.flipByteOfMember && !data.empty()) data[0] = static_cast<char>(data[0] ^ 0x01);
        AppendMember(tar, spec.members[n].name, data);
    }
    for (const ArchiveMember& member : spec.unlisted) AppendMember(tar, member.name, member.data);
    AppendMember(tar, "FileList.csv", spec.fileListOverride.empty() ? fileList : spec.fileListOverride);
    AppendMember(tar, "Metadata.xml", std::string(metadata.begin(), metadata.end()));
    tar.append(1024, '\0');
    return core::GzipCompress(reinterpret_cast<const uint8_t*>(tar.data()), tar.size());
}

// Bytes that do not compress, so that an archive has a predictable size.
inline std::string NoiseBytes(size_t count, uint32_t seed = 12345) {
    std::string out(count, '\0');
    for (char& c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

inline std::vector<ArchiveMember> SampleMembers() {
    return {
        {"4-1234567\\\\Registry_HKLM.txt", std::string(3000, 'r')},
        {"4-1234567\\\\Logs\\app, old.log", "a line\r\nanother line\r\n"},
        {"Result.xml", std::string(700, 'x')},
    };
}

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A fresh folder under the system's temporary folder; removed by the destructor.
class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/tmp/kyrserver-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made) m_path = made;
    }
    ~ScratchFolder() {
        if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace kyr::testing
