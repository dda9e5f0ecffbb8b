// The remote run (job kind 1) against a remote machine played on this one: shares are folders that
// "\\<machine>\<share>" reaches (under Wine, folders below the prefix's dosdevices\unc), and the
// started KYR.exe is a stand-in client that writes real progress records through the client's
// progress writer. Also the progress file's two ends, the argument line, the local-machine check,
// the hand-over to the wizard, and the real WMI code against this machine's own namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/client_resources.h"
#include "base/launch_settings.h"
#include "base/log.h"
#include "base/shared_properties.h"
#include "base/user_prompt.h"
#include "core/remote_progress_record.h"
#include "remote/remote_handover.h"
#include "remote/remote_kyr.h"
#include "remote/remote_progress.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

using namespace kyr;

namespace {

// Collects every progress callback in arrival order so a test can compare what the waiting side
// was told; each setter reports success.
class Recording : public IBkProcessStatusCallback {
public:
    bool SetTitle(const std::wstring& text) override {
        titles.push_back(text);
        return true;
    }
    bool SetDetailText(const std::wstring& text) override {
        details.push_back(text);
        return true;
    }
    bool StepProgress() override {
        ++steps;
        return true;
    }
    bool SetProgressRange(int range) override {
        ranges.push_back(range);
        return true;
    }
    void JobFailed() override { ++failed; }
    void JobSucceeded() override { ++succeeded; }
    std::vector<std::wstring> titles, details;
    std::vector<int> ranges;
    std::atomic<int> steps{0};
    int failed = 0, succeeded = 0;
};

// Each test gets its own folder, named after it and the process id, and emptied first so files
// from an earlier run cannot satisfy a check. The trailing backslash lets callers append file
// names directly.
std::wstring TestFolder(const wchar_t* name) {
    std::wstring folder = LongTempFolder() + L"kyr-remote-" + name + Format(L"-%lu\\", ::GetCurrentProcessId());
    DeleteFolderTree(folder);
    CreateFolderChain(folder);
    return folder;
}

// A missing or unreadable file reads as an empty string, which compares unequal to any expected
// content.
std::string ReadAll(const std::wstring& path) {
    auto bytes = ReadWholeFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Looks for the text both as raw UTF-16 bytes and as UTF-8, so a secret written in either encoding
// is found.
bool ContainsUtf16(const std::string& bytes, const std::wstring& text) {
    std::string needle(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    return bytes.find(needle) != std::string::npos || bytes.find(WideToUtf8(text)) != std::string::npos;
}

// Every file below a folder, for the search for a password.
void ListFiles(const std::wstring& folder, std::vector<std::wstring>& files) {
    // The folder must end with a backslash. Subfolders are walked recursively, skipping the "."
    // and ".." entries.
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((folder + L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ListFiles(folder + name + L"\\", files);
        else files.push_back(folder + name);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
}

// The local folder of the machine played at the moment (started command lines run from there).
std::wstring g_playedRoot;

// A machine played on this one: "\\<name>\..." reaches the folder Root().
class PlayedMachine {
public:
    explicit PlayedMachine(const wchar_t* tag) {
        wchar_t prefix[MAX_PATH] = {};
        if (::GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH) == 0) return;
        std::wstring unix = prefix;
        std::replace(unix.begin(), unix.end(), L'/', L'\\');
        m_name = Format(L"kyrrm%s%lu", tag, ::GetCurrentProcessId());
        m_root = L"Z:" + unix + L"\\dosdevices\\unc\\" + ToLower(m_name) + L"\\";
        DeleteFolderTree(m_root);
        CreateFolderChain(m_root);
        g_playedRoot = m_root;
    }
    // Removes the played machine's whole folder and clears g_playedRoot.
    ~PlayedMachine() {
        if (!m_root.empty()) DeleteFolderTree(m_root);
        g_playedRoot.clear();
    }
    bool Available() const { return !m_root.empty(); }
    const std::wstring& Name() const { return m_name; }
    const std::wstring& Root() const { return m_root; }
    // A share of the played machine is just a folder under its root.
    void AddShare(const std::wstring& share) { CreateFolderChain(m_root + share + L"\\"); }

private:
    std::wstring m_name, m_root;
};

// The program that the run copies as KYR.exe sits next to the test executable.
std::wstring StandInProgram() { return FolderOf(ModuleFilePath()) + L"remote_client_standin.exe"; }

// The products have kinds 2 and 1; only kind 2 reaches the remote command line, as /prods
// "Endpoint Protection" in the successful run shows.
GeneralConfig RemoteCase() {
    GeneralConfig config;
    config.caseid = L"4-1234567";
    config.caseguid = L"{guid}";
    config.email = L"someone@example.com";
    config.CollectForDetectedProducts = 0;
    config.products = {{L"Endpoint Protection", 2}, {L"Web Gateway", 1}};
    config.savewithoutprompt = 1;
    config.uploadwithoutprompt = 2;
    return config;
}

// Writes the stand-in's mode into the folder it will run from.
void SetStandInMode(const std::wstring& folder, const char* mode) {
    CreateFolderChain(folder);
    WriteWholeFile(folder + L"standin-mode.txt", mode, strlen(mode));
}

// Holds what RunRemote hands back: the job's result code, the transport's call record and the
// command line the job built for the remote client.
struct RunOutcome {
    int code = 0;
    std::vector<std::wstring> calls;
    std::wstring commandLine;
};

// Runs the remote launch on the job thread with the stand-in transport.
RunOutcome RunRemote(CRemoteKYR& job, CLocalStandInTransport::Options options, RemoteKyrRequest request,
                     IBkProcessStatusCallback* callback, const std::function<void()>& whileRunning = {}) {
    // Without an explicit root, the transport runs started command lines from the machine being
    // played at the moment.
    if (options.localRoot.empty()) options.localRoot = g_playedRoot;
    auto transport = std::make_unique<CLocalStandInTransport>(std::move(options));
    CLocalStandInTransport* seen = transport.get();
    // The std::function factory must be copyable, so the move-only transport sits behind a
    // shared_ptr that the factory moves out of when called.
    auto handed = std::make_shared<std::unique_ptr<CLocalStandInTransport>>(std::move(transport));
    // The job destroys the transport at the end of its run; keep a record of its calls first.
    std::vector<std::wstring> calls;
    class Recorder : public IRemoteTransport {
    public:
        Recorder(std::unique_ptr<CLocalStandInTransport> inner, std::vector<std::wstring>& calls)
            : m_inner(std::move(inner)), m_calls(calls) {}
        // The calls are copied in the destructor body, which runs before m_inner is destroyed, so
        // the record survives when the job destroys the transport.
        ~Recorder() override { m_calls = m_inner->Calls(); }
        int Connect(const std::wstring& m, const std::wstring& l, const SecretText& p) override { return m_inner->Connect(m, l, p); }
        void Disconnect() override { m_inner->Disconnect(); }
        bool QueryFirstRow(const std::wstring& w, const std::vector<std::wstring>& f, std::vector<std::wstring>& v,
                           bool& found) override {
            return m_inner->QueryFirstRow(w, f, v, found);
        }
        bool CreateProcess(const std::wstring& c) override { return m_inner->CreateProcess(c); }
        bool TerminateProcess(uint32_t id, uint32_t r) override { return m_inner->TerminateProcess(id, r); }
        DWORD ConnectShare(const std::wstring& s, const std::wstring& l, const SecretText& p) override {
            return m_inner->ConnectShare(s, l, p);
        }
        DWORD CreateFolder(const std::wstring& p) override { return m_inner->CreateFolder(p); }
        DWORD DeleteFile(const std::wstring& p) override { return m_inner->DeleteFile(p); }
        DWORD CopyFile(const std::wstring& f, const std::wstring& t) override { return m_inner->CopyFile(f, t); }

    private:
        std::unique_ptr<CLocalStandInTransport> m_inner;
        std::vector<std::wstring>& m_calls;
    };
    (void)seen;
    // calls is read only after the wait below, once the job has destroyed the Recorder and so
    // filled it.
    job.SetTransportFactory([handed, &calls]() -> std::unique_ptr<IRemoteTransport> {
        return std::make_unique<Recorder>(std::move(*handed), calls);
    });
    job.SetTimingsForTesting({200, 100});
    job.SetStatusCallback(callback);
    job.SetRequest(std::move(request));
    EXPECT_TRUE(job.Start());
    // whileRunning runs on this thread between Start and the wait, where a test cancels the job or
    // pumps messages as the wizard's thread would.
    if (whileRunning) whileRunning();
    EXPECT_EQ(::WaitForSingleObject(job.ThreadHandle(), 60000), WAIT_OBJECT_0);
    RunOutcome outcome;
    outcome.code = job.ResultCode();
    outcome.calls = calls;
    outcome.commandLine = job.RemoteCommandLine();
    return outcome;
}

// rfind with a position of 0 matches only at the start, so this is a prefix test.
bool AnyCallStartsWith(const std::vector<std::wstring>& calls, const std::wstring& prefix) {
    return std::any_of(calls.begin(), calls.end(), [&](const std::wstring& call) { return call.rfind(prefix, 0) == 0; });
}

// The password goes in through Take, which empties and wipes the local string.
RemoteKyrRequest Request(const std::wstring& machine, const GeneralConfig* config, const std::wstring& result) {
    RemoteKyrRequest request;
    request.machine = machine;
    request.login = L"admin";
    std::wstring password = L"pw";
    request.password.Take(password);
    request.config = config;
    request.localResultPath = result;
    request.localProgramPath = StandInProgram();
    return request;
}

}  // namespace

// The text is longer than a small-string buffer, so typed owns a heap buffer whose pointer and
// capacity can be inspected after Take; every character up to that capacity must then be zero. A
// move must leave the source empty, and Wipe must leave an empty, zero-terminated text.
TEST(RemoteSecret, ThePasswordLeavesItsSourceWipedAndMovesWithoutCopies) {
    std::wstring typed = L"a password longer than any small-string buffer";
    const wchar_t* buffer = typed.data();
    const size_t capacity = typed.capacity();
    SecretText secret;
    secret.Take(typed);
    EXPECT_TRUE(typed.empty());
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](wchar_t c) { return c == 0; }));
    EXPECT_STREQ(secret.c_str(), L"a password longer than any small-string buffer");
    SecretText moved(std::move(secret));
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(moved.size(), 46u);
    moved.Wipe();
    EXPECT_TRUE(moved.empty());
    EXPECT_STREQ(moved.c_str(), L"");
}

