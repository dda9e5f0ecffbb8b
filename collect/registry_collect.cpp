/*
 * Exports a registry key to a text file in the layout of a registry editor export, written as
 * UTF-16 with a byte order mark. Collect parses the target, checks that the key opens, creates the
 * file and gathers text in m_pending. m_tree.AppendTree or ExportInParallel fills that buffer, and
 * FlushIfFull hands it to WritePending whenever it reaches kFlushBytes. WriteText writes in chunks
 * and sets m_writeFailed on the first error; the callback passes that to AppendTree and later
 * writes stop. AppendValueData formats the data of one value by its type.
 */
#include "collect/registry_collect.h"

#include "win/registry.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "collect/wow64.h"
#include "win/text.h"

namespace kyr {

namespace {

// The largest expansion, in characters without the terminator, that fits the first buffer given to
// ExpandEnvironmentStringsW.
constexpr DWORD kMaxExpandedChars = 32767;

// Header line of the export, written right after the byte order mark.
constexpr wchar_t kFirstLine[] = L"Windows Registry Editor Version 5.00\r\n";
constexpr wchar_t kHexDigits[] = L"0123456789ABCDEF";


bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; }

// The text of a string value: its characters up to the first zero (or all of them when the
// data carries no terminator). An odd last byte is no character and is left out.
std::wstring_view StringData(const BYTE* data, DWORD bytes) {
    // Dividing by two drops an odd last byte: 7 bytes give 3 characters.
    std::wstring_view text(reinterpret_cast<const wchar_t*>(data), bytes / sizeof(wchar_t));
    size_t end = text.find(L'\0');
    return end == std::wstring_view::npos ? text : text.substr(0, end);
}

void AppendQuoted(std::wstring& out, std::wstring_view text) {
    out += L'"';
    out += text;
    out += L'"';
}

void AppendHexBytes(std::wstring& out, const BYTE* data, DWORD bytes) {
    // Without this return, bytes * 3 - 1 would wrap around for zero and resize to an enormous
    // length.
    if (bytes == 0) return;
    size_t start = out.size();
    // Two digits per byte plus a comma between bytes: 3 bytes, "01,A0,FF", take 3 * 3 - 1 = 8
    // characters, written in place.
    out.resize(start + size_t(bytes) * 3 - 1);
    wchar_t* p = out.data() + start;
    for (DWORD i = 0; i < bytes; ++i) {
        if (i) *p++ = L',';
        *p++ = kHexDigits[data[i] >> 4];
        *p++ = kHexDigits[data[i] & 0x0F];
    }
}

void AppendHexNumber(std::wstring& out, unsigned long long value, int minDigits) {
    // Sixteen digits hold any 64-bit value; digits are gathered lowest first and written out in
    // reverse.
    wchar_t digits[16];
    int count = 0;
    do {
        digits[count++] = kHexDigits[value & 0x0F];
        value >>= 4;
    } while (value);
    // Zeros pad to minDigits, so 26 with 8 gives "0000001A". A longer value keeps all its digits.
    for (int i = count; i < minDigits; ++i) out += L'0';
    while (count) out += digits[--count];
}


void AppendRawWithType(std::wstring& out, DWORD type, const BYTE* data, DWORD bytes) {
    // Types without a form of their own, and DWORD or QWORD data of the wrong size, come out as
    // "hex(<type in decimal>):" and the bytes, for example "hex(4):01,02,03" for a 3-byte DWORD.
    out += L"hex(";
    AppendDecimal(out, type);
    out += L"):";
    AppendHexBytes(out, data, bytes);
}

}  // namespace

CKYRRegistryCollect::CKYRRegistryCollect() = default;

