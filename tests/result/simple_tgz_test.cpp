/*
 * Queues files with AddEntry or AddFolderEntry and writes them on WritePendingEntries as one
 * gzip-compressed tar stream, using CSimpleTgz and C64BitSimpleTgz. The TgzStream stays open
 * between calls when the last argument is false, and is closed and reset to null when it is true.
 * During writing a CCompressCallback sees each file through BeginFile, Data and EndFile, and can
 * refuse, stop or rewrite it. Reading goes through Extract with a callback or into a folder,
 * through ExtractEntry, or through DecompressWholeFile. Checks cover the exact tar bytes,
 * copy-before-read, thread counts, hostile names, damaged input and the 64-bit file-system view.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/log_watch.h"
#include "tests/support/unix_script.h"
#include "base/log.h"
#include "core/tar_header.h"
#include "result/simple_tgz.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/wow64_redirection.h"

using namespace kyr;

namespace {

constexpr int64_t kFileTime = 1700000000;  // 2023-11-14 22:13:20 UTC

// The same seed always gives the same bytes, so expected data can be rebuilt; random bytes also
// compress poorly.
std::string Pattern(size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(bytes, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// Converts Unix seconds to FILETIME ticks of 100 ns: 10,000,000 ticks per second plus
// 116444736000000000, the tick count from 1601 to 1970. 0 seconds gives exactly that offset.
void SetUnixTime(const std::wstring& path, int64_t seconds) {
    UniqueFile file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    const uint64_t ticks = static_cast<uint64_t>(seconds) * 10000000ULL + 116444736000000000ULL;
    FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &time));
}

// Each source gets kFileTime, the same time ExpectedMember writes into its headers, so whole tar
// streams compare byte for byte.
void PutFile(const std::wstring& path, const std::string& bytes) {
    ASSERT_TRUE(CreateFolderChain(FolderOf(path)));
    ASSERT_TRUE(WriteWholeFile(path, bytes.data(), bytes.size())) << WideToUtf8(path);
    SetUnixTime(path, kFileTime);
}

std::string GetFile(const std::wstring& path) {
    auto bytes = ReadWholeFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

// The tar stream inside an archive, through the whole-file decompression.
std::string TarBytes(const std::wstring& archive) {
    // Decompresses to a side file next to the archive and reads that back.
    const std::wstring tar = archive + L".tar";
    EXPECT_TRUE(CSimpleTgz::DecompressWholeFile(archive, tar));
    return GetFile(tar);
}

// A member as the writer lays it out: headers, data, zeros to a whole record.
std::string ExpectedMember(const std::string& name, const std::string& data) {
    std::string out = core::BuildTarMemberHeaders(name, name, data.size(), kFileTime);
    out += data;
    out.append((512 - data.size() % 512) % 512, '\0');
    return out;
}

// Writes raw tar bytes as a gzip file, for archives the writer would never make.
void WriteGz(const std::wstring& path, const std::string& bytes) {
    gzFile file = gzopen_w(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    ASSERT_EQ(gzclose(file), Z_OK);
}

struct Member {
    std::wstring name;
    uint64_t size = 0;
    std::string data;
};

// Starts a record at each Entry and appends the following Data calls to the latest one. Both
// return true, so extraction goes on.
class CollectingCallback : public CDecompressCallback {
public:
    bool Entry(const std::wstring& name, uint64_t size) override {
        members.push_back({name, size, {}});
        return true;
    }
    bool Data(const uint8_t* bytes, size_t count) override {
        members.back().data.append(reinterpret_cast<const char*>(bytes), count);
        return true;
    }
    std::vector<Member> members;
};

// One BeginFile call: the three paths, the size EndFile must report, the data seen, and whether
// EndFile came.
struct CompressCall {
    std::wstring source, archiveName, readPath;
    uint64_t size = 0;
    std::string data;
    bool ended = false;
};

// refuseName makes BeginFile return false and stopName makes Data return false. rewriteName
// overwrites the file being read with rewriteText during BeginFile, as sanitizing does, and
// records the new size for EndFile to check.
class RecordingCompressCallback : public CCompressCallback {
public:
    bool BeginFile(const std::wstring& sourcePath, const std::wstring& archiveName, const std::wstring& readPath,
                   uint64_t size, void** context) override {
        calls.push_back({sourcePath, archiveName, readPath, size, {}, false});
        // Notes whether the file to be read exists while BeginFile runs.
        readPathExisted.push_back(FileExists(readPath));
        if (archiveName == rewriteName) {
            // As sanitization does: the file being read gets new text of another length.
            UniqueFile file(::CreateFileW(readPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
            DWORD written = 0;
            EXPECT_TRUE(file && ::WriteFile(file.get(), rewriteText.data(), static_cast<DWORD>(rewriteText.size()),
                                            &written, nullptr) && ::SetEndOfFile(file.get()));
            calls.back().size = rewriteText.size();
        }
        *context = reinterpret_cast<void*>(calls.size());
        return archiveName != refuseName;
    }
    bool Data(const uint8_t* bytes, size_t count, void* context) override {
        // The context is the 1-based index BeginFile stored, so it is never zero. Subtracting 1
        // finds the record, and at() throws on a bad index.
        CompressCall& call = calls.at(reinterpret_cast<size_t>(context) - 1);
        call.data.append(reinterpret_cast<const char*>(bytes), count);
        return call.archiveName != stopName;
    }
    void EndFile(const std::wstring& archiveName, const std::wstring&, uint64_t size, void* context) override {
        CompressCall& call = calls.at(reinterpret_cast<size_t>(context) - 1);
        EXPECT_EQ(call.archiveName, archiveName);
        EXPECT_EQ(call.size, size);
        call.ended = true;
    }
    // A true answer makes the writer read from a temporary copy, as the case table in
    // CopyFirstCopiesOnlyWhatIsOpenForWritingElsewhere shows.
    bool RewritesFiles() const override { return rewrites; }

    std::vector<CompressCall> calls;
    std::vector<bool> readPathExisted;
    std::wstring refuseName, stopName, rewriteName;
    std::string rewriteText;
    bool rewrites = true;
};

// Writes every pending entry and closes the stream. It is true only when writing succeeds and the
// stream was reset to null.
bool WriteArchive(CSimpleTgz& tgz, const std::wstring& path, CCompressCallback* callback = nullptr) {
    TgzStream stream;
    return tgz.WritePendingEntries(path, callback, stream, true) && stream == nullptr;
}

using test::RunUnixScript;
using test::UnixPath;

class SimpleTgzTest : public testing::Test {
protected:
    void SetUp() override {
        m_folder = TempFolder() + L"kyr-tgz-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder));
    }
    void TearDown() override { DeleteFolderTree(m_folder); }

    std::wstring Path(const std::wstring& relative) const { return m_folder + relative; }

    std::wstring m_folder;
};

}  // namespace

TEST_F(SimpleTgzTest, WritesTheRecordLayoutAndReportsEveryFile) {
    const std::string data513 = Pattern(513, 1);
    PutFile(Path(L"src\\empty.txt"), "");
    PutFile(Path(L"src\\b513.bin"), data513);
    PutFile(Path(L"src\\x.log"), "log line\r\n");

    CSimpleTgz tgz;
    // Names trace as follows: doubled separators stay doubled, an empty name falls back to the
    // file-name part, and the drive is dropped from C:\Temp\x.log. A missing source is not queued,
    // leaving three entries.
    tgz.AddEntry(Path(L"src\\empty.txt"), L"4711\\\\empty.txt", false);
    tgz.AddEntry(Path(L"src\\b513.bin"), L"", false);  // empty name: the file-name part
    tgz.AddEntry(Path(L"src\\x.log"), L"C:\\Temp\\x.log", false);
    tgz.AddEntry(Path(L"src\\missing.txt"), L"missing.txt", false);  // no file: nothing added
    ASSERT_EQ(tgz.PendingEntries().size(), 3u);

    RecordingCompressCallback callback;
    const std::wstring archive = Path(L"out.tgz");
    ASSERT_TRUE(WriteArchive(tgz, archive, &callback));
    EXPECT_TRUE(tgz.PendingEntries().empty());

    // No end-of-archive records: the stream stops after the last data record.
    const std::string tar = TarBytes(archive);
    // Every header comes from the same builder with '/' separators, and each data part is padded
    // to 512.
    EXPECT_EQ(tar, ExpectedMember("4711//empty.txt", "") + ExpectedMember("b513.bin", data513) +
                       ExpectedMember("Temp/x.log", "log line\r\n"));
    EXPECT_EQ(tar.substr(124, 12), std::string("00000000000\0", 12));  // empty file, no data record after it
    // Tar sizes are octal digits, so 513 reads 1001.
    EXPECT_EQ(tar.substr(512 + 124, 12), std::string("00000001001\0", 12));
    // The empty file takes one header record. The 513 bytes take a header and two data records,
    // and the 10-byte log a header and one. That makes 6 records, or 3072 bytes.
    EXPECT_EQ(tar.size(), 512u + 3 * 512 + 2 * 512);

    // gzip framing: deflate, no flags, no time stamp.
    const std::string gz = GetFile(archive);
    EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\0\0\0\0\0", 8));

    // Only the three queued files reach the callback. The second shows the source path, the
    // fallback name, the in-place read path, the size and the exact data.
    ASSERT_EQ(callback.calls.size(), 3u);
    EXPECT_EQ(callback.calls[1].source, Path(L"src\\b513.bin"));
    EXPECT_EQ(callback.calls[1].archiveName, L"b513.bin");
    EXPECT_EQ(callback.calls[1].readPath, Path(L"src\\b513.bin"));
    EXPECT_EQ(callback.calls[1].size, 513u);
    EXPECT_EQ(callback.calls[1].data, data513);
    for (const CompressCall& call : callback.calls) EXPECT_TRUE(call.ended) << WideToUtf8(call.archiveName);

    // Nothing pending: nothing to write, no archive made.
    TgzStream stream;
    EXPECT_FALSE(tgz.WritePendingEntries(Path(L"none.tgz"), nullptr, stream, true));
    EXPECT_FALSE(FileExists(Path(L"none.tgz")));
}

TEST_F(SimpleTgzTest, ReaderGivesBackEveryMemberAcrossTwoPasses) {
    const std::string big = Pattern(3 * 1024 * 1024 + 17, 2);  // several read blocks
    const std::wstring longName = L"4711\\" + std::wstring(150, L'f') + L"\\report.txt";
    PutFile(Path(L"src\\big.bin"), big);
    PutFile(Path(L"src\\a.txt"), "alpha");
    PutFile(Path(L"src\\Metadata.xml"), "<metadata/>");

    C64BitSimpleTgz tgz;
    const std::wstring archive = Path(L"two.tgz");
    // The first pass gives false and leaves the stream open. The second appends Metadata.xml to
    // the same gzip stream and closes it.
    TgzStream stream;
    tgz.AddEntry(Path(L"src\\big.bin"), L"4711\\\\big.bin", false);
    tgz.AddEntry(Path(L"src\\a.txt"), longName, false);
    RecordingCompressCallback callback;
    ASSERT_TRUE(tgz.WritePendingEntries(archive, &callback, stream, false));
    ASSERT_NE(stream, nullptr);
    tgz.AddEntry(Path(L"src\\Metadata.xml"), L"Metadata.xml", false);
    ASSERT_TRUE(tgz.WritePendingEntries(archive, nullptr, stream, true));
    EXPECT_EQ(stream, nullptr);
    // The callback was passed only on the first pass, so it saw two files.
    EXPECT_EQ(callback.calls.size(), 2u);

    CollectingCallback collected;
    ASSERT_TRUE(tgz.Extract(archive, collected));
    ASSERT_EQ(collected.members.size(), 3u);
    EXPECT_EQ(collected.members[0].name, L"4711\\\\big.bin");  // two separators stay two
    EXPECT_EQ(collected.members[0].size, big.size());
    EXPECT_TRUE(collected.members[0].data == big);
    EXPECT_EQ(collected.members[1].name, longName);  // whole, not shortened
    EXPECT_EQ(collected.members[1].data, "alpha");
    EXPECT_EQ(collected.members[2].name, L"Metadata.xml");
    EXPECT_EQ(tgz.EntryNames(), (std::vector<std::wstring>{L"4711\\\\big.bin", longName, L"Metadata.xml"}));

    // Into a folder: every member as a file, folders made on the way.
    const std::wstring target = Path(L"all");
    // Members become files under target. 4711\\big.bin is read back from target\4711\big.bin.
    CFileDecompressCallback files(target);
    ASSERT_TRUE(tgz.Extract(archive, files));
    EXPECT_TRUE(GetFile(target + L"\\4711\\big.bin") == big);
    EXPECT_EQ(GetFile(target + L"\\" + longName), "alpha");
    EXPECT_EQ(GetFile(target + L"\\Metadata.xml"), "<metadata/>");

    // One member, named in another case; the others stay in the archive.
    ASSERT_TRUE(tgz.ExtractEntry(archive, L"metadata.XML", Path(L"one\\")));
    EXPECT_EQ(GetFile(Path(L"one\\Metadata.xml")), "<metadata/>");
    EXPECT_FALSE(FileExists(Path(L"one\\4711\\big.bin")));
}

TEST_F(SimpleTgzTest, CopyFirstReadsATemporaryCopyAndRemovesIt) {
    const std::wstring source = Path(L"src\\held.log");
    PutFile(source, "held open elsewhere");
    ASSERT_TRUE(::SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_READONLY));

    CSimpleTgz tgz;
    tgz.AddEntry(source, L"first.log", true);
    tgz.AddEntry(source, L"second.log", true);  // the second copy overwrites a read-only first one
    RecordingCompressCallback callback;
    ASSERT_TRUE(WriteArchive(tgz, Path(L"copy.tgz"), &callback));
    ::SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL);

    ASSERT_EQ(callback.calls.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const CompressCall& call = callback.calls[i];
        EXPECT_EQ(call.source, source);
        EXPECT_NE(call.readPath, source);
        // Both copies lie in the temp folder, exist during BeginFile and are gone afterwards, yet
        // carry the source's data.
        EXPECT_TRUE(EqualsNoCase(FolderOf(call.readPath), TempFolder())) << WideToUtf8(call.readPath);
        EXPECT_TRUE(callback.readPathExisted[i]);
        EXPECT_FALSE(FileExists(call.readPath)) << "the copy is removed";
        EXPECT_EQ(call.data, "held open elsewhere");
    }
    CollectingCallback collected;
    ASSERT_TRUE(tgz.Extract(Path(L"copy.tgz"), collected));
    ASSERT_EQ(collected.members.size(), 2u);
    EXPECT_EQ(collected.members[1].data, "held open elsewhere");
}

TEST_F(SimpleTgzTest, CopyFirstCopiesOnlyWhatIsOpenForWritingElsewhere) {
    // A file nobody writes is held against writers and read in place; one open for writing (a live
    // log) goes through the copy, as does everything when the callback rewrites files or when
    // copies are asked for always.
    struct Case {
        const char* what;
        bool heldForWriting;
        bool callbackRewrites;
        bool alwaysCopy;
        bool copied;
    } cases[] = {
        {"free file", false, false, false, false},
        {"open for writing elsewhere", true, false, false, true},
        {"callback rewrites", false, true, false, true},
        {"always copy", false, false, true, true},
    };
    const std::wstring source = Path(L"src\\live.log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutFile(source, "line one\r\n");
        // Holds a writer handle only in the held case; the reset after writing lets the next case
        // rewrite the file.
        UniqueFile writer;
        if (c.heldForWriting) {
            writer.reset(::CreateFileW(source.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(writer);
        }
        CSimpleTgz tgz;
        tgz.SetAlwaysCopy(c.alwaysCopy);
        tgz.AddEntry(source, L"live.log", true);
        RecordingCompressCallback callback;
        callback.rewrites = c.callbackRewrites;
        ASSERT_TRUE(WriteArchive(tgz, Path(L"live.tgz"), &callback));
        writer.reset();

        ASSERT_EQ(callback.calls.size(), 1u);
        // A copy shows as a read path other than the source.
        EXPECT_EQ(callback.calls[0].readPath != source, c.copied) << WideToUtf8(callback.calls[0].readPath);
        EXPECT_EQ(callback.calls[0].data, "line one\r\n");
        if (c.copied) {
            EXPECT_FALSE(FileExists(callback.calls[0].readPath)) << "the copy is removed";
        }
        EXPECT_EQ(GetFile(source), "line one\r\n");
        CollectingCallback collected;
        ASSERT_TRUE(tgz.Extract(Path(L"live.tgz"), collected));
        ASSERT_EQ(collected.members.size(), 1u);
        EXPECT_EQ(collected.members[0].data, "line one\r\n");
    }
}

TEST_F(SimpleTgzTest, EveryThreadCountWritesOneGzipMemberThatGzipAndTarRead) {
    // Several compression blocks of text and noise, so that threads really share the work.
    std::string text;
    while (text.size() < 3 * 1024 * 1024) text += "2024-05-01 12:00:00 [INFO] agent: update applied " + std::to_string(text.size()) + "\n";
    // The log-like lines above grow past 3 MiB, each numbered by the text size so far.
    PutFile(Path(L"src\\a.log"), text);
    PutFile(Path(L"src\\b.bin"), Pattern(1024 * 1024 + 3, 9));
    PutFile(Path(L"src\\c.txt"), "c");
    for (unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        CSimpleTgz tgz;
        tgz.SetCompressionThreads(threads);
        // Queues the three source files under case\.
        tgz.AddFolderEntry(Path(L"src"), L"case", false);
        ASSERT_TRUE(WriteArchive(tgz, Path(L"t.tgz")));

        CollectingCallback collected;
        ASSERT_TRUE(tgz.Extract(Path(L"t.tgz"), collected));
        ASSERT_EQ(collected.members.size(), 3u);
        for (const auto& member : collected.members) {
            if (member.name == L"case\\a.log") {
                EXPECT_TRUE(member.data == text);
            } else if (member.name == L"case\\c.txt") {
                EXPECT_EQ(member.data, "c");
            }
        }

        // Runs shell commands in the test folder and returns their output, or nothing when no Unix
        // side is at hand.
        auto output = RunUnixScript(m_folder,
                                    "gzip -t t.tgz; echo test=$?\n"
                                    "rm -rf out && mkdir out && tar -xzf t.tgz -C out; echo extract=$?\n"
                                    "cmp out/case/a.log src/a.log && cmp out/case/b.bin src/b.bin; echo same=$?\n"
                                    "gzip -l t.tgz | tail -n 1 | awk '{print $2}'");
        if (!output) GTEST_SKIP() << "no Unix side to run gzip and GNU tar on (not under Wine)";
        // gzip -l reports the uncompressed size: three headers plus each file's data records, with
        // no end-of-archive records. For example, b.bin's 1048579 bytes take 2049 records and
        // c.txt takes 1.
        const std::string expectedSize = std::to_string(3 * 512 + ((text.size() + 511) / 512 + (1024 * 1024 + 3 + 511) / 512 + 1) * 512);
        EXPECT_EQ(*output, "test=0\nextract=0\nsame=0\n" + expectedSize + "\n");
    }
}

TEST_F(SimpleTgzTest, CallbackRefusalAndStopKeepTheArchiveReadable) {
    PutFile(Path(L"src\\a.txt"), "aaa");
    PutFile(Path(L"src\\b.bin"), Pattern(1500, 3));
    PutFile(Path(L"src\\c.txt"), "ccc");

    CSimpleTgz tgz;
    tgz.AddEntry(Path(L"src\\a.txt"), L"a.txt", false);
    tgz.AddEntry(Path(L"src\\b.bin"), L"b.bin", false);
    tgz.AddEntry(Path(L"src\\c.txt"), L"c.txt", false);
    RecordingCompressCallback callback;
    callback.refuseName = L"a.txt";
    callback.stopName = L"b.bin";
    // a.txt is refused at BeginFile and left out, b.bin stops at its first Data call, and c.txt
    // goes in whole; the archive is still written.
    ASSERT_TRUE(WriteArchive(tgz, Path(L"stop.tgz"), &callback));

    ASSERT_EQ(callback.calls.size(), 3u);
    EXPECT_FALSE(callback.calls[0].ended);
    EXPECT_FALSE(callback.calls[1].ended);  // stopped: no end-file call
    EXPECT_TRUE(callback.calls[2].ended);

    // The stopped member keeps its declared size (zeros after the stop) and c.txt follows intact.
    CollectingCallback collected;
    ASSERT_TRUE(tgz.Extract(Path(L"stop.tgz"), collected));
    ASSERT_EQ(collected.members.size(), 2u);
    EXPECT_EQ(collected.members[0].name, L"b.bin");
    EXPECT_EQ(collected.members[0].data, std::string(1500, '\0'));
    EXPECT_EQ(collected.members[1].data, "ccc");
}

TEST_F(SimpleTgzTest, FileRewrittenAtBeginFileIsArchivedAsRewritten) {
    for (const std::string& text : {std::string("short"), std::string(3000, 'L')}) {
        SCOPED_TRACE(text.size());
        // The source is over 600 bytes, so both the 5-byte and the 3000-byte rewrite change its
        // length.
        PutFile(Path(L"src\\s.txt"), "user=alice host=VM " + std::string(600, '.'));
        PutFile(Path(L"src\\next.txt"), "next");
        CSimpleTgz tgz;
        tgz.AddEntry(Path(L"src\\s.txt"), L"s.txt", true);
        tgz.AddEntry(Path(L"src\\next.txt"), L"next.txt", false);
        RecordingCompressCallback callback;
        // The rewrite lands on the file being read, and the member's header and data must follow
        // the new length.
        callback.rewriteName = L"s.txt";
        callback.rewriteText = text;
        ASSERT_TRUE(WriteArchive(tgz, Path(L"rewritten.tgz"), &callback));
        EXPECT_EQ(callback.calls[0].data, text);
        EXPECT_TRUE(callback.calls[0].ended);  // EndFile checks it got the new size

        CollectingCallback collected;
        ASSERT_TRUE(tgz.Extract(Path(L"rewritten.tgz"), collected));
        ASSERT_EQ(collected.members.size(), 2u);
        EXPECT_EQ(collected.members[0].data, text);
        EXPECT_EQ(collected.members[1].data, "next");
    }
}

TEST_F(SimpleTgzTest, ArchiveThatCannotBeCreatedKeepsThePendingEntries) {
    PutFile(Path(L"src\\a.txt"), "a");
    CSimpleTgz tgz;
    tgz.AddEntry(Path(L"src\\a.txt"), L"a.txt", false);
    TgzStream stream;
    // Creating the archive fails because the folder chain is missing. The stream stays null and
    // the entry stays queued.
    EXPECT_FALSE(tgz.WritePendingEntries(Path(L"no\\such\\folder\\x.tgz"), nullptr, stream, true));
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(tgz.PendingEntries().size(), 1u);
}

TEST_F(SimpleTgzTest, GnuTarListsAndExtractsTheArchive) {
    struct File {
        std::wstring source;
        std::wstring archiveName;
        std::string tarName;  // as GNU tar lists it
        std::string data;
    };
    // These names exceed tar's 100-byte name field, once in the folder part and once in the file
    // part. GNU tar must still list and extract them whole.
    const std::wstring longFolder(150, L'p');
    const std::wstring longFile(170, L'n');
    const std::vector<File> files = {
        {L"empty.txt", L"4711\\\\empty.txt", "4711//empty.txt", ""},
        {L"b513.bin", L"C:\\Temp\\b513.bin", "Temp/b513.bin", Pattern(513, 4)},
        {L"big.bin", L"big.bin", "big.bin", Pattern(2 * 1024 * 1024 + 100, 5)},
        {L"r.txt", L"4711\\" + longFolder + L"\\report.txt", "4711/" + WideToUtf8(longFolder) + "/report.txt", "r"},
        {L"n.csv", L"4711\\" + longFile + L".csv", "4711/" + WideToUtf8(longFile) + ".csv", "a,b\n"},
    };
    CSimpleTgz tgz;
    for (const File& f : files) {
        PutFile(Path(L"src\\" + f.source), f.data);
        tgz.AddEntry(Path(L"src\\" + f.source), f.archiveName, false);
    }
    ASSERT_TRUE(WriteArchive(tgz, Path(L"gnu.tgz")));

    auto output = RunUnixScript(m_folder,
                                "tar -tzf gnu.tgz > list.txt; echo list=$?\n"
                                "mkdir out && tar -xzf gnu.tgz -C out; echo extract=$?");
    if (!output) GTEST_SKIP() << "no Unix side to run GNU tar on (not under Wine)";
    EXPECT_EQ(*output, "list=0\nextract=0\n");

    // GNU tar lists one member per line in archive order, with '/' separators and the names as
    // written.
    std::string expectedList;
    for (const File& f : files) expectedList += f.tarName + "\n";
    EXPECT_EQ(GetFile(Path(L"list.txt")), expectedList);
    for (const File& f : files) {
        std::wstring extracted = Path(L"out\\" + Utf8ToWide(f.tarName));
        EXPECT_TRUE(GetFile(extracted) == f.data) << f.tarName;
    }
}

TEST_F(SimpleTgzTest, HostileMemberNamesAreRefused) {
    // Extraction goes to <folder>\target; nothing may appear anywhere else.
    const std::wstring target = Path(L"target\\");
    const char* hostile[] = {
        "../evil.txt",      "sub/../../evil.txt", "..\\evil.txt",  "/evil.txt", "\\evil.txt",
        "C:/evil.txt",      "C:evil.txt",         "ok.txt:stream", "sub/.. /evil.txt",
        "CON",              "NUL.tar.gz",         "sub/CON.a.b",
    };
    for (const char* name : hostile) {
        SCOPED_TRACE(name);
        const std::wstring archive = Path(L"hostile.tgz");
        // A harmless first.txt precedes each hostile member. Extract fails and logs the refusal,
        // yet first.txt is still written.
        WriteGz(archive, ExpectedMember("first.txt", "1") + ExpectedMember(name, "evil"));

        const test::LogWatch log;
        CSimpleTgz tgz;
        CFileDecompressCallback files(target);
        EXPECT_FALSE(tgz.Extract(archive, files));
        EXPECT_TRUE(log.Has(L"Refused archive member"));
        EXPECT_EQ(GetFile(target + L"first.txt"), "1");  // members before it were extracted

        // Asked for by name, it is refused too; asked for another name, it is passed over.
        std::wstring wanted = Utf8ToWide(name);
        // Asked-for names use '\', as member names come back from the reader.
        std::replace(wanted.begin(), wanted.end(), L'/', L'\\');
        CSimpleTgz one;
        EXPECT_FALSE(one.ExtractEntry(archive, wanted, target));
        CSimpleTgz other;
        EXPECT_TRUE(other.ExtractEntry(archive, L"first.txt", target));
    }
    // No name may have written evil.txt into the test folder, the drive root or the current
    // folder.
    EXPECT_FALSE(FileExists(Path(L"evil.txt")));
    EXPECT_FALSE(FileExists(L"C:\\evil.txt"));
    EXPECT_FALSE(FileExists(L"\\evil.txt"));
    EXPECT_FALSE(FileExists(L"evil.txt"));

    // Odd but harmless names still extract.
    WriteGz(Path(L"odd.tgz"), ExpectedMember("./dot/a.txt", "a") + ExpectedMember("4711//b.txt", "b"));
    CSimpleTgz tgz;
    CFileDecompressCallback files(target);
    // A leading ./ is dropped and a doubled slash collapses, so these still land inside the
    // target.
    ASSERT_TRUE(tgz.Extract(Path(L"odd.tgz"), files));
    EXPECT_EQ(GetFile(target + L"dot\\a.txt"), "a");
    EXPECT_EQ(GetFile(target + L"4711\\b.txt"), "b");
}

TEST_F(SimpleTgzTest, DamagedOrForeignArchivesFailWithoutHarm) {
    PutFile(Path(L"src\\a.bin"), Pattern(200000, 6));
    PutFile(Path(L"src\\b.txt"), "bee");
    CSimpleTgz writer;
    writer.AddEntry(Path(L"src\\a.bin"), L"a.bin", false);
    writer.AddEntry(Path(L"src\\b.txt"), L"b.txt", false);
    ASSERT_TRUE(WriteArchive(writer, Path(L"good.tgz")));
    const std::string good = GetFile(Path(L"good.tgz"));

    std::string flipped = good;
    // XOR 0x40 flips one bit in the middle of the compressed data.
    flipped[flipped.size() / 2] ^= 0x40;
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Truncated, corrupted, random, uncompressed and empty inputs must each make both kinds of
    // Extract fail.
    const Case cases[] = {
        {"cut in half", good.substr(0, good.size() / 2)},
        {"last bytes missing", good.substr(0, good.size() - 3)},
        {"a flipped byte", flipped},
        {"random bytes", Pattern(5000, 7)},
        {"a plain tar", TarBytes(Path(L"good.tgz"))},
        {"an empty file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring archive = Path(L"bad.tgz");
        ASSERT_TRUE(WriteWholeFile(archive, c.bytes.data(), c.bytes.size()));
        CSimpleTgz tgz;
        CollectingCallback collected;
        EXPECT_FALSE(tgz.Extract(archive, collected));
        CFileDecompressCallback files(Path(L"bad-out"));
        EXPECT_FALSE(tgz.Extract(archive, files));
    }
    CSimpleTgz tgz;
    CollectingCallback collected;
    EXPECT_FALSE(tgz.Extract(Path(L"no-such.tgz"), collected));

    // The whole-file decompression notices a cut stream too.
    ASSERT_TRUE(WriteWholeFile(Path(L"cut.gz"), good.data(), good.size() - 3));
    // Cutting three bytes off the end cuts into the gzip trailer, and DecompressWholeFile reports
    // the failure.
    EXPECT_FALSE(CSimpleTgz::DecompressWholeFile(Path(L"cut.gz"), Path(L"cut.out")));
    EXPECT_FALSE(CSimpleTgz::DecompressWholeFile(Path(L"no-such.gz"), Path(L"x.out")));
}

TEST_F(SimpleTgzTest, WholeFileDecompressionKeepsAttributesOfAnExistingTarget) {
    const std::string data = Pattern(100000, 8) + std::string(50000, 'z');
    WriteGz(Path(L"data.gz"), data);
    const std::wstring out = Path(L"data.out");
    PutFile(out, std::string(300000, 'x'));  // longer than the result: must be truncated
    ASSERT_TRUE(::SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_HIDDEN));
    // Decompressing over an existing file truncates it to the result and keeps its hidden
    // attribute.
    ASSERT_TRUE(CSimpleTgz::DecompressWholeFile(Path(L"data.gz"), out));
    EXPECT_TRUE(GetFile(out) == data);
    EXPECT_TRUE(::GetFileAttributesW(out.c_str()) & FILE_ATTRIBUTE_HIDDEN);
}

TEST_F(SimpleTgzTest, SixtyFourPrefixReadsThe64BitView) {
    BOOL wow64 = FALSE;
    if (!::IsWow64Process(::GetCurrentProcess(), &wow64) || !wow64) GTEST_SKIP() << "not running under WOW64";

    // The same path names two files: System32 as 64-bit programs see it, and SysWOW64.
    const std::wstring name = L"kyr-tgz-view-" + NewGuidString() + L".txt";
    const std::wstring folderName = L"kyr-tgz-dir-" + NewGuidString();
    const std::wstring system32 = L"C:\\windows\\system32\\";
    {
        // With redirection off, system32 is the 64-bit folder, so these writes go there. The later
        // SysWOW64 write holds different text under the same name.
        ScopedWow64FsRedirectionOff redirection;
        ASSERT_TRUE(redirection.Disabled());
        PutFile(system32 + name, "64-bit view");
        PutFile(system32 + folderName + L"\\inner.txt", "64-bit folder");
    }
    PutFile(L"C:\\windows\\SysWOW64\\" + name, "32-bit view");
    // The destructor removes all three objects on any exit, ASSERT failures included; the System32
    // ones need redirection turned off again.
    struct Cleanup {
        std::wstring name, folder;
        ~Cleanup() {
            ::DeleteFileW((L"C:\\windows\\SysWOW64\\" + name).c_str());
            ScopedWow64FsRedirectionOff redirection;
            ::DeleteFileW((L"C:\\windows\\system32\\" + name).c_str());
            DeleteFolderTree(L"C:\\windows\\system32\\" + folder);
        }
    } cleanup{name, folderName};

    C64BitSimpleTgz results;
    // The 64 prefix reads the 64-bit view, whether copied first or read in place. The unprefixed
    // path is redirected to SysWOW64 under WOW64, and the folder entry with the prefix reaches the
    // 64-bit folder.
    results.AddEntry(L"64" + system32 + name, L"copied.txt", true);
    results.AddEntry(L"64" + system32 + name, L"direct.txt", false);
    results.AddEntry(system32 + name, L"redirected.txt", false);
    results.AddFolderEntry(L"64" + system32 + folderName, L"dir", true);
    ASSERT_TRUE(WriteArchive(results, Path(L"64.tgz")));

    CSimpleTgz plain;
    plain.AddEntry(system32 + name, L"plain.txt", false);
    plain.AddEntry(L"64" + system32 + name, L"prefixed.txt", false);  // the prefix is part of the path here
    ASSERT_TRUE(WriteArchive(plain, Path(L"32.tgz")));

    CollectingCallback collected;
    ASSERT_TRUE(results.Extract(Path(L"64.tgz"), collected));
    ASSERT_EQ(collected.members.size(), 4u);
    EXPECT_EQ(collected.members[0].data, "64-bit view");
    EXPECT_EQ(collected.members[1].data, "64-bit view");
    EXPECT_EQ(collected.members[2].data, "32-bit view");
    EXPECT_EQ(collected.members[3].name, L"dir\\inner.txt");
    EXPECT_EQ(collected.members[3].data, "64-bit folder");

    CollectingCallback plainCollected;
    ASSERT_TRUE(plain.Extract(Path(L"32.tgz"), plainCollected));
    // To CSimpleTgz, 64C:\... is a path with no file, so nothing was queued for it and only
    // plain.txt was archived.
    ASSERT_EQ(plainCollected.members.size(), 1u);
    EXPECT_EQ(plainCollected.members[0].name, L"plain.txt");
    EXPECT_EQ(plainCollected.members[0].data, "32-bit view");
}