// --- The progress file -------------------------------------------------------------------------

TEST(RemoteProgress, WriterRecordsReachTheReadersCallbackAndNothingNewYieldsNothing) {
    // Writer and reader are two managers over one file; the reader learns of records only by
    // reading that file.
    std::wstring folder = TestFolder(L"progress");
    const std::wstring path = folder + kRemoteProgressFileName;
    CRemoteKYRProgressManager writer(path);
    CRemoteKYRProgressManager reader(path);
    Recording page;

    // A non-ASCII title checks that text survives the record encoding unchanged.
    EXPECT_TRUE(writer.SetTitle(L"Collecting \u00e9v\u00e9nements"));
    EXPECT_TRUE(writer.SetProgressRange(3));
    EXPECT_TRUE(writer.StepProgress());
    EXPECT_TRUE(writer.SetDetailText(L"no record for this"));
    reader.PollProgress(&page);
    EXPECT_EQ(page.titles, std::vector<std::wstring>{L"Collecting \u00e9v\u00e9nements"});
    EXPECT_EQ(page.ranges, std::vector<int>{3});
    EXPECT_EQ(page.steps, 1);
    EXPECT_TRUE(page.details.empty());
    // Status 4 marks a poll that read records without reaching an end. The other tests show 5
    // after a success record, 6 after a failed run and 7 for an unreadable header.
    EXPECT_EQ(reader.ProgressStatus(), 4);

    // The count did not grow: nothing is read and the status stays.
    uint32_t type = 0;
    std::vector<uint8_t> data;
    EXPECT_FALSE(reader.ReadNext(type, data));
    reader.PollProgress(&page);
    EXPECT_EQ(page.steps, 1);
    EXPECT_EQ(reader.ProgressStatus(), 4);

    // Records after a poll are picked up where it stopped; 5 ends the poll.
    writer.StepProgress();
    writer.JobSucceeded();
    writer.SetTitle(L"after the end");
    reader.PollProgress(&page);
    EXPECT_EQ(page.steps, 2);
    EXPECT_EQ(reader.ProgressStatus(), 5);
    EXPECT_EQ(page.titles.size(), 1u);

    // The file is hidden and its record table is whole.
    EXPECT_TRUE(::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    auto bytes = ReadWholeFile(path);
    ASSERT_TRUE(bytes);
    std::vector<core::ProgressRecord> records;
    std::string error;
    ASSERT_TRUE(core::ParseProgressTable(bytes->data(), bytes->size(), records, error)) << error;
    // Six records: title, range, two steps, success and the late title; SetDetailText wrote none.
    EXPECT_EQ(records.size(), 6u);
    DeleteFolderTree(folder);
}

// A count of 3 over one real record means the reader delivers that record, then fails on the next
// header with status 7.
TEST(RemoteProgress, AnUnreadableHeaderEndsThePollWithStatusSeven) {
    std::wstring folder = TestFolder(L"badheader");
    const std::wstring path = folder + kRemoteProgressFileName;
    {
        CRemoteKYRProgressManager writer(path);
        writer.SetTitle(L"one");
    }
    // A count of 3 for one record: the second header is missing.
    auto bytes = *ReadWholeFile(path);
    // The count is the file's first little-endian 32-bit word.
    core::WriteLe32(bytes.data(), 3);
    WriteWholeFile(path, bytes);
    CRemoteKYRProgressManager reader(path);
    Recording page;
    reader.PollProgress(&page);
    EXPECT_EQ(page.titles, std::vector<std::wstring>{L"one"});
    EXPECT_EQ(reader.ProgressStatus(), 7);

    // A header announcing more data than a record can hold is unreadable too.
    bytes = *ReadWholeFile(path);
    // The word at offset 8 gets an oversized data length and the count goes back to 1, so the
    // first header is the bad one. A fresh manager starts reading from the first record.
    core::WriteLe32(bytes.data() + 8, 0x7FFFFFFF);
    core::WriteLe32(bytes.data(), 1);
    WriteWholeFile(path, bytes);
    CRemoteKYRProgressManager second(path);
    second.PollProgress(&page);
    EXPECT_EQ(second.ProgressStatus(), 7);

    // A file that is not there, or holds only the count, gives nothing.
    CRemoteKYRProgressManager missing(folder + L"none.txt");
    uint32_t type = 0;
    std::vector<uint8_t> data;
    EXPECT_FALSE(missing.ReadNext(type, data));
    DeleteFolderTree(folder);
}

// Four threads each write 40 records, alternating titles and steps, 160 in all. The reader polls
// 50 times meanwhile and once more after the joins. No poll may hit status 7, and titles plus
// steps must add up to 160, so no record is lost or read twice.
TEST(RemoteProgress, ConcurrentWritersLeaveOneWholeTable) {
    std::wstring folder = TestFolder(L"writers");
    const std::wstring path = folder + kRemoteProgressFileName;
    CRemoteKYRProgressManager writer(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&writer, t] {
            for (int i = 0; i < 40; ++i) {
                if (i % 2) writer.StepProgress();
                else writer.SetTitle(Format(L"thread %d record %d", t, i));
            }
        });
    }
    // A reader polling meanwhile never sees a record the count announces but the file lacks.
    CRemoteKYRProgressManager reader(path);
    Recording page;
    for (int polls = 0; polls < 50; ++polls) reader.PollProgress(&page);
    for (auto& thread : threads) thread.join();
    reader.PollProgress(&page);
    EXPECT_NE(reader.ProgressStatus(), 7);
    EXPECT_EQ(page.titles.size() + page.steps, 160u);

    auto bytes = ReadWholeFile(path);
    ASSERT_TRUE(bytes);
    std::vector<core::ProgressRecord> records;
    std::string error;
    ASSERT_TRUE(core::ParseProgressTable(bytes->data(), bytes->size(), records, error)) << error;
    EXPECT_EQ(records.size(), 160u);
    DeleteFolderTree(folder);
}

