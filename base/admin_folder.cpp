/*
 * Checks whether a folder is reserved to administrators, and creates folders that are.
 * IsAdminOnlyFolder refuses junctions and links, reads the folder's owner and access list, and
 * passes the descriptor to IsAdminOnlyDescriptor. That check requires an Administrators or SYSTEM
 * owner and a protected access list. It also refuses any allowing entry that grants a changing
 * right to a SID other than those MayChange accepts. Tests can replace both reads through hooks,
 * which share one mutex and are copied under it before use.
 */
#include "base/admin_folder.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <mutex>

#include "win/text.h"

namespace kyr {

namespace {

// Owner Administrators; Administrators and SYSTEM full control for the folder and all it will hold.
constexpr wchar_t kAdminOnlySddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Rights that let a holder put content into the folder, remove or replace what is there, or take
// the folder over.
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// One lock guards both test hooks; each is copied under it, so a concurrent setter can't change a
// reader while a check is using it.
std::mutex g_readerLock;
FolderSecurityReader g_reader;
FolderAttributesReader g_attributesReader;

// The descriptors from both conversion and GetNamedSecurityInfoW are allocated by the system and
// freed with LocalFree, so one deleter serves both paths.
struct LocalFreeDeleter {
    void operator()(void* p) const { ::LocalFree(p); }
};
using LocalDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

bool IsTrustedInstaller(PSID sid) {
    PSID trustedInstaller = nullptr;
    // The SID is built from its string on each call and freed after the comparison; if conversion
    // fails, the SID counts as no match.
    if (!::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &trustedInstaller)) {
        return false;
    }
    bool same = ::EqualSid(sid, trustedInstaller) != FALSE;
    ::LocalFree(trustedInstaller);
    return same;
}

// Only these principals may hold changing rights in an allowing entry; owners are checked more
// narrowly.
bool MayChange(PSID sid) {
    return IsWellKnown(sid, WinBuiltinAdministratorsSid) || IsWellKnown(sid, WinLocalSystemSid) ||
           IsWellKnown(sid, WinCreatorOwnerSid) || IsTrustedInstaller(sid);
}

// Gives "?" for a null or unconvertible SID; the text is used only in reason messages.
std::wstring SidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!sid || !::ConvertSidToStringSidW(sid, &text)) return L"?";
    std::wstring result = text;
    ::LocalFree(text);
    return result;
}

// A test reader supplies SDDL text, which is converted; otherwise the system read asks for owner
// and access list only. In both cases a failure leaves a reason and returns null.
LocalDescriptor ReadDescriptor(const std::wstring& folder, std::wstring& reason) {
    FolderSecurityReader reader;
    {
        std::lock_guard<std::mutex> lock(g_readerLock);
        reader = g_reader;
    }
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (reader) {
        std::optional<std::wstring> sddl = reader(folder);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!sddl || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &descriptor,
                                                                            nullptr)) {
            reason = L"its security descriptor cannot be read";
            return nullptr;
        }
        return LocalDescriptor(descriptor);
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD result = ::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, wanted, nullptr, nullptr, nullptr, nullptr,
                                           &descriptor);
    if (result != ERROR_SUCCESS) {
        reason = L"its security descriptor cannot be read: " + Win32ErrorText(result);
        return nullptr;
    }
    return LocalDescriptor(descriptor);
}

}  // namespace

