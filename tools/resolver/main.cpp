// Vd64BitResolver.exe: the 64-bit companion of the 32-bit client. The client cannot see the
// 64-bit side of the machine through WOW64, so it asks this program, through the exchange file
// "Vd64BitResolver.txt" in the temporary folder, for a special folder (by CSIDL name) or an
// environment variable as a 64-bit process sees it. The program reads the request record,
// answers in the same file and ends.
//
// It only ever opens the existing exchange file: a missing file, one of the wrong size, a link
// or a record it cannot read is left alone and the program ends with a non-zero code. An
// answer that would not fit the record whole is replaced by an empty one ("no answer").
//
// Exit codes: 0 answered (perhaps with an empty answer), 1 no usable exchange file, 2 request
// not readable or of an unknown kind, 3 the answer could not be written.
#include <windows.h>
#include <shlobj.h>

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "collect/resolver_client.h"
#include "win/dll_loader.h"

namespace {

namespace rx = kyr::resolver_exchange;

enum ExitCode { kAnswered = 0, kNoExchangeFile = 1, kBadRequest = 2, kWriteFailed = 3 };

struct SpecialFolder {
    const wchar_t* name;
    int csidl;
};

#define KYR_CSIDL(id) {L## #id, id}
constexpr SpecialFolder kSpecialFolders[] = {
    KYR_CSIDL(CSIDL_DESKTOP),
    KYR_CSIDL(CSIDL_PROGRAMS),
    KYR_CSIDL(CSIDL_PERSONAL),
    KYR_CSIDL(CSIDL_MYDOCUMENTS),
    KYR_CSIDL(CSIDL_FAVORITES),
    KYR_CSIDL(CSIDL_STARTUP),
    KYR_CSIDL(CSIDL_RECENT),
    KYR_CSIDL(CSIDL_SENDTO),
    KYR_CSIDL(CSIDL_STARTMENU),
    KYR_CSIDL(CSIDL_MYMUSIC),
    KYR_CSIDL(CSIDL_MYVIDEO),
    KYR_CSIDL(CSIDL_DESKTOPDIRECTORY),
    KYR_CSIDL(CSIDL_NETHOOD),
    KYR_CSIDL(CSIDL_FONTS),
    KYR_CSIDL(CSIDL_TEMPLATES),
    KYR_CSIDL(CSIDL_COMMON_STARTMENU),
    KYR_CSIDL(CSIDL_COMMON_PROGRAMS),
    KYR_CSIDL(CSIDL_COMMON_STARTUP),
    KYR_CSIDL(CSIDL_COMMON_DESKTOPDIRECTORY),
    KYR_CSIDL(CSIDL_APPDATA),
    KYR_CSIDL(CSIDL_PRINTHOOD),
    KYR_CSIDL(CSIDL_LOCAL_APPDATA),
    KYR_CSIDL(CSIDL_COMMON_FAVORITES),
    KYR_CSIDL(CSIDL_INTERNET_CACHE),
    KYR_CSIDL(CSIDL_COOKIES),
    KYR_CSIDL(CSIDL_HISTORY),
    KYR_CSIDL(CSIDL_COMMON_APPDATA),
    KYR_CSIDL(CSIDL_WINDOWS),
    KYR_CSIDL(CSIDL_SYSTEM),
    KYR_CSIDL(CSIDL_PROGRAM_FILES),
    KYR_CSIDL(CSIDL_MYPICTURES),
    KYR_CSIDL(CSIDL_PROFILE),
    KYR_CSIDL(CSIDL_SYSTEMX86),
    KYR_CSIDL(CSIDL_PROGRAM_FILESX86),
    KYR_CSIDL(CSIDL_PROGRAM_FILES_COMMON),
    KYR_CSIDL(CSIDL_PROGRAM_FILES_COMMONX86),
    KYR_CSIDL(CSIDL_COMMON_TEMPLATES),
    KYR_CSIDL(CSIDL_COMMON_DOCUMENTS),
    KYR_CSIDL(CSIDL_COMMON_ADMINTOOLS),
    KYR_CSIDL(CSIDL_ADMINTOOLS),
    KYR_CSIDL(CSIDL_COMMON_MUSIC),
    KYR_CSIDL(CSIDL_COMMON_PICTURES),
    KYR_CSIDL(CSIDL_COMMON_VIDEO),
    KYR_CSIDL(CSIDL_RESOURCES),
    KYR_CSIDL(CSIDL_CDBURN_AREA),
};
#undef KYR_CSIDL

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
    return ::CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

std::wstring SpecialFolderPath(const std::wstring& name) {
    for (const SpecialFolder& folder : kSpecialFolders) {
        if (!EqualsNoCase(name, folder.name)) continue;
        wchar_t path[MAX_PATH + 1] = {};
        // Not created when missing: the question is where it is, not to make it.
        if (FAILED(::SHGetFolderPathW(nullptr, folder.csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
        return path;
    }
    return {};
}

std::wstring EnvironmentValue(const std::wstring& name) {
    if (name.find(L'=') != std::wstring::npos) return {};
    std::vector<wchar_t> buffer(rx::kTextUnits + 1);
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD chars = ::GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (chars == 0) return {};
        if (chars < buffer.size()) return std::wstring(buffer.data(), chars);
        buffer.resize(chars);
    }
    return {};
}

std::wstring ExchangeFilePath() {
    wchar_t folder[MAX_PATH + 2] = {};
    DWORD chars = ::GetTempPathW(MAX_PATH + 1, folder);
    if (chars == 0 || chars > MAX_PATH + 1) return {};
    std::wstring path(folder, chars);
    if (path.back() != L'\\') path += L'\\';
    return path + rx::kExchangeFileName;
}

int Run() {
    const std::wstring path = ExchangeFilePath();
    if (path.empty()) return kNoExchangeFile;

    // Exclusive access to the existing file; a reparse point is opened as itself, not followed.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kNoExchangeFile;

    int result = kAnswered;
    BY_HANDLE_FILE_INFORMATION info{};
    std::vector<uint8_t> request(rx::kRecordBytes);
    DWORD read = 0;
    std::optional<rx::Record> record;
    if (!::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        info.nFileSizeHigh != 0 || info.nFileSizeLow != rx::kRecordBytes) {
        result = kNoExchangeFile;
    } else if (!::ReadFile(file, request.data(), static_cast<DWORD>(request.size()), &read, nullptr) ||
               read != rx::kRecordBytes || !(record = rx::ParseRecord(request.data(), request.size()))) {
        result = kBadRequest;
    } else if (record->kind != rx::kKindSpecialFolder && record->kind != rx::kKindEnvironment) {
        result = kBadRequest;
    }

    if (result == kAnswered) {
        std::wstring answer;
        if (!record->text.empty()) {
            answer = record->kind == rx::kKindSpecialFolder ? SpecialFolderPath(record->text)
                                                             : EnvironmentValue(record->text);
        }
        std::optional<std::vector<uint8_t>> reply = rx::BuildRecord(record->kind, answer);
        if (!reply) reply = rx::BuildRecord(record->kind, L"");  // too long to carry whole
        DWORD written = 0;
        LARGE_INTEGER start{};
        if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) ||
            !::WriteFile(file, reply->data(), static_cast<DWORD>(reply->size()), &written, nullptr) ||
            written != reply->size()) {
            result = kWriteFailed;
        }
    }
    ::CloseHandle(file);
    return result;
}

}  // namespace

int wmain() {
    // The program runs from the user's temporary folder: DLLs come from the system folder only.
    kyr::RestrictDllSearchToSystemFolder();
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    return Run();
}