// --- Pieces of the launch ------------------------------------------------------------------------

TEST(RemoteLaunch, ArgumentsOfTheRemoteInstanceReadBackByTheClientsCommandLine) {
    // Accepts every service request ID, so the short case number cannot change the launch mode
    // being checked.
    const ServiceRequestChecker acceptEvery = [](const std::wstring&) {
        ServiceRequestVerdict verdict;
        verdict.accepted = true;
        return verdict;
    };
    struct Case {
        const char* what;
        std::function<void(GeneralConfig&)> change;
        const wchar_t* expected;
        std::vector<std::wstring> products;
        bool detected;
        const wchar_t* sr;
        int sanitize;
        int csanitizeOption;
        const wchar_t* csanitizeText;
    };
    const Case cases[] = {
        {"detected, products of kinds 0 and 2, case, no masking",
         [](GeneralConfig& c) {
             c.CollectForDetectedProducts = 1;
             c.products = {{L"A", 0}, {L"B", 1}, {L"C d", 2}};
         },
         L"/detected /prods \"A\" \"C d\"  /sr \"4-1\" /type 1 /silent /save \"\\\\h\\ADMIN$\\VM_4-1.tgz\"",
         {L"A", L"C d"}, true, L"4-1", 0, 0, L""},
        {"no product chosen, masking with two rules",
         [](GeneralConfig& c) {
             c.sanitize = 1;
             c.customsanitization = {{1, L"se\"cret\\"}, {2, L"x+"}};
         },
         L" /sr \"4-1\" /type 1 /silent /sanitize /csanitize 1 \"se\\\"cret\\\\\" /csanitize 2 \"x+\" /save "
         L"\"\\\\h\\ADMIN$\\VM_4-1.tgz\"",
         {}, false, L"4-1", 1, 1, L"se\"cret\\"},
        {"a product and a rule that begin with \"/\" stay values, not options",
         [](GeneralConfig& c) {
             c.products = {{L"/upload", 0}};
             c.customsanitization = {{2, L"/home/\\w+"}};
         },
         L" /prods \" /upload\"  /sr \"4-1\" /type 1 /silent /csanitize 2 \" /home/\\w+\" /save "
         L"\"\\\\h\\ADMIN$\\VM_4-1.tgz\"",
         {L"/upload"}, false, L"4-1", 0, 2, L"/home/\\w+"},
        {"no case: no /sr", [](GeneralConfig& c) { c.caseid.clear(); },
         L" /type 1 /silent /save \"\\\\h\\ADMIN$\\VM_4-1.tgz\"", {}, false, L"", 0, 0, L""},
    };
    for (const auto& c : cases) {
        GeneralConfig config;
        config.CollectForDetectedProducts = 0;
        config.caseid = L"4-1";
        c.change(config);
        // The share folder ends with a backslash, so the save path is the folder with the file
        // name appended.
        const std::wstring args = BuildRemoteArguments(config, L"\\\\h\\ADMIN$\\", L"VM_4-1.tgz");
        EXPECT_EQ(args, c.expected) << c.what;

        // The started client reads them as a silent collection for a remote controller.
        LaunchSettings settings = ParseLaunchSettings(L"\"\\\\h\\ADMIN$\\KYR.exe\" " + args);
        CheckServiceRequest(settings, acceptEvery);
        EXPECT_EQ(settings.launchMode, kModeCollect) << c.what << " message " << settings.messageCode;
        EXPECT_EQ(settings.collectionType, 1) << c.what;
        EXPECT_TRUE(settings.silent) << c.what;
        EXPECT_EQ(settings.detected, c.detected) << c.what;
        EXPECT_EQ(settings.products, c.products) << c.what;
        EXPECT_EQ(settings.serviceRequest, c.sr) << c.what;
        EXPECT_EQ(settings.sanitize, c.sanitize) << c.what;
        EXPECT_EQ(settings.customSanitizationOption, c.csanitizeOption) << c.what;
        EXPECT_EQ(settings.customSanitizationText, c.csanitizeText) << c.what;
        EXPECT_EQ(settings.savePath, L"\\\\h\\ADMIN$\\VM_4-1.tgz") << c.what;
    }
}

