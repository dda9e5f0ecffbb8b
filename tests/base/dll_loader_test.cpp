#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "win/dll_loader.h"
#include "win/fs.h"
#include "win/unique_handle.h"

using namespace kyr;

namespace {

// A DLL that sits beside this test program and nowhere in the system folder (the event log
// reader's message module, built into the same folder). Wine has no built-in DLL of the name,
// so the loader's search finds this file as Windows would.
constexpr wchar_t kBesideTheProgram[] = L"eventmsg.dll";

std::wstring LowerFolderOf(HMODULE module) {
    std::wstring folder = FolderOf(ModuleFilePath(module));
    if (!folder.empty()) folder.pop_back();
    for (auto& c : folder) c = static_cast<wchar_t>(::towlower(c));
    return folder;
}

std::wstring Lower(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(::towlower(c));
    return text;
}

}  // namespace

TEST(DllLoader, LoadsSystemLibrariesFromTheSystemFolderOnly) {
    ASSERT_TRUE(FileExists(FolderOf(ModuleFilePath()) + kBesideTheProgram)) << "fixture not built";

    UniqueHModule fromSystem(LoadSystemLibrary(L"wtsapi32.dll"));
    ASSERT_TRUE(fromSystem) << ::GetLastError();
    // Wine names a 32-bit system DLL after System32 even when it comes from SysWOW64.
    wchar_t system[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring folder = LowerFolderOf(fromSystem.get());
    EXPECT_TRUE(folder == Lower(system) || folder == Lower(SystemLibraryFolder())) << folder;

    ::SetLastError(ERROR_SUCCESS);
    UniqueHModule beside(LoadSystemLibrary(kBesideTheProgram));
    EXPECT_FALSE(beside);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// The client's manifest binds comctl32.dll to the version 6 common controls; loaded by its full
// system path it would be the older version, without the controls' current classes and styles.
TEST(DllLoader, TakesAManifestBoundDllFromItsAssembly) {
    const std::wstring manifest = TempFolder() + L"kyr-dll-loader-" + NewGuidString() + L".manifest";
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"
        "<assemblyIdentity type=\"win32\" name=\"Vardex.DllLoaderTest\" version=\"1.0.0.0\" processorArchitecture=\"x86\"/>"
        "<dependency><dependentAssembly><assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" "
        "version=\"6.0.0.0\" processorArchitecture=\"x86\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>"
        "</dependentAssembly></dependency></assembly>";
    ASSERT_TRUE(WriteWholeFile(manifest, text.data(), text.size()));
    ACTCTXW request{};
    request.cbSize = sizeof(request);
    request.lpSource = manifest.c_str();
    HANDLE context = ::CreateActCtxW(&request);
    ::DeleteFileW(manifest.c_str());
    ASSERT_NE(context, INVALID_HANDLE_VALUE) << ::GetLastError();

    ULONG_PTR cookie = 0;
    ASSERT_TRUE(::ActivateActCtx(context, &cookie));
    UniqueHModule bound(LoadSystemLibrary(L"comctl32.dll"));
    ::DeactivateActCtx(0, cookie);
    ::ReleaseActCtx(context);
    ASSERT_TRUE(bound) << ::GetLastError();
    EXPECT_NE(LowerFolderOf(bound.get()).find(L"\\winsxs\\"), std::wstring::npos) << LowerFolderOf(bound.get());
}

TEST(DllLoader, RefusesNamesWithAFolderOrDrive) {
    for (const wchar_t* name : {L"", L"sub\\wtsapi32.dll", L"..\\wtsapi32.dll", L"sub/wtsapi32.dll", L"C:wtsapi32.dll",
                                L"C:\\Windows\\System32\\wtsapi32.dll", L"\\\\server\\share\\wtsapi32.dll"}) {
        ::SetLastError(ERROR_SUCCESS);
        UniqueHModule module(LoadSystemLibrary(name));
        EXPECT_FALSE(module) << name;
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << name;
    }
    ::SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(LoadSystemLibrary(nullptr));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Start-up takes the program's folder out of the search for DLLs named without a path. This
// changes the whole test process: nothing in this program loads a DLL of its own folder by name.
TEST(DllLoader, RestrictedSearchSkipsTheProgramFolder) {
    const std::wstring name = kBesideTheProgram;
    {
        UniqueHModule found(::LoadLibraryW(name.c_str()));
        ASSERT_TRUE(found) << "the standard search finds the DLL beside the program: " << ::GetLastError();
    }
    ASSERT_EQ(RestrictDllSearchToSystemFolder(), static_cast<DWORD>(ERROR_SUCCESS));
    UniqueHModule found(::LoadLibraryW(name.c_str()));
    EXPECT_FALSE(found);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // System DLLs named without a path are still found.
    const std::wstring systemName = L"wtsapi32.dll";
    UniqueHModule system(::LoadLibraryW(systemName.c_str()));
    EXPECT_TRUE(system) << ::GetLastError();
}
