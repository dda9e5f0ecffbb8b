// The 64-bit resolver: the exchange record, the client side of the exchange with real and broken
// resolver programs, and the resolver program itself facing broken exchange files.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

#include "collect/resolver_client.h"
#include "collect/wow64.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

using namespace kyr;
namespace rx = kyr::resolver_exchange;

namespace {

// The win64 tree is built beside this program's win32 tree.
std::wstring BuiltResolverPath() {
    std::wstring folder = FolderOf(ModuleFilePath());  // ...\win32\ (test program's folder)
    folder.pop_back();
    return FolderOf(folder) + L"win64\\Vd64BitResolver.exe";
}

std::vector<uint8_t> Record(uint32_t kind, const std::wstring& text) {
    auto record = rx::BuildRecord(kind, text);
    return record ? *record : std::vector<uint8_t>();
}

// Holds the exchange mutex the client uses, so that tests which handle the exchange file directly
// do not race another program of this session that asks the resolver meanwhile.
class HeldExchangeMutex {
public:
    HeldExchangeMutex() : m_mutex(::CreateMutexW(nullptr, FALSE, L"Local\\WebKYRClient.Vd64BitResolverExchange")) {
        DWORD wait = m_mutex ? ::WaitForSingleObject(m_mutex.get(), 60000) : WAIT_FAILED;
        m_held = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
    ~HeldExchangeMutex() {
        if (m_held) ::ReleaseMutex(m_mutex.get());
    }
    bool Held() const { return m_held; }

private:
    UniqueHandle m_mutex;
    bool m_held = false;
};

class ResolverTest : public testing::Test {
protected:
    void SetUp() override {
        bool wow64 = false;
        ASSERT_TRUE(IsWow64(wow64));
        if (!wow64) GTEST_SKIP() << "the resolver is only used on 64-bit Windows";
        m_resolver = BuiltResolverPath();
        ASSERT_TRUE(FileExists(m_resolver)) << "build the win64 tree first: missing " << WideToUtf8(m_resolver);
        SetResolverCommandLine(L"\"" + m_resolver + L"\"");
        ClearResolverCache();
    }
    void TearDown() override {
        SetResolverCommandLine(L"");
        ClearResolverCache();
        for (const wchar_t* name : {L"KYR_RESOLVER_259", L"KYR_RESOLVER_260"}) ::SetEnvironmentVariableW(name, nullptr);
    }

    std::wstring m_resolver;
};

// Runs the resolver program directly and gives its exit code (or ~0u when it did not start).
DWORD RunResolverProgram(const std::wstring& program) {
    std::wstring line = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                          &process)) {
        return ~0u;
    }
    UniqueHandle processHandle(process.hProcess), threadHandle(process.hThread);
    ::WaitForSingleObject(processHandle.get(), 60000);
    DWORD code = ~0u;
    ::GetExitCodeProcess(processHandle.get(), &code);
    return code;
}

}  // namespace

TEST(ResolverRecord, BuildsAndReadsTheExchangeLayout) {
    std::vector<uint8_t> record = Record(1, L"AB");
    ASSERT_EQ(record.size(), 524u);
    EXPECT_EQ((std::vector<uint8_t>(record.begin(), record.begin() + 10)),
              (std::vector<uint8_t>{1, 0, 0, 0, 'A', 0, 'B', 0, 0, 0}));
    EXPECT_EQ(std::count(record.begin() + 8, record.end(), 0), 516) << "padded with zeros";

    // The longest text that fits comes back whole; one more character, or a zero inside, cannot
    // be carried without changing the text.
    const std::wstring longest(259, L'\x00e9');
    record = Record(0x01020304, longest);
    auto parsed = rx::ParseRecord(record.data(), record.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, 0x01020304u);
    EXPECT_EQ(parsed->text, longest);
    EXPECT_FALSE(rx::BuildRecord(0, std::wstring(260, L'x')));
    EXPECT_FALSE(rx::BuildRecord(0, std::wstring(L"a\0b", 3)));
}

