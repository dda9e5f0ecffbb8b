// libFuzzer target: the result-archive check (core/archive_check.h) on arbitrary bytes.
//
// Input that begins like gzip goes through the gzip layer first; anything else is taken as the tar
// stream itself, so that mutations reach the walk and the metadata reader without having to
// survive a gzip checksum. Input that begins with "KYRLIST\n" is a recipe instead, so that
// mutations reach the pairing of file-list lines with members past the file list's checksum: the
// text up to the first NUL is FileList.csv, and each further NUL-separated part (up to 64) is a
// member "<name>\x01<UTF-8 name>\x01<data>"; an empty UTF-8 name means the name itself, and the
// writer puts the UTF-8 name in a pax record when the name is longer than 99 bytes. The harness
// writes that archive with a metadata record that protects its file list.
//
// Beyond the sanitizers, the target holds the check to its own contract: a verdict, with a reason
// that a log can print.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive_check.h"
#include "core/client_store.h"
#include "core/crc32.h"
#include "core/metadata_cipher.h"

namespace {

using kyr::core::ArchiveCheckFailure;

class MemorySource : public kyr::core::TarByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    long long Read(uint8_t* buffer, size_t bytes) override {
        const size_t take = bytes < m_size - m_pos ? bytes : m_size - m_pos;
        if (take) std::memcpy(buffer, m_data + m_pos, take);
        m_pos += take;
        return static_cast<long long>(take);
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

void Require(bool condition) {
    if (!condition) std::abort();
}

void AppendMember(std::string& tar, std::string_view name, std::string_view utf8Name, std::string_view data) {
    tar += kyr::core::BuildTarMemberHeaders(name, utf8Name.empty() ? name : utf8Name, data.size(), 1700000000);
    tar += data;
    tar.append((kyr::core::kTarRecordSize - data.size() % kyr::core::kTarRecordSize) % kyr::core::kTarRecordSize,
               '\0');
}

// The tar stream that a recipe describes (see the top of this file).
std::vector<uint8_t> ArchiveFromRecipe(std::string_view recipe) {
    size_t end = recipe.find('\0');
    const std::string_view fileList = recipe.substr(0, end);
    std::string tar;
    // A few dozen members show every pairing; thousands of them would only slow the fuzzer down.
    for (int members = 0; end != std::string_view::npos && members < 64; ++members) {
        const size_t start = end + 1;
        end = recipe.find('\0', start);
        const std::string_view part = recipe.substr(start, end == std::string_view::npos ? end : end - start);
        const size_t first = part.find('\x01');
        const size_t second = first == std::string_view::npos ? first : part.find('\x01', first + 1);
        if (second == std::string_view::npos) {
            AppendMember(tar, part, {}, {});
        } else {
            const std::string_view utf8Name = part.substr(first + 1, second - first - 1);
            AppendMember(tar, part.substr(0, first), utf8Name, part.substr(second + 1));
        }
    }
    const std::string xml = "<metadata><filelistchecksum>" +
                      std::to_string(kyr::core::Crc32(fileList.data(), fileList.size())) +
                      "</filelistchecksum></metadata>";
    std::vector<uint8_t> plain;
    for (char c : xml) {
        plain.push_back(static_cast<uint8_t>(c));
        plain.push_back(0);
    }
    const std::vector<uint8_t> metadata = kyr::core::MetadataCipher::Encipher(plain);
    AppendMember(tar, "FileList.csv", {}, fileList);
    AppendMember(tar, "Metadata.xml", {},
                 std::string_view(reinterpret_cast<const char*>(metadata.data()), metadata.size()));
    return std::vector<uint8_t>(tar.begin(), tar.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> tar;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kRecipe = "KYRLIST\n";
    if (text.substr(0, kRecipe.size()) == kRecipe) {
        tar = ArchiveFromRecipe(text.substr(kRecipe.size()));
    } else if (kyr::core::LooksLikeGzip(data, size)) {
        std::string error;
        if (!kyr::core::GzipDecompress(data, size, tar, error, uint64_t{1} << 20)) return 0;
    } else {
        tar.assign(data, data + size);
    }
    MemorySource source(tar.data(), tar.size());
    const kyr::core::ArchiveCheckResult result = kyr::core::CheckResultArchive(source);

    Require(result.valid == (result.failure == ArchiveCheckFailure::None));
    Require(result.valid == result.error.empty());
    for (char c : result.error) Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    Require(result.failure == ArchiveCheckFailure::FileListLine ||
            result.failure == ArchiveCheckFailure::FileListOutOfWork || result.line.empty());
    Require((result.failure == ArchiveCheckFailure::Unlisted) == !result.unlisted.empty());
    Require(result.unlisted.size() <= result.members);

    // The name comparison on its own: the input up to its first NUL as a listed name, the rest as
    // a member name; an 8-bit name always names itself.
    const size_t cut = text.find('\0');
    const std::string_view listed = text.substr(0, cut);
    const std::string member(cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
    kyr::core::ListedNameMatches(listed, {member, true});
    Require(kyr::core::ListedNameMatches(member, {member, false}));
    return 0;
}
