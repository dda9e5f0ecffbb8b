#pragma once
// Builds result archives in memory the way the client lays them out: members named
// "<case>\\<file>", a FileList.csv with their CRC-32s, and an enciphered Metadata.xml that records
// the CRC-32 of FileList.csv. Platform-free: used by the core tests (native and under Wine) and the
// server tests.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/client_store.h"
#include "core/crc32.h"
#include "core/metadata_cipher.h"
#include "core/tar_header.h"

namespace kyr::testing {

struct ArchiveMember {
    std::string name;  // archive name with '\' separators, as FileList.csv holds it (8-bit)
    std::string data;
    // The same name in UTF-8, when it differs from `name`: the writer keeps a name longer than 99
    // bytes in a pax record in this form, as the client does.
    std::string utf8Name = {};
};

struct ArchiveSpec {
    std::vector<ArchiveMember> members;
    // Applied after FileList.csv and the metadata were written, to model damage or tampering.
    std::string fileListOverride;          // when set, replaces FileList.csv (checksum unchanged)
    std::string metadataKey;               // when set, the key used to encipher Metadata.xml
    std::vector<ArchiveMember> unlisted;   // members added without a file-list line
    size_t flipByteOfMember = SIZE_MAX;    // index of a member whose first byte is changed
    // When set, FileList.csv lists these in place of `members` (its checksum then protects them).
    std::vector<ArchiveMember> listed;
    bool useListed = false;
};

inline std::string TarName(std::string name) {
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    return name;
}

inline void AppendMember(std::string& tar, const ArchiveMember& member) {
    const std::string name = TarName(member.name);
    const std::string utf8 = member.utf8Name.empty() ? name : TarName(member.utf8Name);
    tar += core::BuildTarMemberHeaders(name, utf8, member.data.size(), 1700000000);
    tar += member.data;
    tar.append((512 - member.data.size() % 512) % 512, '\0');
}

inline std::string Utf16Le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

inline std::string FileListLineFor(const ArchiveMember& member) {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%x", core::Crc32(member.data.data(), member.data.size()));
    return std::string(crc) + "," + member.name + ",C:\\Source\\file," + std::to_string(member.data.size()) +
           ",01/02/2024 10:00:00,01/02/2024 10:00:00\n";
}

// The uncompressed tar stream of a result archive.
inline std::string BuildResultTar(const ArchiveSpec& spec) {
    std::string fileList = "Checksum,ArchivePath,FileName,Size,CreatedTime,ModifiedTime\n";
    for (const ArchiveMember& member : spec.useListed ? spec.listed : spec.members) fileList += FileListLineFor(member);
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
        ArchiveMember member = spec.members[n];
        if (n == spec.flipByteOfMember && !member.data.empty()) member.data[0] = static_cast<char>(member.data[0] ^ 0x01);
        AppendMember(tar, member);
    }
    for (const ArchiveMember& member : spec.unlisted) AppendMember(tar, member);
    AppendMember(tar, {"FileList.csv", spec.fileListOverride.empty() ? fileList : spec.fileListOverride});
    AppendMember(tar, {"Metadata.xml", std::string(metadata.begin(), metadata.end())});
    tar.append(1024, '\0');
    return tar;
}

inline std::vector<uint8_t> BuildResultArchive(const ArchiveSpec& spec) {
    const std::string tar = BuildResultTar(spec);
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

}  // namespace kyr::testing