bool IsAdminOnlyDescriptor(PSECURITY_DESCRIPTOR descriptor, std::wstring& reason) {
    PSID owner = nullptr;
    BOOL ownerDefaulted = FALSE;
    if (!descriptor || !::GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted) || !owner) {
        reason = L"it has no owner";
        return false;
    }
    // A folder owned by CREATOR OWNER or the TrustedInstaller SID is refused here, though their
    // allowing entries pass below.
    if (!IsWellKnown(owner, WinBuiltinAdministratorsSid) && !IsWellKnown(owner, WinLocalSystemSid)) {
        reason = L"it is owned by " + SidText(owner);
        return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // A protected access list takes no inherited entries from the parent folder, so only the
    // folder's own entries count.
    if (!::GetSecurityDescriptorControl(descriptor, &control, &revision) || !(control & SE_DACL_PROTECTED)) {
        reason = L"its access list is not protected";
        return false;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || !dacl) {
        reason = L"it has no access list, which lets everyone in";
        return false;
    }
    ACL_SIZE_INFORMATION size{};
    if (!::GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation)) {
        reason = L"its access list cannot be read";
        return false;
    }
    // Entries are checked in order and the first offending one ends the check. For example, an
    // allowing entry for Users with FILE_WRITE_DATA (0x2) shares a bit with kChangingRights, Users
    // is not accepted by MayChange, so the result is false with rights 0x00000002.
    for (DWORD i = 0; i < size.AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) {
            reason = L"its access list cannot be read";
            return false;
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        switch (header->AceType) {
            case ACCESS_DENIED_ACE_TYPE:
            case ACCESS_DENIED_OBJECT_ACE_TYPE:
            case ACCESS_DENIED_CALLBACK_ACE_TYPE:
            case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
                continue;  // a denial takes nothing away from the check
            case ACCESS_ALLOWED_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
                // Both have the mask and the SID in the same places.
                const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
                PSID sid = const_cast<DWORD*>(&allowed->SidStart);
                if ((allowed->Mask & kChangingRights) && !MayChange(sid)) {
                    reason = Format(L"its access list lets %s change it (rights 0x%08lX)", SidText(sid).c_str(),
                                    static_cast<unsigned long>(allowed->Mask));
                    return false;
                }
                continue;
            }
            default: {
                // Object and other allowing entries name their trustee elsewhere: any that allows a
                // change is refused rather than read.
                const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
                // These types are read through the ACCESS_ALLOWED_ACE layout only for the mask,
                // which follows the header in each of them; their trustee is never looked up.
                if (header->AceType <= ACCESS_MAX_MS_V5_ACE_TYPE && (allowed->Mask & kChangingRights)) {
                    reason = Format(L"its access list holds an entry of type %u that allows changes",
                                    static_cast<unsigned>(header->AceType));
                    return false;
                }
                continue;
            }
        }
    }
    return true;
}

bool IsAdminOnlyFolder(const std::wstring& folder, std::wstring& reason) {
    // The platform reads the descriptor through a junction or a link, that is the target's; and
    // whoever made the link chose where the folder's content really lives.
    FolderAttributesReader attributesReader;
    {
        std::lock_guard<std::mutex> lock(g_readerLock);
        attributesReader = g_attributesReader;
    }
    // Trailing separators are trimmed but never below three characters, so "C:\" keeps its
    // backslash and "D:\data\\" becomes "D:\data". A test reader still receives the untrimmed
    // name.
    std::wstring own = folder;
    while (own.size() > 3 && (own.back() == L'\\' || own.back() == L'/')) own.pop_back();
    const DWORD attributes = attributesReader ? attributesReader(folder) : ::GetFileAttributesW(own.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        reason = L"its attributes cannot be read: " + Win32ErrorText(::GetLastError());
        return false;
    }
    // Refused before the descriptor is read, since that read would report the link target's
    // security.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        reason = L"it is a junction or a link";
        return false;
    }
    LocalDescriptor descriptor = ReadDescriptor(folder, reason);
    if (!descriptor) return false;
    return IsAdminOnlyDescriptor(descriptor.get(), reason);
}

// CreateDirectoryW fails on a folder that already exists, so an existing folder never receives
// this descriptor; the caller then learns the error from GetLastError.
bool CreateAdminOnlyFolder(const std::wstring& folder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnlySddl, SDDL_REVISION_1, &descriptor, nullptr)) {
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    // The list is given at creation, so there is no moment in which the folder carries another one.
    bool created = ::CreateDirectoryW(folder.c_str(), &attributes) != FALSE;
    // Saved before LocalFree and restored afterwards, so the caller reads the error of
    // CreateDirectoryW and not of the clean-up.
    DWORD error = ::GetLastError();
    ::LocalFree(descriptor);
    ::SetLastError(created ? ERROR_SUCCESS : error);
    return created;
}

// Passing an empty function returns the attribute read to the system.
void SetFolderAttributesReaderForTesting(FolderAttributesReader reader) {
    std::lock_guard<std::mutex> lock(g_readerLock);
    g_attributesReader = std::move(reader);
}

// Passing an empty function returns the descriptor read to GetNamedSecurityInfoW.
void SetFolderSecurityReaderForTesting(FolderSecurityReader reader) {
    std::lock_guard<std::mutex> lock(g_readerLock);
    g_reader = std::move(reader);
}

}  // namespace kyr
