#pragma once
// Folders that only administrators may change: the data folder under the all-users application-data
// folder holds the persisted configuration (the upload server, the self-update address) and the
// upload history of a client that runs with administrator rights, so a folder an ordinary user made
// or may write to must not be used.
//
// A folder is reserved to administrators when it is owned by Administrators or SYSTEM, its access
// list is protected (it inherits nothing from its parent), and no entry of that list allows anyone
// but Administrators, SYSTEM, TrustedInstaller or the creator-owner placeholder to write into it,
// delete in it or change its owner or list (entries that only children inherit count too).
#include <windows.h>

#include <functional>
#include <optional>
#include <string>

namespace kyr {

// Judges a security descriptor (which must carry the owner and the access list). False with the
// reason in `reason` when the folder it describes is not reserved to administrators.
bool IsAdminOnlyDescriptor(PSECURITY_DESCRIPTOR descriptor, std::wstring& reason);

// Judges the folder's own descriptor as the platform reports it; false with the reason when it is
// not reserved to administrators or cannot be read, and when the folder is a junction or a link
// (the descriptor read through it would be its target's).
bool IsAdminOnlyFolder(const std::wstring& folder, std::wstring& reason);

// Creates the folder (its parent must exist) owned by Administrators, with a protected list that
// gives Administrators and SYSTEM full control. False (and the platform's error) when it cannot be
// created, also when it already exists: an existing folder is judged, never taken over.
bool CreateAdminOnlyFolder(const std::wstring& folder);

// Tests: answers a folder's descriptor as SDDL text in place of the platform (no answer: the folder
// cannot be read). An empty function restores the platform.
using FolderSecurityReader = std::function<std::optional<std::wstring>(const std::wstring& folder)>;
void SetFolderSecurityReaderForTesting(FolderSecurityReader reader);

// Tests: answers a folder's attributes in place of the platform (Wine makes no junctions). An empty
// function restores the platform.
using FolderAttributesReader = std::function<DWORD(const std::wstring& folder)>;
void SetFolderAttributesReaderForTesting(FolderAttributesReader reader);

}  // namespace kyr