TEST(RemoteLaunch, LocalTargetsAndTempShares) {
    const std::vector<std::wstring> addresses = {L"10.0.0.5", L"192.168.1.7"};
    struct Case {
        const wchar_t* target;
        bool local;
    } cases[] = {{L"127.0.0.1", true}, {L"vm", true},          {L"VM", true},        {L"10.0.0.5", true},
                 {L"10.0.0.6", false}, {L"host01", false},     {L"127.0.0.2", false}, {L"vm.example", false}};
    for (const auto& c : cases) EXPECT_EQ(IsLocalTarget(c.target, L"VM", addresses), c.local) << c.target;

    // This machine by its loopback address and by its own name.
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD chars = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(::GetComputerNameW(name, &chars));
    EXPECT_TRUE(IsLocalMachine(L"127.0.0.1"));
    EXPECT_TRUE(IsLocalMachine(ToLower(name)));
    EXPECT_FALSE(IsLocalMachine(L"some-other-host"));

    // A drive path maps to the drive's administrative share on the target. C:\Windows\Temp gives
    // the share \\host01\C$ and the folder \\host01\C$\Windows\Temp\, with a backslash added. A
    // UNC path has no drive letter and is refused.
    std::wstring folder, share;
    ASSERT_TRUE(TempDirectoryOnShare(L"host01", L"C:\\Windows\\Temp", folder, share));
    EXPECT_EQ(folder, L"\\\\host01\\C$\\Windows\\Temp\\");
    EXPECT_EQ(share, L"\\\\host01\\C$");
    ASSERT_TRUE(TempDirectoryOnShare(L"host01", L"D:\\T\\", folder, share));
    EXPECT_EQ(folder, L"\\\\host01\\D$\\T\\");
    EXPECT_FALSE(TempDirectoryOnShare(L"host01", L"\\\\x\\y", folder, share));

    // Only version 6.0 needs the remote machine's clock, not 6.1 or 5.1.
    EXPECT_TRUE(NeedsRemoteClock(6, 0));
    EXPECT_FALSE(NeedsRemoteClock(6, 1));
    EXPECT_FALSE(NeedsRemoteClock(5, 1));
}

// --- The whole run against a played machine ------------------------------------------------------

class RemoteRun : public ::testing::Test {
protected:
    // The job kind is reset so the hand-over checks see only this test's change.
    void SetUp() override {
        m_local = TestFolder(L"local");
        SharedProperty(kPropJobKind).number = 0;
    }
    void TearDown() override { DeleteFolderTree(m_local); }
    std::wstring m_local;
};

TEST_F(RemoteRun, CopiesStartsFollowsAndBringsTheArchiveBackWithoutThePasswordAnywhere) {
    PlayedMachine machine(L"ok");
    if (!machine.Available()) GTEST_SKIP() << "needs a Wine prefix to play the remote machine";
    machine.AddShare(L"ADMIN$");
    SetStandInMode(machine.Root() + L"ADMIN$\\", "succeed");
    GeneralConfig config = RemoteCase();
    config.uploadwithoutprompt = 1;  // the hand-over prepares the upload
    const std::wstring secret = L"Pa55-w0rd-\u00e9-7f3a";

    // The remote page's inputs, through the shared properties.
    SharedProperty(kPropRemoteMachine).text = machine.Name();
    SharedProperty(kPropRemoteLogin).text = L"CORP\\admin";
    SharedProperty(kPropRemotePassword).text = secret;
    SharedProperty(kPropConfig).object = &config;
    RemoteKyrRequest request = TakeRemoteKyrRequestFromSharedProperties();
    EXPECT_TRUE(SharedProperty(kPropRemotePassword).text.empty());
    request.localResultPath = m_local + L"back.tgz";
    request.localProgramPath = StandInProgram();

    // The transport refuses a connection whose login or password differs, so a successful run
    // shows that the exact secret arrived.
    CLocalStandInTransport::Options options;
    options.checkCredentials = true;
    options.expectedLogin = L"CORP\\admin";
    options.expectedPassword = secret;
    CRemoteKYR job;
    Recording page;
    RunOutcome run = RunRemote(job, options, std::move(request), &page);
    ASSERT_EQ(run.code, kRemoteSucceeded);

    // The program was copied as KYR.exe and started from there with the designed arguments.
    const std::wstring folder = L"\\\\" + machine.Name() + L"\\ADMIN$\\";
    EXPECT_TRUE(FileExists(machine.Root() + L"ADMIN$\\KYR.exe"));
    // Of RemoteCase's products only Endpoint Protection, kind 2, is listed, the case id becomes
    // /sr, and the archive is saved in the share folder under back.tgz, the name in
    // localResultPath. The two spaces after the program path come from arguments that begin with a
    // space.
    EXPECT_EQ(run.commandLine, L"\"" + folder + L"KYR.exe\"  /prods \"Endpoint Protection\"  /sr \"4-1234567\" /type 1 /silent "
                                                L"/save \"" + folder + L"back.tgz\"");
    // The started program records its arguments in KYR.exe.args beside itself, and a fragment is
    // looked for in either encoding.
    std::string args = ReadAll(machine.Root() + L"ADMIN$\\KYR.exe.args");
    EXPECT_TRUE(ContainsUtf16(args, L"/type 1 /silent"));

    // What the page was told came from the stand-in's records; the archive came back.
    EXPECT_EQ(page.titles, std::vector<std::wstring>{L"Remote title"});
    EXPECT_EQ(page.ranges, std::vector<int>{2});
    EXPECT_EQ(page.steps, 2);
    EXPECT_EQ(page.succeeded, 1);
    EXPECT_EQ(job.ProgressStatus(), 5);
    // The archive written on the remote side is copied back to localResultPath.
    EXPECT_EQ(ReadAll(m_local + L"back.tgz"), "stand-in archive");

    // Hand-over with uploadwithoutprompt 1 and KYRExeType 0: the upload job on page 5.
    EXPECT_EQ(job.PageAfterCompletion(), 5);
    EXPECT_EQ(SharedProperty(kPropJobKind).number, kJobUploadResult);
    EXPECT_EQ(SharedProperty(kPropUploadPath).text, m_local + L"back.tgz");
    EXPECT_EQ(SharedProperty(kPropCaseId).text, L"4-1234567");

    // The password never reached the log, a file on either side or the command line.
    EXPECT_FALSE(ContainsUtf16(ReadAll(GetLogFilePath()), secret));
    EXPECT_EQ(run.commandLine.find(secret), std::wstring::npos);
    std::vector<std::wstring> files;
    ListFiles(machine.Root(), files);
    ListFiles(m_local, files);
    // At least four files must be found, so an empty listing cannot pass the loop trivially.
    EXPECT_GE(files.size(), 4u);
    for (const auto& file : files) EXPECT_FALSE(ContainsUtf16(ReadAll(file), secret)) << WideToUtf8(file);
    // config lives on this test's stack, so the shared pointer to it is cleared before it goes.
    SharedProperty(kPropConfig).object = nullptr;
}

