// vdxepinfo: the demo case's support tool, served by the support server in VdxEPTools.cab and
// run by the client as a script command. It writes a short report about the machine and the
// product installation:
//
//   vdxepinfo.exe [/all] /out <file>
//
// Exit code 0 when the report was written, 1 otherwise.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

#include "win/dll_loader.h"

namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

// RtlGetVersion is looked up in ntdll at run time and reports the running Windows version
// directly, without the manifest-based adjustment that GetVersionEx applies. A failed lookup or a
// non-zero status gives "unknown".
std::wstring WindowsVersion() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    auto getVersion =
        reinterpret_cast<RtlGetVersionFn>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"));
    if (!getVersion || getVersion(&info) != 0) return L"unknown";
    wchar_t text[64];
    std::swprintf(text, 64, L"%lu.%lu build %lu", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
    return text;
}

// The report is collected as text and written as UTF-8 at the end.
void Append(std::wstring& out, const wchar_t* format, ...) {
    wchar_t line[1024];
    va_list args;
    va_start(args, format);
    // A formatted line longer than the 1024-unit buffer makes vswprintf return a negative count,
    // and then nothing is appended.
    int n = std::vswprintf(line, 1024, format, args);
    va_end(args);
    if (n > 0) out.append(line, static_cast<size_t>(n));
}

void ListFolder(std::wstring& out, const std::wstring& folder, int depth) {
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        // Skips the . and .. entries, and with them any name that starts with a dot.
        if (data.cFileName[0] == L'.') continue;
        bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        // %*s with an empty string indents by two spaces per level, for example four spaces at
        // depth 2.
        Append(out, L"  %*s%ls%ls", depth * 2, L"", data.cFileName, isFolder ? L"\\" : L"");
        if (!isFolder) Append(out, L"  (%llu bytes)", size);
        Append(out, L"\r\n");
        // Recursion stops below depth 3: folders at depth 3 are listed but not opened, so the
        // listing reaches at most four levels.
        if (isFolder && depth < 3) ListFolder(out, folder + L"\\" + data.cFileName, depth + 1);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    kyr::RestrictDllSearchToSystemFolder();
    const wchar_t* outPath = nullptr;
    bool all = false;
    // Switches are compared without regard to case. A /out with no value after it is ignored, and
    // so are unknown arguments.
    for (int i = 1; i < argc; ++i) {
        if (_wcsicmp(argv[i], L"/out") == 0 && i + 1 < argc) outPath = argv[++i];
        else if (_wcsicmp(argv[i], L"/all") == 0) all = true;
    }
    if (!outPath) {
        std::fwprintf(stderr, L"usage: vdxepinfo [/all] /out <file>\n");
        return 1;
    }
    std::wstring out;

    // If GetComputerNameW fails, the zero-filled buffer prints as an empty name.
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD chars = MAX_COMPUTERNAME_LENGTH + 1;
    ::GetComputerNameW(computer, &chars);
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    Append(out, L"Vardex Endpoint Protection tool kit information\r\n");
    Append(out, L"Computer: %ls\r\nWindows:  %ls\r\n", computer, WindowsVersion().c_str());
    Append(out, L"Time:     %04u-%02u-%02u %02u:%02u:%02u UTC\r\n", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    BOOL wow64 = FALSE;
    ::IsWow64Process(::GetCurrentProcess(), &wow64);
    Append(out, L"Process:  %ls\r\n", wow64 ? L"32-bit on 64-bit Windows" : L"native");
    if (all) {
        wchar_t programFiles[MAX_PATH] = {};
        ::ExpandEnvironmentStringsW(L"%ProgramW6432%", programFiles, MAX_PATH);
        if (programFiles[0] == L'%') ::ExpandEnvironmentStringsW(L"%ProgramFiles%", programFiles, MAX_PATH);
        std::wstring product = std::wstring(programFiles) + L"\\Vardex\\Endpoint Protection";
        Append(out, L"\r\nInstallation: %ls\r\n", product.c_str());
        ListFolder(out, product, 0);
    }
    // The first call measures the UTF-8 size and the second converts. An empty report gives zero
    // bytes and an empty file.
    int bytes = ::WideCharToMultiByte(CP_UTF8, 0, out.data(), static_cast<int>(out.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) ::WideCharToMultiByte(CP_UTF8, 0, out.data(), static_cast<int>(out.size()), utf8.data(), bytes, nullptr, nullptr);
    FILE* file = _wfopen(outPath, L"wb");
    if (!file) return 1;
    bool ok = std::fwrite(utf8.data(), 1, utf8.size(), file) == utf8.size();
    // Both the write and the close must succeed for exit code 0, since a close can fail while
    // flushing.
    ok = std::fclose(file) == 0 && ok;
    return ok ? 0 : 1;
}