TEST(ResolverRecord, RefusesAnythingButAWholeTerminatedRecord) {
    std::vector<uint8_t> good = Record(0, L"C:\\Program Files");
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> unterminated(524, 'x');
    std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    for (const Case& c : {Case{"empty", {}}, Case{"one byte short", shorter}, Case{"one byte long", longer},
                          Case{"no terminating zero", unterminated}}) {
        EXPECT_FALSE(rx::ParseRecord(c.bytes.data(), c.bytes.size())) << c.what;
    }
    EXPECT_FALSE(rx::ParseRecord(nullptr, 524));
}

TEST_F(ResolverTest, AnswersFromThe64BitSide) {
    wchar_t ownProgramFiles[MAX_PATH] = {};
    ASSERT_EQ(::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, ownProgramFiles), S_OK);
    EXPECT_STREQ(ownProgramFiles, L"C:\\Program Files (x86)") << "this program is the 32-bit side";

    std::wstring answer;
    ASSERT_TRUE(ResolveSpecialFolder64(L"CSIDL_PROGRAM_FILES", answer));
    EXPECT_EQ(answer, L"C:\\Program Files");
    ASSERT_TRUE(ResolveSpecialFolder64(L"CSIDL_WINDOWS", answer));
    wchar_t windows[MAX_PATH] = {};
    ::GetWindowsDirectoryW(windows, MAX_PATH);
    EXPECT_TRUE(EqualsNoCase(answer, windows)) << "got " << WideToUtf8(answer);
    ASSERT_TRUE(ResolveEnvironmentVariable64(L"ProgramFiles", answer));
    EXPECT_EQ(answer, L"C:\\Program Files");

    // No answer is a failure, and the out-parameter keeps its value.
    answer = L"untouched";
    EXPECT_FALSE(ResolveSpecialFolder64(L"CSIDL_NO_SUCH_FOLDER", answer));
    EXPECT_FALSE(ResolveEnvironmentVariable64(L"KYR_RESOLVER_UNSET_VARIABLE", answer));
    EXPECT_FALSE(ResolveEnvironmentVariable64(L"", answer));
    EXPECT_EQ(answer, L"untouched");
}

TEST_F(ResolverTest, AnswerOf259CharactersIsWholeAndLongerOnesAreRefused) {
    const std::wstring value259(259, L'v');
    ::SetEnvironmentVariableW(L"KYR_RESOLVER_259", value259.c_str());
    ::SetEnvironmentVariableW(L"KYR_RESOLVER_260", (value259 + L"w").c_str());
    std::wstring answer;
    ASSERT_TRUE(ResolveEnvironmentVariable64(L"KYR_RESOLVER_259", answer));
    EXPECT_EQ(answer, value259);
    // A cut answer would be a wrong one: the resolver says it has none.
    EXPECT_FALSE(ResolveEnvironmentVariable64(L"KYR_RESOLVER_260", answer));
    // A name that does not fit is not cut to one that might exist.
    EXPECT_FALSE(ResolveEnvironmentVariable64(L"KYR_RESOLVER_259" + std::wstring(250, L'_'), answer));
}

TEST_F(ResolverTest, SameNameInAnyCaseStartsTheResolverOnce) {
    std::wstring first, second;
    ASSERT_TRUE(ResolveSpecialFolder64(L"CSIDL_PROGRAM_FILES", first));
    // With no program to start, only the cache can answer.
    SetResolverCommandLine(L"\"C:\\no\\such\\folder\\Vd64BitResolver.exe\"");
    ASSERT_TRUE(ResolveSpecialFolder64(L"csidl_program_files", second));
    EXPECT_EQ(second, first);
    // The kind is part of the question: an environment variable of that name is asked anew.
    EXPECT_FALSE(ResolveEnvironmentVariable64(L"CSIDL_PROGRAM_FILES", second));
    ClearResolverCache();
    EXPECT_FALSE(ResolveSpecialFolder64(L"CSIDL_PROGRAM_FILES", second));
}