// Each case ends the run early with its own result code and progress status. Every case must
// report one failure to the page, bring no archive back and leave the wizard on page 0.
TEST_F(RemoteRun, EdgesEndWithTheirCodes) {
    PlayedMachine machine(L"edge");
    if (!machine.Available()) GTEST_SKIP() << "needs a Wine prefix to play the remote machine";
    GeneralConfig config = RemoteCase();
    struct Case {
        const char* what;
        std::wstring target;
        const char* mode;  // the stand-in's behaviour; nullptr: no ADMIN$
        std::function<void(CLocalStandInTransport::Options&)> options;
        int code;
        int status;
    };
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD chars = MAX_COMPUTERNAME_LENGTH + 1;
    ::GetComputerNameW(computer, &chars);
    // Statuses follow the records read: 6 when the remote run reports failure, 7 for an unreadable
    // header, and 0 when the client exits without writing any records or the run fails before the
    // client starts.
    const Case cases[] = {
        {"loopback address", L"127.0.0.1", "succeed", {}, kRemoteIsLocal, 0},
        {"this machine's own name", ToLower(computer), "succeed", {}, kRemoteIsLocal, 0},
        {"the remote run fails", machine.Name(), "fail", {}, kRemoteRunFailed, 6},
        {"the remote client ends without a record", machine.Name(), "exit", {}, kRemoteRunFailed, 0},
        {"an unreadable record header", machine.Name(), "badheader", {}, kRemoteProgressUnreadable, 7},
        {"access denied", machine.Name(), "succeed",
         [](CLocalStandInTransport::Options& o) {
             o.checkCredentials = true;
             o.expectedPassword = L"another";
         },
         kRemoteAccessDenied, 0},
        {"the process cannot be started", machine.Name(), "succeed",
         [](CLocalStandInTransport::Options& o) { o.failCreateProcess = true; }, kRemoteStartFailed, 0},
        {"the process query fails", machine.Name(), "succeed",
         [](CLocalStandInTransport::Options& o) { o.failQueryContaining = L"Win32_Process"; }, kRemoteProcessQueryFailed, 0},
        {"no ADMIN$ and no temp directory", machine.Name(), nullptr,
         [](CLocalStandInTransport::Options& o) { o.failQueryContaining = L"BootConfiguration"; }, kRemoteTempQueryFailed, 0},
        {"no ADMIN$ and no drive share", machine.Name(), nullptr,
         [](CLocalStandInTransport::Options& o) { o.tempDirectory = L"Q:\\Temp"; }, kRemoteShareFailed, 0},
    };
    for (const auto& c : cases) {
        // The played machine is rebuilt for each case, so cases with a null mode really have no
        // ADMIN$ share.
        DeleteFolderTree(machine.Root());
        CreateFolderChain(machine.Root());
        if (c.mode) {
            machine.AddShare(L"ADMIN$");
            SetStandInMode(machine.Root() + L"ADMIN$\\", c.mode);
        }
        CLocalStandInTransport::Options options;
        if (c.options) c.options(options);
        CRemoteKYR job;
        Recording page;
        RunOutcome run = RunRemote(job, options, Request(c.target, &config, m_local + L"back.tgz"), &page);
        EXPECT_EQ(run.code, c.code) << c.what;
        EXPECT_EQ(job.ProgressStatus(), c.status) << c.what;
        EXPECT_EQ(page.failed, 1) << c.what;
        EXPECT_EQ(page.succeeded, 0) << c.what;
        EXPECT_FALSE(FileExists(m_local + L"back.tgz")) << c.what;
        EXPECT_EQ(job.PageAfterCompletion(), 0) << c.what;
        // A local target must be refused before any transport call is made.
        if (c.code == kRemoteIsLocal) {
            EXPECT_TRUE(run.calls.empty()) << c.what;
        }
    }
}

// A KYR.exe running on this machine shows up in the played machine's process query, since both are
// the same system. The run must then stop with code 13 before any share is connected or any file
// is copied.
TEST_F(RemoteRun, KyrAlreadyRunningThereGetsCode13WithNothingCopied) {
    PlayedMachine machine(L"busy");
    if (!machine.Available()) GTEST_SKIP() << "needs a Wine prefix to play the remote machine";
    machine.AddShare(L"ADMIN$");
    // A KYR.exe running "there" (this machine plays it): the stand-in, hanging.
    const std::wstring busyFolder = m_local + L"busy\\";
    // The busy program runs from its own folder, so its mode file sits beside it.
    SetStandInMode(busyFolder, "hang");
    ASSERT_TRUE(::CopyFileW(StandInProgram().c_str(), (busyFolder + L"KYR.exe").c_str(), FALSE));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::wstring line = L"\"" + busyFolder + L"KYR.exe\"";
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    UniqueHandle process(info.hProcess), thread(info.hThread);

    GeneralConfig config = RemoteCase();
    CRemoteKYR job;
    Recording page;
    // The busy process is ended right after the run, whatever the result, so no hanging KYR.exe
    // outlives the test.
    RunOutcome run = RunRemote(job, {}, Request(machine.Name(), &config, m_local + L"back.tgz"), &page);
    ::TerminateProcess(process.get(), 0);
    ::WaitForSingleObject(process.get(), 5000);
    EXPECT_EQ(run.code, kRemoteAlreadyRunning);
    EXPECT_FALSE(AnyCallStartsWith(run.calls, L"Copy"));
    EXPECT_FALSE(AnyCallStartsWith(run.calls, L"Share"));
    EXPECT_FALSE(FileExists(machine.Root() + L"ADMIN$\\KYR.exe"));
    // The page's only title is resource string 324.
    EXPECT_EQ(page.titles, std::vector<std::wstring>{GetResourceString(324)});
}

