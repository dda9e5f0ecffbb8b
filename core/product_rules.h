#pragma once
// The platform-free rules of product detection: how a detected version is split, how a registry
// text is cut down by its markers, how two versions compare, which registry or file-system view
// an item asks for, and the operating-system name the detection documents know.
#include <string>
#include <vector>

namespace kyr::core {

// "10.7.0.1234" gives version "10.7" and build "0.1234": the text is split at its second ".".
// A version with fewer than two dots is kept whole, with an empty build.
void SplitDetectedVersion(const std::wstring& text, std::wstring& version, std::wstring& build);

// The part of a version before its first "." (the whole text when it has none).
std::wstring MajorVersionOf(const std::wstring& version);

// Compares two version texts read as "%d.%d.%d.%d" (missing parts -1; when neither has a fourth
// part the third moves there, so 8.5.3 compares as 8.5.0.3). Major: A greater 0, smaller 2;
// minor, third and fourth: A greater 8, smaller 4; equal 8.
int CompareVersionTexts(const std::wstring& a, const std::wstring& b);

// Marker steps of the registry reader, on a result and markers already lower-cased.
// Mask 0x08 keeps the text between start and end (to the end of the text when the end marker
// is empty, missing or directly after the start marker); false when the start marker is missing.
bool CutBetweenMarkers(const std::wstring& text, const std::wstring& start, const std::wstring& end, std::wstring& out);
// Mask 0x40: for each value name holding the marker, the part after it; joined with ",".
std::wstring NamesAfterMarker(const std::vector<std::wstring>& names, const std::wstring& marker);

// An engine or DAT version inside a registry value: it begins after the marker (at the start of
// the value when the marker is empty) and ends at the next "," or at the end, blanks trimmed.
// Empty when the marker is not in the value.
std::wstring VersionAfterMarker(const std::wstring& value, const std::wstring& marker);

// The view an item's "osbit" attribute selects on this system.
enum class ItemView { Skip, Default, Native64, Redirected32 };
ItemView ViewForOsBit(unsigned osbit, bool windows64);

// The operating-system name of the detection documents ("XP", "Windows7", ... or "Unknown")
// followed by "_SP" and the service-pack number. productType: 1 workstation, 2 domain
// controller, 3 server.
std::wstring OsNameFor(unsigned platformId, unsigned major, unsigned minor, unsigned productType, unsigned servicePack);

}  // namespace kyr::core