void CKYRRegistryCollect::AppendValueData(std::wstring& out, DWORD type, const BYTE* data, DWORD bytes) {
    switch (type) {
        case REG_SZ:
            AppendQuoted(out, StringData(data, bytes));
            return;
        case REG_EXPAND_SZ: {
            std::wstring source(StringData(data, bytes));
            // One buffer per thread: exports hold many such values.
            thread_local std::wstring expanded;
            // Resized on every call so that the capacity passed below matches the buffer, even
            // after a longer expansion enlarged it.
            expanded.resize(kMaxExpandedChars + 1);
            // Returns the length needed including the terminator, or zero on failure.
            DWORD chars = ::ExpandEnvironmentStringsW(source.c_str(), expanded.data(), kMaxExpandedChars + 1);
            if (chars > kMaxExpandedChars + 1) {
                // Longer than the usual limit: take the size the platform asks for rather than
                // showing a cut or empty text.
                expanded.resize(chars);
                chars = ::ExpandEnvironmentStringsW(source.c_str(), expanded.data(), chars);
            }
            // Zero, or a size still too small because the environment changed between the calls,
            // falls back to the stored text.
            if (chars == 0 || chars > expanded.size()) {
                AppendQuoted(out, Trim(source));  // not expandable: show the text as stored
            } else {
                // chars - 1 drops the terminator counted in the return; surrounding whitespace is
                // trimmed in both cases.
                AppendQuoted(out, Trim(std::wstring_view(expanded.data(), chars - 1)));
            }
            return;
        }
        case REG_BINARY:
            out += L"hex:";
            AppendHexBytes(out, data, bytes);
            return;
        case REG_DWORD:
            // Only exactly four bytes are read as a number.
            if (bytes != sizeof(DWORD)) break;  // malformed: shown as raw bytes below
            {
                DWORD value;
                // memcpy reads the value without assuming the data is aligned.
                std::memcpy(&value, data, sizeof(value));
                out += L"dword:";
                // Example: 26 is written as "dword:0000001A(26)".
                AppendHexNumber(out, value, 8);
                out += L'(';
                AppendDecimal(out, value);
                out += L')';
            }
            return;
        // Strings are joined with single spaces and trailing whitespace is trimmed, so "a\0b\0\0"
        // gives "a b". Reading stops at the first empty string, so entries after an empty one are
        // not shown. Data without a final terminator still yields its last string.
        case REG_MULTI_SZ: {
            std::wstring_view all(reinterpret_cast<const wchar_t*>(data), bytes / sizeof(wchar_t));
            std::wstring joined;
            size_t pos = 0;
            while (pos < all.size()) {
                size_t end = all.find(L'\0', pos);
                if (end == std::wstring_view::npos) end = all.size();
                if (end == pos) break;  // the empty string that ends the list
                joined.append(all.substr(pos, end - pos));
                joined += L' ';
                pos = end + 1;
            }
            size_t last = joined.size();
            while (last && IsSpace(joined[last - 1])) --last;
            joined.resize(last);
            AppendQuoted(out, joined);
            return;
        }
        case REG_QWORD:
            if (bytes != sizeof(ULONGLONG)) break;
            {
                ULONGLONG value;
                std::memcpy(&value, data, sizeof(value));
                out += L"qword:";
                // Also padded to eight hex digits only; larger values use as many digits as they
                // need.
                AppendHexNumber(out, value, 8);
                out += L'(';
                AppendDecimal(out, value);
                out += L')';
            }
            return;
        default:
            break;
    }
    AppendRawWithType(out, type, data, bytes);
}