// With no ADMIN$, the job queries the boot configuration's temp directory, connects that drive's
// share and copies the program into that folder.
TEST_F(RemoteRun, WithoutAdminShareTheTempDirectoryServesThroughItsDriveShare) {
    PlayedMachine machine(L"temp");
    if (!machine.Available()) GTEST_SKIP() << "needs a Wine prefix to play the remote machine";
    machine.AddShare(L"C$");  // no ADMIN$
    // The mode file goes into the temp folder on C$, where the program will run.
    SetStandInMode(machine.Root() + L"C$\\Windows\\Temp\\", "succeed");
    CLocalStandInTransport::Options options;
    options.tempDirectory = L"C:\\Windows\\Temp";
    GeneralConfig config = RemoteCase();
    CRemoteKYR job;
    Recording page;
    RunOutcome run = RunRemote(job, options, Request(machine.Name(), &config, m_local + L"back.tgz"), &page);
    ASSERT_EQ(run.code, kRemoteSucceeded);
    const std::wstring folder = L"\\\\" + machine.Name() + L"\\C$\\Windows\\Temp\\";
    // The calls are checked by prefix, not by order. The space after C$ keeps the share match from
    // also accepting a longer path.
    EXPECT_TRUE(AnyCallStartsWith(run.calls, L"Share \\\\" + machine.Name() + L"\\ADMIN$"));
    EXPECT_TRUE(AnyCallStartsWith(run.calls, L"Query Select TempDirectory from Win32_BootConfiguration"));
    EXPECT_TRUE(AnyCallStartsWith(run.calls, L"Share \\\\" + machine.Name() + L"\\C$ "));
    EXPECT_TRUE(AnyCallStartsWith(run.calls, L"Folder \\\\" + machine.Name() + L"\\C$\\Windows\\Temp"));
    EXPECT_TRUE(FileExists(machine.Root() + L"C$\\Windows\\Temp\\KYR.exe"));
    // The command line must begin with the quoted program path in the temp folder.
    EXPECT_EQ(run.commandLine.rfind(L"\"" + folder + L"KYR.exe\" ", 0), 0u) << WideToUtf8(run.commandLine);
    EXPECT_EQ(ReadAll(m_local + L"back.tgz"), "stand-in archive");
    // savewithoutprompt 1, uploadwithoutprompt 2: no question, the wizard stays.
    EXPECT_EQ(job.PageAfterCompletion(), 0);
}

// The client hangs until stopped, so the job must terminate it through the transport and end with
// kRemoteRunFailed.
TEST_F(RemoteRun, CancelTerminatesTheRemoteClient) {
    PlayedMachine machine(L"cancel");
    if (!machine.Available()) GTEST_SKIP() << "needs a Wine prefix to play the remote machine";
    machine.AddShare(L"ADMIN$");
    SetStandInMode(machine.Root() + L"ADMIN$\\", "hang");
    GeneralConfig config = RemoteCase();
    CRemoteKYR job;
    Recording page;
    RunOutcome run = RunRemote(job, {}, Request(machine.Name(), &config, m_local + L"back.tgz"), &page, [&] {
        // Cancel once the remote client has reported.
        for (int i = 0; i < 300 && page.titles.empty(); ++i) ::Sleep(50);
        // The stop follows a wait of up to 300 times 50 ms, 15 seconds, for the first title.
        job.RequestStop();
    });
    EXPECT_EQ(page.titles.front(), L"Remote title");
    EXPECT_EQ(run.code, kRemoteRunFailed);
    EXPECT_TRUE(AnyCallStartsWith(run.calls, L"Terminate "));
    // The remote KYR.exe is gone.
    std::vector<std::wstring> values;
    bool found = true;
    // A transport with default options probes the played processes afterwards; no KYR.exe may be
    // left.
    CLocalStandInTransport probe({});
    ASSERT_TRUE(probe.QueryFirstRow(L"Select * From Win32_Process WHERE Name='KYR.exe'", {L"ProcessId"}, values, found));
    EXPECT_FALSE(found);
}

// SetClockRuleForTesting fixes the version the clock rule is judged by, and records clock settings
// instead of changing this machine's clock. Version 6.0 must cause one time query and one setting;
// 6.1 causes neither.
TEST_F(RemoteRun, OnWindowsVistaTheClockFollowsTheRemoteMachine) {
    PlayedMachine machine(L"clock");
    if (!machine.Available()) GTEST_SKIP() << "needs a Wine prefix to play the remote machine";
    machine.AddShare(L"ADMIN$");
    SetStandInMode(machine.Root() + L"ADMIN$\\", "succeed");
    GeneralConfig config = RemoteCase();
    for (DWORD minor : {0u, 1u}) {
        CRemoteKYR job;
        std::vector<SYSTEMTIME> set;
        job.SetClockRuleForTesting(6, minor, [&set](const SYSTEMTIME& time) {
            set.push_back(time);
            return true;
        });
        Recording page;
        RunOutcome run = RunRemote(job, {}, Request(machine.Name(), &config, m_local + L"back.tgz"), &page);
        EXPECT_EQ(run.code, kRemoteSucceeded);
        EXPECT_EQ(AnyCallStartsWith(run.calls, L"Query Select * From Win32_CurrentTime"), minor == 0);
        ASSERT_EQ(set.size(), minor == 0 ? 1u : 0u);
        if (minor == 0) {
            SYSTEMTIME now{};
            ::GetLocalTime(&now);
            // The time set is the played machine's, which is this machine's own clock, so its year
            // must match the local one.
            EXPECT_EQ(set[0].wYear, now.wYear);
            EXPECT_GE(set[0].wMonth, 1);
        }
    }
    // A time query that fails ends the run with code 7 before anything is copied.
    CRemoteKYR job;
    // With the rule forcing the time query, a failing Win32_CurrentTime query must end the run
    // before anything is copied.
    job.SetClockRuleForTesting(6, 0, [](const SYSTEMTIME&) { return true; });
    CLocalStandInTransport::Options options;
    options.failQueryContaining = L"Win32_CurrentTime";
    Recording page;
    RunOutcome run = RunRemote(job, options, Request(machine.Name(), &config, m_local + L"back.tgz"), &page);
    EXPECT_EQ(run.code, kRemoteTimeQueryFailed);
    EXPECT_FALSE(AnyCallStartsWith(run.calls, L"Copy"));
}

// --- The hand-over to the wizard ----------------------------------------------------------------

namespace {

// Records each question as its text, "|" and the style number, and each save-as request as "save "
// plus the proposed name. It answers with the set answer and save path.
class ScriptedPrompt : public IUserPrompt {
public:
    int answer = IDNO;
    std::wstring savePath;
    std::vector<std::wstring> asked;
    int ShowMessage(const std::wstring& text, UINT style, HWND) override {
        asked.push_back(text + Format(L"|%u", style));
        return answer;
    }
    std::wstring AskSaveAsPath(const std::wstring& name, HWND) override {
        asked.push_back(L"save " + name);
        return savePath;
    }
};

}  // namespace