TEST_F(ResolverTest, BrokenResolversGiveAClearFailure) {
    const std::wstring exchange = ResolverExchangeFilePath();
    EXPECT_EQ(exchange, TempFolder() + L"Vd64BitResolver.txt");
    struct Case {
        const char* what;
        std::wstring commandLine;
    };
    const Case cases[] = {
        {"no resolver program", L"\"C:\\no\\such\\folder\\Vd64BitResolver.exe\""},
        // Ends without touching the file: the request's own name must not come back as the answer.
        {"resolver that does nothing", L"cmd.exe /c exit 0"},
        {"short reply", L"cmd.exe /c echo short> \"" + exchange + L"\""},
        {"reply file removed", L"cmd.exe /c del \"" + exchange + L"\""},
    };
    for (const Case& c : cases) {
        SetResolverCommandLine(c.commandLine);
        std::wstring answer = L"untouched";
        EXPECT_FALSE(ResolveSpecialFolder64(L"CSIDL_WINDOWS", answer)) << c.what;
        EXPECT_EQ(answer, L"untouched") << c.what;
    }
}

TEST_F(ResolverTest, ResolverLeavesBrokenExchangeFilesAlone) {
    HeldExchangeMutex exchangeLock;
    ASSERT_TRUE(exchangeLock.Held());
    const std::wstring exchange = ResolverExchangeFilePath();

    ::DeleteFileW(exchange.c_str());
    EXPECT_NE(RunResolverProgram(m_resolver), 0u);
    EXPECT_FALSE(FileExists(exchange)) << "a missing exchange file is not created";

    std::vector<uint8_t> unknownKind = Record(7, L"CSIDL_WINDOWS");
    std::vector<uint8_t> unterminated(524, 'x');
    unterminated[0] = unterminated[1] = unterminated[2] = unterminated[3] = 0;
    std::vector<uint8_t> tooShort = Record(0, L"CSIDL_WINDOWS");
    tooShort.resize(100);
    std::vector<uint8_t> tooLong = Record(0, L"CSIDL_WINDOWS");
    tooLong.resize(4096, 'y');
    struct Case {
        const char* what;
        const std::vector<uint8_t>& bytes;
    };
    for (const Case& c : {Case{"unknown kind", unknownKind}, Case{"unterminated name", unterminated},
                          Case{"short file", tooShort}, Case{"long file", tooLong}}) {
        ASSERT_TRUE(WriteWholeFile(exchange, c.bytes));
        EXPECT_NE(RunResolverProgram(m_resolver), 0u) << c.what;
        EXPECT_EQ(ReadWholeFile(exchange), c.bytes) << c.what;
    }

    // A good request is answered in place, in a record of the same size.
    ASSERT_TRUE(WriteWholeFile(exchange, Record(0, L"CSIDL_PROGRAM_FILES")));
    EXPECT_EQ(RunResolverProgram(m_resolver), 0u);
    auto reply = ReadWholeFile(exchange);
    ASSERT_TRUE(reply);
    auto record = rx::ParseRecord(reply->data(), reply->size());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->text, L"C:\\Program Files");
    ::DeleteFileW(exchange.c_str());
}

TEST(ResolverSetup, DefaultCommandLineIsTheQuotedExtractedProgramOrNothing) {
    SetResolverCommandLine(L"");
    // Test programs run no start-up, so no resolver program was extracted.
    EXPECT_EQ(ResolverCommandLine(), L"");
    std::wstring answer;
    ClearResolverCache();
    EXPECT_FALSE(ResolveSpecialFolder64(L"CSIDL_WINDOWS", answer));
    SetResolverCommandLine(L"\"C:\\x y\\r.exe\"");
    EXPECT_EQ(ResolverCommandLine(), L"\"C:\\x y\\r.exe\"");
    SetResolverCommandLine(L"");
}