bool CKYRRegistryCollect::Collect(const std::wstring& target, const std::wstring& label) {
    WriteLog(InformationLog, L"Registry key collection %s : Name %s", target.c_str(), label.c_str());

    // Only a leading "#" marks a values-only export: key names may contain "#" themselves
    // (device interface keys do), and such a target is exported like any other.
    std::wstring spec = target;
    bool valuesOnly = false;
    // Example: "#HKLM\Software\X" gives root "HKLM" and key path "Software\X", with valuesOnly
    // set.
    if (!spec.empty() && spec[0] == L'#') {
        valuesOnly = true;
        spec.erase(0, 1);
    }

    size_t slash = spec.find(L'\\');
    // A bare root such as "HKLM" has no backslash and is refused. "HKLM\" gives an empty key path,
    // which names the root itself.
    if (slash == std::wstring::npos) {
        WriteLog(ErrorLog, L"Registry target %s has no key path", target.c_str());
        return false;
    }
    std::wstring rootText = spec.substr(0, slash);
    std::wstring keyPath = spec.substr(slash + 1);

    // A run cancelled before the export starts returns true and creates no file.
    if (CancelRequested()) return true;

    // PredefinedKeyByName gets the root name without its 64 marker.
    if (rootText.compare(0, 2, L"64") == 0) rootText.erase(0, 2);
    const REGSAM view = RegistryViewFlag(true);
    m_tree.view = view;

    HKEY root = PredefinedKeyByName(rootText);
    if (!root) {
        WriteLog(ErrorLog, L"Unknown registry root %s", rootText.c_str());
        return false;
    }
    {
        UniqueHKey probe;
        // Opened only to check that the key exists and can be read, so a missing key fails before
        // any file is created; the handle closes at the end of the block.
        LONG rc = ::RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_QUERY_VALUE | view, probe.put());
        if (rc != ERROR_SUCCESS) {
            WriteLog(ErrorLog, L"Failed to open registry key %s Error %u", keyPath.c_str(), static_cast<unsigned>(rc));
            return false;
        }
    }

    std::wstring path = resultFolder + label + L".txt";
    // OPEN_ALWAYS followed by SetEndOfFile at offset zero empties any file left by an earlier
    // export.
    m_file.reset(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!m_file || !::SetEndOfFile(m_file.get())) {
        WriteLog(ErrorLog, L"Failed to create registry export %s Error %u", path.c_str(),
                 static_cast<unsigned>(::GetLastError()));
        m_file.reset();
        return false;
    }
    // Reset for each export, since these fields stay in the object between calls.
    m_writeFailed = false;
    m_pending.clear();
    // Leaves 0x10000 characters of room past the flush threshold, because the buffer is checked
    // only between appends.
    m_pending.reserve(kFlushBytes / sizeof(wchar_t) + 0x10000);
    // The byte order mark makes the file read as UTF-16 little-endian.
    m_pending += L'\xFEFF';
    m_pending += kFirstLine;

    // An empty key path shows the root alone, without a trailing backslash.
    std::wstring displayPath = keyPath.empty() ? rootText : rootText + L"\\" + keyPath;
    unsigned threads = m_threads;
    // A count of zero means the count is taken from the processors, between 1 and
    // kMaxExportThreads.
    if (threads == 0) {
        SYSTEM_INFO info{};
        ::GetNativeSystemInfo(&info);
        // Most of an export's time is spent waiting on registry calls, so a second thread pays
        // even where the processors are few; on a machine busy with other work one thread can be
        // as fast (SetExportThreads picks the count).
        threads = std::clamp<unsigned>(info.dwNumberOfProcessors, 1, kMaxExportThreads);
    }
    // Values-only exports, and single-thread ones, run on this thread. The callback flushes a full
    // buffer and returns false once a write has failed.
    bool exported = valuesOnly || threads <= 1
                        ? m_tree.AppendTree(root, displayPath, keyPath, valuesOnly, m_pending,
                                            [this] {
                                                FlushIfFull();
                                                return !m_writeFailed;
                                            })
                        : ExportInParallel(root, displayPath, keyPath, threads);
    // Only a completed export writes its remainder; on failure the buffered text is dropped.
    if (exported) WritePending();

    bool ok = exported && !m_writeFailed;
    if (!ok) {
        // An interrupted or short export leaves an empty file rather than a partial one that
        // would look complete.
        ::SetFilePointer(m_file.get(), 0, nullptr, FILE_BEGIN);
        ::SetEndOfFile(m_file.get());
        if (m_writeFailed) WriteLog(ErrorLog, L"Failed to write registry export %s", path.c_str());
    }
    // Closing the file and releasing the buffer means neither is held between exports.
    m_file.reset();
    m_pending.clear();
    m_pending.shrink_to_fit();
    return ok;
}

void CKYRRegistryCollect::FlushIfFull() {
    // kFlushBytes counts bytes, so the character count is doubled first.
    if (m_pending.size() * sizeof(wchar_t) >= kFlushBytes) WritePending();
}

void CKYRRegistryCollect::WritePending() {
    WriteText(m_pending);
    m_pending.clear();
}

void CKYRRegistryCollect::WriteText(const std::wstring& text) {
    const BYTE* data = reinterpret_cast<const BYTE*>(text.data());
    size_t left = text.size() * sizeof(wchar_t);
    while (left && !m_writeFailed) {
        // Chunks of at most 0x4000000 bytes keep each write size within a DWORD even when the
        // buffer is larger.
        DWORD chunk = static_cast<DWORD>(left > 0x4000000 ? 0x4000000 : left);
        DWORD written = 0;
        if (!::WriteFile(m_file.get(), data, chunk, &written, nullptr) || written != chunk) {
            WriteLog(ErrorLog, L"Registry export write failed Error %u", static_cast<unsigned>(::GetLastError()));
            // The flag ends this loop and, through the callback, the tree walk; Collect then
            // empties the file.
            m_writeFailed = true;
        }
        // A partial write still advances the pointer, but the loop ends because the flag is set.
        data += written;
        left -= written;
    }
}

}  // namespace kyr
