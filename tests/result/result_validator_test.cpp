/*
 * Builds result archives the way the creator lays them out (data members, then FileList.csv with a
 * CRC line per member, then Metadata.xml holding the enciphered CRC of that list) and checks
 * CKYRValidator against tampered, damaged and foreign copies. Layout::For makes a consistent set,
 * each case changes one part, and Layout::TarBytes plus WriteGz turn it into a .tgz on disk. The
 * metadata carries the list's checksum, so a case that rewrites the list must also rebuild the
 * metadata to keep the list authentic. Further tests cover progress ranges and stopping,
 * ReadResultMetadata, and the protected-text file round trip.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bk_process.h"
#include "core/crc32.h"
#include "core/metadata_cipher.h"
#include "core/tar_header.h"
#include "result/result_creator.h"
#include "result/result_validator.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;

namespace {

struct Part {
    std::wstring name;  // '\' separators, as the reader gives them back
    std::string data;
};

// CRC-32 over the raw bytes; the same function fills both the file list lines and the metadata's
// filelistchecksum.
uint32_t Crc(const std::string& bytes) { return core::Crc32(bytes.data(), bytes.size()); }

// Tar names use '/', so the reader's '\' separators are swapped before the headers are built. The
// data is then zero-padded to whole 512-byte records: 1500 bytes get 36 zeros to reach 1536.
std::string TarMember(const Part& part) {
    std::wstring tarName = part.name;
    std::replace(tarName.begin(), tarName.end(), L'\\', L'/');
    // The headers get both the thread-code-page ANSI form and the UTF-8 form of the name, plus a
    // fixed modification time.
    std::string out = core::BuildTarMemberHeaders(WideToAnsi(tarName, CP_THREAD_ACP), WideToUtf8(tarName),
                                                  part.data.size(), 1700000000);
    out += part.data;
    // The outer % 512 gives no padding, rather than a whole extra record, when the size is already
    // a multiple of 512. Empty data therefore adds nothing after the headers.
    out.append((512 - part.data.size() % 512) % 512, '\0');
    return out;
}

void WriteGz(const std::wstring& path, const std::string& bytes) {
    gzFile file = gzopen_w(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Nothing is written for empty input, which leaves a gzip stream that decompresses to zero
    // bytes.
    if (!bytes.empty()) {
        ASSERT_EQ(gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    }
    ASSERT_EQ(gzclose(file), Z_OK);
}

std::string FileListFor(const std::vector<Part>& parts) {
    std::string list = kFileListHeader;
    for (const Part& part : parts) {
        list += WideToAnsi(FileListLine(Crc(part.data), part.name, L"C:\\source\\" + FileNameOf(part.name),
                                        part.data.size(), L"01/02/2024 03:04:05", L"01/02/2024 03:04:05"),
                           CP_THREAD_ACP);
    }
    return list;
}

// The record's filelistchecksum is the CRC of the exact list bytes. The XML is taken as the wide
// string's in-memory bytes and enciphered with key. Any edit to the list bytes therefore needs a
// fresh MetadataFor, or the checksum comparison fails.
std::string MetadataFor(const std::string& fileList, std::string_view key = {}) {
    MetadataRecord record;
    record.machinename = L"VM";
    record.caseid = L"4711";
    record.filelistchecksum = Crc(fileList);
    const std::wstring text = record.ToXml();
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()),
                               reinterpret_cast<const uint8_t*>(text.data() + text.size()));
    bytes = core::MetadataCipher::Encipher(bytes, key);
    return std::string(bytes.begin(), bytes.end());
}

// An archive laid out as the creator lays it out, with every part open to tampering.
struct Layout {
    std::vector<Part> members;
    std::string fileList;
    std::string metadata;
    // Clearing either flag leaves that special member out of TarBytes, giving an archive that
    // lacks it.
    bool withFileList = true;
    bool withMetadata = true;
    std::vector<Part> trailing;  // after Metadata.xml

    static Layout For(const std::vector<Part>& members) {
        Layout layout;
        layout.members = members;
        layout.fileList = FileListFor(members);
        layout.metadata = MetadataFor(layout.fileList);
        return layout;
    }
    // Members go in the creator's order (data members, FileList.csv, Metadata.xml, then any
    // trailing parts), each through TarMember. No end-of-archive records are appended.
    std::string TarBytes() const {
        std::string tar;
        for (const Part& part : members) tar += TarMember(part);
        if (withFileList) tar += TarMember({L"FileList.csv", fileList});
        if (withMetadata) tar += TarMember({L"Metadata.xml", metadata});
        for (const Part& part : trailing) tar += TarMember(part);
        return tar;
    }
};

// Records each range it is given and counts steps. StepProgress returns false exactly when the
// count reaches stopAtStep, so the default of -1 never stops the operation.
class StoppingProgress : public IBkProcessStatusCallback {
public:
    bool SetProgressRange(int range) override {
        ranges.push_back(range);
        return true;
    }
    bool StepProgress() override { return ++steps != stopAtStep; }
    std::vector<int> ranges;
    int steps = 0;
    int stopAtStep = -1;
};

class ResultValidatorTest : public testing::Test {
protected:
    void SetUp() override {
        // A fresh GUID-named folder per test keeps runs apart, and TearDown removes the whole
        // tree.
        m_folder = TempFolder() + L"kyr-validate-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder));
    }
    void TearDown() override { DeleteFolderTree(m_folder); }
    std::wstring Path(const std::wstring& relative) const { return m_folder + relative; }

    // The doubled separators in two names stay as written. The 1500-byte member spans three
    // records, the empty one has no data records, and Result.xml sits at the top level.
    const std::vector<Part> m_parts = {
        {L"4711\\Logs\\a.txt", "alpha"},
        {L"4711\\\\Activity Log.csv", std::string(1500, 'x')},
        {L"4711\\\\empty.txt", ""},
        {L"Result.xml", "enciphered detection result"},
    };
    std::wstring m_folder;
};

}  // namespace

TEST_F(ResultValidatorTest, ChecksEveryMemberAgainstTheProtectedFileList) {
    const std::string otherKey = "{00000000-0000-0000-0000-000000000000}";
    // Each case changes a fresh Layout. error is the ErrorText expected after Validate; it is
    // empty where the validator rejects without setting any text, as for a member whose CRC
    // disagrees with its list line.
    struct Case {
        const char* what;
        std::function<void(Layout&)> change;
        bool valid;
        const wchar_t* error;  // the first failure's text
    } cases[] = {
        {"as made", [](Layout&) {}, true, L""},
        {"a byte of a member changed", [](Layout& l) { l.members[1].data[700] ^= 1; }, false, L""},
        {"the file list header changed", [](Layout& l) { l.fileList[0] = 'c'; }, false,
         L"File list checksum does not match"},
        {"no file list", [](Layout& l) { l.withFileList = false; }, false, L"File list checksum does not match"},
        {"metadata under another key", [&](Layout& l) { l.metadata = MetadataFor(l.fileList, otherKey); }, false,
         L"Failed to deserialize KYR meta data"},
        {"no metadata", [](Layout& l) { l.withMetadata = false; }, false, L"failed to decrypt metadata xml"},
        {"a second metadata record", [](Layout& l) { l.trailing.push_back({L"metadata.xml", l.metadata}); }, false,
         L"Failed to decmpress file for validation"},
        {"a member the list does not name",
         [](Layout& l) { l.trailing.push_back({L"4711\\Logs\\late.txt", "late"}); }, false, L""},
        {"a line for a member the archive lacks", [](Layout& l) { l.members.pop_back(); }, false, L""},
        {"one line twice in place of another",
         [](Layout& l) {
             // The list names member 0 twice and member 1 never. The metadata is rebuilt so the
             // list still passes its checksum, which leaves only the member check to fail.
             std::vector<Part> listed = l.members;
             listed[1] = listed[0];
             l.fileList = FileListFor(listed);
             l.metadata = MetadataFor(l.fileList);
         },
         false, L""},
        {"names holding commas",
         [](Layout& l) {
             // A comma inside a name, and a name that is a prefix of another, must not upset the
             // parsing of list lines. List and metadata are rebuilt, so the archive is expected to
             // be valid.
             l.members.push_back({L"4711\\Logs\\a,b.txt", "comma"});
             l.members.push_back({L"4711\\Logs\\a", "prefix of the other"});
             l.fileList = FileListFor(l.members);
             l.metadata = MetadataFor(l.fileList);
         },
         true, L""},
        {"the list names members in another case and ends lines with CR LF",
         [](Layout& l) {
             // Names are lower-cased and every '\n' becomes CR LF, which changes the byte length,
             // so the metadata is rebuilt. The expected pass shows that list names match members
             // case-insensitively and that CR LF line ends are accepted.
             std::vector<Part> listed = l.members;
             for (Part& p : listed) p.name = ToLower(p.name);
             std::string list;
             for (char c : FileListFor(listed)) list += c == '\n' ? std::string("\r\n") : std::string(1, c);
             l.fileList = list;
             l.metadata = MetadataFor(l.fileList);
         },
         true, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh layout and a fresh validator for each case keep tampering and error text from
        // carrying over. The archive path is reused and overwritten.
        Layout layout = Layout::For(m_parts);
        c.change(layout);
        const std::wstring archive = Path(L"case.tgz");
        WriteGz(archive, layout.TarBytes());
        CKYRValidator validator;
        EXPECT_EQ(validator.Validate(archive), c.valid);
        EXPECT_EQ(validator.ErrorText(), c.error);
    }
}

TEST_F(ResultValidatorTest, DamagedOrForeignArchivesAreRefused) {
    const std::wstring good = Path(L"good.tgz");
    WriteGz(good, Layout::For(m_parts).TarBytes());
    ASSERT_TRUE(CKYRValidator().Validate(good));
    // For a valid archive, ReadResultMetadata deciphers Metadata.xml and gives back the record
    // MetadataFor built.
    std::optional<MetadataRecord> record = ReadResultMetadata(good);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->caseid, L"4711");

    auto bytes = ReadWholeFile(good);
    ASSERT_TRUE(bytes);
    const std::string archive(bytes->begin(), bytes->end());
    std::string flipped = archive;
    // XOR 0x20 changes one bit in the middle of the compressed bytes.
    flipped[flipped.size() / 2] ^= 0x20;
    struct Case {
        const char* what;
        std::optional<std::string> bytes;  // none: no file at all
    } cases[] = {
        {"missing", std::nullopt},
        {"empty file", std::string()},
        {"not gzip", std::string("Checksum,ArchivePath\n1,x\n")},
        {"cut in half", archive.substr(0, archive.size() / 2)},
        {"a flipped byte", flipped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring path = Path(L"bad.tgz");
        ::DeleteFileW(path.c_str());
        if (c.bytes) {
            ASSERT_TRUE(WriteWholeFile(path, c.bytes->data(), c.bytes->size()));
        }
        CKYRValidator validator;
        EXPECT_FALSE(validator.Validate(path));
        // Every one of these inputs fails at decompression, so each case yields that same error
        // text.
        EXPECT_EQ(validator.ErrorText(), L"Failed to decmpress file for validation");
        if (std::string(c.what) != "a flipped byte") {
            EXPECT_FALSE(ReadResultMetadata(path));
        }
    }

    // A gzip stream of something else than tar, and a tar without the two special members.
    WriteGz(Path(L"text.tgz"), std::string(3000, 'z'));
    EXPECT_FALSE(CKYRValidator().Validate(Path(L"text.tgz")));
    // A valid tar with one ordinary member but neither FileList.csv nor Metadata.xml gets past
    // decompression and fails at the metadata step.
    WriteGz(Path(L"plain.tgz"), TarMember({L"a.txt", "a"}));
    CKYRValidator validator;
    EXPECT_FALSE(validator.Validate(Path(L"plain.tgz")));
    EXPECT_EQ(validator.ErrorText(), L"failed to decrypt metadata xml");
    EXPECT_FALSE(ReadResultMetadata(Path(L"plain.tgz")));
}

TEST_F(ResultValidatorTest, ProgressSeesEveryRecordAndCanStop) {
    const std::wstring archive = Path(L"p.tgz");
    Layout layout = Layout::For(m_parts);
    WriteGz(archive, layout.TarBytes());

    StoppingProgress progress;
    CKYRValidator validator;
    ASSERT_TRUE(validator.Validate(archive, &progress));
    // One range per member (records of 512 bytes, a part record counting whole), one step per record.
    const std::vector<int> expectedRanges = {1, 3, 0, 1, static_cast<int>((layout.fileList.size() + 511) / 512),
                                             static_cast<int>((layout.metadata.size() + 511) / 512)};
    // With m_parts, the ranges trace as follows. 5 bytes give 1 record, 1500 give 3 (1536 bytes),
    // the empty file gives 0, and the 27-byte Result.xml gives 1. The list and metadata sizes
    // round up the same way, so 600 bytes would give 2.
    EXPECT_EQ(progress.ranges, expectedRanges);
    int records = 0;
    for (int r : expectedRanges) records += r;
    // The step total equals the sum of the ranges, so each record is stepped exactly once.
    EXPECT_EQ(progress.steps, records);

    StoppingProgress stopper;
    // StepProgress returns false on the second step. Validate then fails and takes no further
    // step, so the count stays at 2.
    stopper.stopAtStep = 2;
    EXPECT_FALSE(validator.Validate(archive, &stopper));
    EXPECT_EQ(stopper.steps, 2);
}

TEST_F(ResultValidatorTest, ProtectedTextRoundTrips) {
    // Mixes non-ASCII Latin and CJK characters so the round trip covers more than ASCII.
    const std::wstring text = L"<VdProducts><p>Gr\u00fc\u00dfe \u65e5\u672c</p></VdProducts>";
    const std::wstring path = Path(L"Result.xml");
    ASSERT_TRUE(WriteProtectedText(path, text));
    auto raw = ReadWholeFile(path);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), text.size() * 2);  // UTF-16LE, no byte-order mark
    EXPECT_EQ(std::search(raw->begin(), raw->end(), "V\0d", "V\0d" + 3), raw->end());  // not readable
    EXPECT_EQ(ReadProtectedText(path), text);

    // Empty text counts as success but creates no file, and reading a missing file gives an empty
    // result.
    EXPECT_TRUE(WriteProtectedText(Path(L"empty.xml"), L""));
    EXPECT_FALSE(FileExists(Path(L"empty.xml")));
    EXPECT_FALSE(ReadProtectedText(Path(L"empty.xml")));
}