namespace {

// A waiting side like the wizard's progress page: reports reach a window of the waiting thread by
// synchronous messages, and the archive of a finished remote run is handed over there.
class WindowedPage : public Recording {
public:
    // Builds a message-only window on the constructing thread, so messages sent to it are handled
    // there. The object pointer goes into the window's user data for Proc.
    WindowedPage() {
        WNDCLASSW type{};
        type.lpfnWndProc = &WindowedPage::Proc;
        type.hInstance = ::GetModuleHandleW(nullptr);
        type.lpszClassName = L"KyrRemoteWaitingSide";
        ::RegisterClassW(&type);
        m_window = ::CreateWindowW(L"KyrRemoteWaitingSide", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        ::SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~WindowedPage() override { ::DestroyWindow(m_window); }
    // SendMessageW blocks the job thread until the waiting thread has handled the message, so the
    // record behind lParam stays valid while it is handled.
    void RunOnWaitingThread(WPARAM first, LPARAM second) override {
        ::SendMessageW(m_window, WM_APP + 90, first, second);
    }
    // Noting success in order shows whether the hand-over finished before the job reported its
    // end.
    void JobSucceeded() override {
        Recording::JobSucceeded();
        order.push_back(L"succeeded");
    }
    std::vector<std::wstring> order;

private:
    // Handles only the hand-over message for a remote collection with a record attached;
    // everything else goes to DefWindowProcW.
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<WindowedPage*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_APP + 90 && self && wParam == static_cast<WPARAM>(kJobRemoteCollection) && lParam) {
            auto& record = *reinterpret_cast<RemoteArchiveRecord*>(lParam);
            self->order.push_back(L"hand-over of " + FileNameOf(record.archivePath));
            HandOverRemoteArchive(record, window);
            return 0;
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    HWND m_window = nullptr;
};

// Notes the thread of every question, answering message questions Yes and save-as requests with an
// empty path.
class ThreadNotingPrompt : public IUserPrompt {
public:
    std::vector<DWORD> threads;
    int ShowMessage(const std::wstring&, UINT, HWND) override {
        threads.push_back(::GetCurrentThreadId());
        return IDYES;
    }
    std::wstring AskSaveAsPath(const std::wstring&, HWND) override {
        threads.push_back(::GetCurrentThreadId());
        return {};
    }
};

}  // namespace

// Both questions must be answered on the test thread that owns the window, not on the job thread.
TEST_F(RemoteRun, TheArchiveIsHandedOverOnTheWaitingThreadWhileTheJobWaits) {
    PlayedMachine machine(L"wait");
    if (!machine.Available()) GTEST_SKIP() << "needs a Wine prefix to play the remote machine";
    machine.AddShare(L"ADMIN$");
    SetStandInMode(machine.Root() + L"ADMIN$\\", "succeed");
    GeneralConfig config = RemoteCase();
    config.savewithoutprompt = 0;   // the save-as offer
    config.uploadwithoutprompt = 0; // and question 258, answered Yes
    ThreadNotingPrompt prompt;
    SetUserPrompt(&prompt);
    CRemoteKYR job;
    WindowedPage page;
    RunOutcome run = RunRemote(job, {}, Request(machine.Name(), &config, m_local + L"back.tgz"), &page, [&] {
        // This thread waits as the wizard's does: pumping its messages until the job has ended.
        for (;;) {
            // Wakes when the job thread ends, which ends the loop, or when input or a sent message
            // arrives under QS_ALLINPUT. PeekMessageW then runs the sent hand-over message on this
            // thread. A 60-second silence also ends the loop.
            DWORD woke = ::MsgWaitForMultipleObjects(1, std::array<HANDLE, 1>{job.ThreadHandle()}.data(), FALSE, 60000,
                                                     QS_ALLINPUT);
            if (woke != WAIT_OBJECT_0 + 1) break;
            MSG message;
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
        }
    });
    SetUserPrompt(nullptr);
    ASSERT_EQ(run.code, kRemoteSucceeded);
    // Both questions were asked on this thread, before the job reported its end.
    EXPECT_EQ(prompt.threads, (std::vector<DWORD>{::GetCurrentThreadId(), ::GetCurrentThreadId()}));
    EXPECT_EQ(page.order, (std::vector<std::wstring>{L"hand-over of back.tgz", L"succeeded"}));
    EXPECT_EQ(job.PageAfterCompletion(), 5);
    EXPECT_EQ(SharedProperty(kPropJobKind).number, kJobUploadResult);
    EXPECT_EQ(SharedProperty(kPropUploadPath).text, m_local + L"back.tgz");
}

// Each row gives the save and upload settings, the executable type and the answer to question 258.
// It then gives the expected page, whether an upload is prepared, the questions asked in order,
// and whether the archive moves to the chosen save place.
TEST(RemoteHandOverTest, FollowsSaveAndUploadChoices) {
    TheResources().LoadFromText(
        L"<application><resources><res loc=\"x\" code=\"258\"><![CDATA[Upload now?]]></res></resources></application>");
    struct Case {
        int save, upload, exeType, answer;
        bool chooseSavePlace;
        int page;
        bool upload_prepared;
        std::vector<std::wstring> asked;
        bool moved;
    };
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD chars = MAX_COMPUTERNAME_LENGTH + 1;
    ::GetComputerNameW(computer, &chars);
    const std::wstring defaultName = std::wstring(computer) + L"_4-1234567.tgz";
    const std::wstring ask = Format(L"Upload now?|%u", MB_YESNO | MB_ICONINFORMATION);
    // Save 0 with upload 2 asks only for a save place, offered as <computer>_4-1234567.tgz, and
    // moves the archive there. Upload 1 prepares the upload silently, on page 5, or page 7 for
    // executable type 1. Upload 0 asks question 258: Yes prepares the upload on page 5, and No
    // leaves page 2, or 6 for type 2. Save 1 asks about the upload first, while save 0 asks for
    // the save place first.
    const Case cases[] = {
        {1, 2, 0, IDNO, false, 0, false, {}, false},
        {0, 2, 0, IDNO, true, 0, false, {L"save " + defaultName}, true},
        {1, 1, 0, IDNO, false, 5, true, {}, false},
        {1, 1, 1, IDNO, false, 7, true, {}, false},
        {2, 0, 0, IDYES, false, 5, true, {ask}, false},
        {2, 0, 0, IDNO, false, 2, false, {ask}, false},
        {2, 0, 2, IDNO, false, 6, false, {ask}, false},
        {1, 0, 0, IDNO, false, 2, false, {ask, L"save " + defaultName}, false},
        {0, 0, 1, IDYES, false, 7, true, {L"save " + defaultName, ask}, false},
    };
    std::wstring folder = TestFolder(L"handover");
    for (const auto& c : cases) {
        // The archive is written again for each case, since a case that moves it leaves none
        // behind.
        const std::wstring archive = folder + L"VM_4-1234567.tgz";
        WriteWholeFile(archive, "tgz", 3);
        const std::wstring chosen = folder + L"chosen.tgz";
        ::DeleteFileW(chosen.c_str());
        ScriptedPrompt prompt;
        prompt.answer = c.answer;
        if (c.chooseSavePlace) prompt.savePath = chosen;
        SetUserPrompt(&prompt);
        GeneralConfig config = RemoteCase();
        config.savewithoutprompt = c.save;
        config.uploadwithoutprompt = c.upload;
        config.KYRExeType = c.exeType;
        // The job kind starts at 1, so a case without an upload can be seen to leave it alone.
        SharedProperty(kPropJobKind).number = 1;
        SharedProperty(kPropUploadPath).text.clear();
        SharedProperty(kPropCaseId).text.clear();
        RemoteHandOver handOver = HandOverRemoteArchive(archive, config, nullptr);
        SetUserPrompt(nullptr);
        const std::string what = WideToUtf8(Format(L"S=%d U=%d type=%d answer=%d", c.save, c.upload, c.exeType, c.answer));
        EXPECT_EQ(handOver.page, c.page) << what;
        EXPECT_EQ(handOver.uploadPrepared, c.upload_prepared) << what;
        EXPECT_EQ(prompt.asked, c.asked) << what;
        EXPECT_EQ(handOver.archivePath, c.moved ? chosen : archive) << what;
        EXPECT_EQ(FileExists(archive), !c.moved) << what;
        // A prepared upload points at the archive's final place and offers saving on upload
        // failure only when save is 1. It carries no case id for executable type 1.
        if (c.upload_prepared) {
            EXPECT_EQ(SharedProperty(kPropJobKind).number, kJobUploadResult) << what;
            EXPECT_EQ(SharedProperty(kPropUploadPath).text, handOver.archivePath) << what;
            EXPECT_EQ(SharedProperty(kPropUploadKind).number, 1) << what;
            EXPECT_EQ(SharedProperty(kPropOfferSaveOnUploadFailure).number, c.save == 1 ? 1 : 0) << what;
            EXPECT_EQ(SharedProperty(kPropCaseId).text, c.exeType == 1 ? L"" : L"4-1234567") << what;
        } else {
            EXPECT_EQ(SharedProperty(kPropJobKind).number, 1) << what;
        }
    }
    DeleteFolderTree(folder);
}

// --- The real WMI code against this machine's own namespace --------------------------------------

TEST(WmiTransport, LocalNamespaceAnswersTheDesignedCalls) {
    // The WMI transport works against this machine's own namespace, connected with no machine,
    // login or password.
    CWmiRemoteTransport wmi;
    wmi.UseLocalNamespaceForTesting(true);
    SecretText none;
    ASSERT_EQ(wmi.Connect(L"", L"", none), 0);

    // The process query finds this test program by name.
    std::vector<std::wstring> values;
    bool found = false;
    const std::wstring self = FileNameOf(ModuleFilePath());
    ASSERT_TRUE(wmi.QueryFirstRow(Format(L"Select * From Win32_Process WHERE Name='%s'", self.c_str()), {L"ProcessId"},
                                  values, found));
    ASSERT_TRUE(found);
    // ProcessId comes back as decimal text.
    EXPECT_EQ(values, std::vector<std::wstring>{Format(L"%lu", ::GetCurrentProcessId())});
    ASSERT_TRUE(wmi.QueryFirstRow(L"Select * From Win32_Process WHERE Name='no-such-program.exe'", {L"ProcessId"},
                                  values, found));
    EXPECT_FALSE(found);

    // Win32_Process.Create starts the stand-in; Terminate ends it.
    std::wstring folder = TestFolder(L"wmi");
    SetStandInMode(folder, "hang");
    const std::wstring program = folder + L"kyrwmiprobe.exe";
    ASSERT_TRUE(::CopyFileW(StandInProgram().c_str(), program.c_str(), FALSE));
    // Win32_Process.Create starts the copy under its own name, so the name query can find it; its
    // id is polled up to 100 times at 100 ms.
    ASSERT_TRUE(wmi.CreateProcess(L"\"" + program + L"\" /type 1"));
    uint32_t id = 0;
    for (int i = 0; i < 100 && id == 0; ++i) {
        ASSERT_TRUE(wmi.QueryFirstRow(L"Select * From Win32_Process WHERE Name='kyrwmiprobe.exe'", {L"ProcessId"},
                                      values, found));
        if (found) id = static_cast<uint32_t>(wcstoul(values[0].c_str(), nullptr, 10));
        else ::Sleep(100);
    }
    ASSERT_NE(id, 0u);
    // Waits for the .args file, then a little longer before reading it.
    for (int i = 0; i < 100 && !FileExists(program + L".args"); ++i) ::Sleep(100);
    ::Sleep(200);
    EXPECT_TRUE(ContainsUtf16(ReadAll(program + L".args"), L"/type 1"));
    const bool terminated = wmi.TerminateProcess(id, 1);
    if (!terminated) {
        // Wine's WMI has no Win32_Process.Terminate: end it here so nothing is left running.
        std::printf("[ WMI probe ] Win32_Process.Terminate: failed\n");
        UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, id));
        if (process) ::TerminateProcess(process.get(), 1);
    }
    // Whichever way it was ended, the process must be gone within 10 seconds.
    UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, id));
    if (process) {
        EXPECT_EQ(::WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0);
    }

    // The clock and boot-configuration queries: report what this system's WMI answers.
    bool timeFound = false, bootFound = false;
    // These two queries are only printed, since what this system's WMI answers for them varies.
    std::vector<std::wstring> time, boot;
    bool timeOk = wmi.QueryFirstRow(L"Select * From Win32_CurrentTime",
                                    {L"Year", L"Month", L"Day", L"Hour", L"Minute", L"Second"}, time, timeFound);
    bool bootOk = wmi.QueryFirstRow(L"Select TempDirectory from Win32_BootConfiguration", {L"TempDirectory"}, boot, bootFound);
    std::printf("[ WMI probe ] Win32_CurrentTime: %s; Win32_BootConfiguration: %s\n",
                !timeOk ? "query failed" : (timeFound ? WideToUtf8(time[0]).c_str() : "no row"),
                !bootOk ? "query failed" : (bootFound ? WideToUtf8(boot[0]).c_str() : "no row"));
    // After Disconnect, a query must fail.
    wmi.Disconnect();
    EXPECT_FALSE(wmi.QueryFirstRow(L"Select * From Win32_Process", {L"ProcessId"}, values, found));
    DeleteFolderTree(folder);
}
