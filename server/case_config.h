#pragma once
// What the support server hands to the client of a case: the configuration document
// ("generalconfig.xml" form, root `config`) and the case's client download, which is the generic
// client program with that configuration appended as a scrambled data block behind a 40-byte
// trailer (core/data_trailer.h, core/config_scramble.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/utf_text.h"
#include "server/server_store.h"

namespace kyr::server {

// Text helpers shared by the server's parts.
std::string XmlEscape(const std::string& text);
// Strict UTF-8 to UTF-16; empty on malformed input.
using core::Utf8ToUtf16;
// UTF-16LE bytes without byte-order mark.
std::string Utf16LeBytes(const std::u16string& text);
// "MM/DD/YYYY hh:mm:ss" of a UTC time (seconds since 1970).
std::string FormatCaseTime(int64_t seconds);
// Strict decimal numbers: optional '-' (signed only), digits only, within range.
std::optional<int64_t> ParseInt64(const std::string& text);
std::optional<uint32_t> ParseUInt32(const std::string& text);
// Text from outside (a client's file names, an archive's member names) made safe for an operator's
// terminal and the log: C0 controls, DEL and bytes that are not UTF-8 become \xNN; C1 controls and
// the characters that reorder or break a line (bidirectional overrides, U+2028/U+2029) become
// \uNNNN. Everything else, other languages' letters included, stays as it is.
std::string PrintableText(const std::string& text);
// A new random GUID in upper case, without braces.
std::string NewGuid();

// The client copies the case's e-mail, products and comment into the `metadata` header of every
// pre-upload, and the HTTP library refuses header lines over 8 KiB. Besides them the header holds
// at most about 2 KiB of the machine's own fields; the case's text may take this many bytes as the
// client writes it (UTF-8, XML-escaped), so that every upload of the case gets through.
constexpr size_t kMaxCaseTextBytes = 5120;
// False, with an error an operator can act on, when the case's text would not fit.
bool CheckCaseTextFits(const CaseRecord& record, std::string& error);

// The configuration document of a case, as UTF-8 XML text without declaration.
std::string BuildCaseConfigXml(const CaseRecord& record);

// Builds the case's client download from the client program's bytes: a block appended by an
// earlier preparation is replaced, not stacked. Fails (with a reason) when the program carries a
// trailer that does not describe a block right before it, or the result would not fit a trailer.
bool BuildCaseDownload(const std::vector<uint8_t>& program, const CaseRecord& record, std::vector<uint8_t>& download,
                       std::string& error);

// Reads the whole file; empty on failure.
std::optional<std::vector<uint8_t>> ReadFileBytes(const std::string& path);
// Writes through a temporary file in the same folder and renames it over the target.
bool WriteFileAtomically(const std::string& path, const uint8_t* data, size_t bytes, std::string& error);

}  // namespace kyr::server
