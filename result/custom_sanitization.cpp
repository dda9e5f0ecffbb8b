#include "result/custom_sanitization.h"

#include <windows.h>

// Boost.Regex turns its Win32 locale traits off for GCC on Windows (an old code-generation
// worry that no longer applies); the traits header itself works, and it is the only source of
// Unicode case mapping here: no ICU exists for this target. w32_regex_traits<wchar_t> folds case
// through the platform's LCMapStringW, so "É" and "é" match each other.
#include <boost/regex.hpp>
#include <boost/regex/v5/w32_regex_traits.hpp>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

// Case mapping and character classes of the whole Basic Multilingual Plane, taken from the
// platform once. The stock traits ask the platform for every character they compare (one
// LCMapStringW or GetStringTypeExW call each), which makes matching some fifty times slower.
struct CharacterTables {
    std::vector<wchar_t> lower;
    std::vector<WORD> type;  // CT_CTYPE1 bits

    CharacterTables() : lower(0x10000), type(0x10000) {
        const LCID locale = ::GetUserDefaultLCID();
        std::vector<wchar_t> all(0x10000);
        for (size_t c = 0; c < all.size(); ++c) all[c] = static_cast<wchar_t>(c);
        // Surrogate halves mean nothing alone: they map to themselves and belong to no class.
        const size_t surrogates = 0xD800, afterSurrogates = 0xE000;
        for (auto [from, to] : {std::pair<size_t, size_t>{0, surrogates}, {afterSurrogates, 0x10000}}) {
            const int count = static_cast<int>(to - from);
            if (::LCMapStringW(locale, LCMAP_LOWERCASE, all.data() + from, count, lower.data() + from, count) != count) {
                for (size_t c = from; c < to; ++c) {
                    if (::LCMapStringW(locale, LCMAP_LOWERCASE, &all[c], 1, &lower[c], 1) != 1) lower[c] = all[c];
                }
            }
            if (!::GetStringTypeExW(locale, CT_CTYPE1, all.data() + from, count, type.data() + from)) {
                for (size_t c = from; c < to; ++c) {
                    if (!::GetStringTypeExW(locale, CT_CTYPE1, &all[c], 1, &type[c])) type[c] = 0;
                }
            }
        }
        for (size_t c = surrogates; c < afterSurrogates; ++c) {
            lower[c] = static_cast<wchar_t>(c);
            type[c] = 0;
        }
    }
};

const CharacterTables& Tables() {
    static const CharacterTables tables;
    return tables;
}

// The platform's locale traits with their per-character questions answered from the tables.
class TableRegexTraits : public boost::w32_regex_traits<wchar_t> {
    using Masks = boost::BOOST_REGEX_DETAIL_NS::w32_regex_traits_implementation<wchar_t>;

public:
    wchar_t translate(wchar_t c) const { return c; }
    wchar_t translate(wchar_t c, bool icase) const { return icase ? Tables().lower[c] : c; }
    wchar_t translate_nocase(wchar_t c) const { return Tables().lower[c]; }
    wchar_t tolower(wchar_t c) const { return Tables().lower[c]; }
    bool isctype(wchar_t c, char_class_type f) const {
        if ((f & Masks::mask_base) && (Tables().type[c] & f & Masks::mask_base)) return true;
        if ((f & Masks::mask_unicode) && boost::BOOST_REGEX_DETAIL_NS::is_extended(c)) return true;
        if ((f & Masks::mask_word) && c == L'_') return true;
        if ((f & Masks::mask_vertical) && (boost::BOOST_REGEX_DETAIL_NS::is_separator(c) || c == L'\v')) return true;
        if ((f & Masks::mask_horizontal) && isctype(c, 0x0008u) && !isctype(c, Masks::mask_vertical)) return true;
        return false;
    }
};

using Regex = boost::basic_regex<wchar_t, TableRegexTraits>;

const auto kCompileFlags = boost::regex_constants::perl | boost::regex_constants::icase;
// An empty match masks nothing; replacing it would only scatter "%%%%" between characters.
const auto kMatchFlags = boost::regex_constants::match_default | boost::regex_constants::match_not_null;
const auto kReplaceFlags = kMatchFlags | boost::regex_constants::format_literal;

constexpr size_t kBlockBytes = 1 << 20;
// Output beyond this goes to a temporary file rather than memory.
constexpr size_t kSpillBytes = 4u << 20;

const wchar_t* const kTextExtensions[] = {
    L".csv",  L".nfo",     L".txt",   L".xml",   L".xsd",  L".ini",        L".log",   L".config", L".err",
    L".properties", L".conv", L".types", L".cnf", L".vds", L".html", L".xsl", L".lo", L".sam",
    L".txml", L".options", L".l",     L".utf8",  L".varfile", L".js",      L".cpp",   L".h",      L".css",
};

std::wstring ExtensionOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    const size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return {};
    return path.substr(dot);
}

bool ContainsNoCase(const std::wstring& text, const std::wstring& part) {
    return ToLower(text).find(ToLower(part)) != std::wstring::npos;
}

bool IsProgramFile(const std::wstring& path) {
    const std::wstring extension = ExtensionOf(path);
    return EqualsNoCase(extension, L".exe") || EqualsNoCase(extension, L".dll");
}

// Splits a text into expressions: at "," for a list, at line ends for a file. Items are trimmed;
// blank ones are passed over.
std::vector<std::wstring> SplitExpressions(const std::wstring& text, bool lines) {
    std::vector<std::wstring> items;
    size_t start = 0;
    for (;;) {
        const size_t end = lines ? text.find(L'\n', start) : text.find(L',', start);
        std::wstring item = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (lines && !item.empty() && item.back() == L'\r') item.pop_back();
        // A file's lines are taken as they stand apart from the line end; only all-blank ones go.
        if (lines) {
            if (!Trim(item).empty()) items.push_back(item);
        } else {
            item = Trim(item);
            if (!item.empty()) items.push_back(item);
        }
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return items;
}

bool ValidUtf8(const uint8_t* p, size_t count) {
    return count == 0 ||
           ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(p),
                                 static_cast<int>(count), nullptr, 0) > 0;
}

// The text of a whole expression file: BOM-marked UTF-16LE or UTF-8, UTF-8 when valid, else ANSI.
std::wstring DecodeWholeText(const std::vector<uint8_t>& bytes) {
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        std::wstring text((bytes.size() - 2) / 2, L'\0');
        if (!text.empty()) std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
        return text;
    }
    size_t skip = 0;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) skip = 3;
    std::string_view view(reinterpret_cast<const char*>(bytes.data()) + skip, bytes.size() - skip);
    if (skip || ValidUtf8(bytes.data(), bytes.size())) return Utf8ToWide(view);
    return AnsiToWide(view);
}

// A file without a byte-order mark whose first bytes look like UTF-16LE text: most high bytes
// zero, no low byte zero.
bool LooksLikeUtf16(const uint8_t* p, size_t count) {
    count = std::min<size_t>(count, 4096) & ~size_t{1};
    if (count < 4) return false;
    size_t zeroHigh = 0, zeroLow = 0;
    for (size_t n = 0; n < count; n += 2) {
        if (p[n] == 0) ++zeroLow;
        if (p[n + 1] == 0) ++zeroHigh;
    }
    const size_t pairs = count / 2;
    return zeroLow == 0 && zeroHigh * 10 >= pairs * 7;
}

enum class Encoding { kEightBit, kUtf8, kUtf16 };

}  // namespace

const wchar_t* CustomExpressionMessage(CustomExpressionError error) {
    switch (error) {
        case CustomExpressionError::kNone: return L"";
        case CustomExpressionError::kEmptyList: return L"Please input the regular expression.";
        case CustomExpressionError::kNotTextFile: return L"Please use text file as input regex file.";
        case CustomExpressionError::kFileMissing: return L"Please input valid file.";
        case CustomExpressionError::kBadExpression: return L"One of the regular expression is not proper.";
        case CustomExpressionError::kBadOption: return L"Please input the regular expression.";
    }
    return L"";
}

bool IsCustomSanitizationTextFile(const std::wstring& path) {
    if (ContainsNoCase(path, L"Result.xml")) return false;
    const std::wstring extension = ExtensionOf(path);
    if (extension.empty()) return false;
    for (const wchar_t* text : kTextExtensions) {
        if (EqualsNoCase(extension, text)) return true;
    }
    return false;
}

namespace {

// Whether an expression finds in a run of lines joined by LF a match starting in every line in
// which it finds one when given that line alone. That holds unless the expression looks beyond
// its line: anchors to the whole text (\A \z \Z \G and the like), \B, negative look-around,
// or a switch that turns multi-line ^ and $ off. Such an expression is tried line by line.
bool SearchableAcrossLines(const std::wstring& expression) {
    for (const wchar_t* construct : {L"\\A", L"\\`", L"\\z", L"\\Z", L"\\'", L"\\G", L"\\B", L"(?!", L"(?<!"}) {
        if (expression.find(construct) != std::wstring::npos) return false;
    }
    for (size_t at = expression.find(L"(?"); at != std::wstring::npos; at = expression.find(L"(?", at + 2)) {
        size_t n = at + 2;
        while (n < expression.size() && std::iswalpha(expression[n])) ++n;
        if (n < expression.size() && expression[n] == L'-') return false;
    }
    return true;
}

// Where a bracket set that opens at `open` ends (its "]"), or npos. A "]" right after "[" or "[^"
// belongs to the set; escapes and POSIX classes ("[:alpha:]") inside it are stepped over.
size_t SetEnd(const std::wstring& expression, size_t open) {
    size_t n = open + 1;
    if (n < expression.size() && expression[n] == L'^') ++n;
    if (n < expression.size() && expression[n] == L']') ++n;
    for (; n < expression.size(); ++n) {
        if (expression[n] == L'\\') {
            ++n;
        } else if (expression[n] == L'[' && n + 1 < expression.size() && std::wcschr(L":.=", expression[n + 1])) {
            const size_t close = expression.find(std::wstring(1, expression[n + 1]) + L"]", n + 2);
            if (close == std::wstring::npos) return std::wstring::npos;
            n = close + 1;
        } else if (expression[n] == L']') {
            return n;
        }
    }
    return std::wstring::npos;
}

// A piece of text every match of the expression contains, for finding quickly the lines that
// cannot match: the longest run of plain characters in the expression's top-level sequence, each
// character neither quantified nor optional. Empty when the expression has top-level
// alternatives, inline switches or quoting (they change what its characters mean), anything this
// reading does not follow, or no run of at least three characters.
std::wstring RequiredLiteral(const std::wstring& expression) {
    if (expression.find(L"(?") != std::wstring::npos || expression.find(L"\\Q") != std::wstring::npos) return {};
    std::wstring best, run;
    auto endRun = [&]() {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    int depth = 0;
    for (size_t n = 0; n < expression.size(); ++n) {
        const wchar_t c = expression[n];
        if (c == L'[') {
            n = SetEnd(expression, n);
            if (n == std::wstring::npos) return {};
            if (depth == 0) endRun();
            continue;
        }
        if (depth > 0) {  // inside a group: only where it ends matters here
            if (c == L'\\') ++n;
            else if (c == L'(') ++depth;
            else if (c == L')') --depth;
            continue;
        }
        wchar_t literal = 0;
        if (c == L'|') return {};
        if (c == L'\\') {
            if (n + 1 >= expression.size()) return {};
            const wchar_t next = expression[++n];
            if (next > 0x7F) return {};
            if (std::iswalnum(next)) {
                endRun();
                // Escapes that carry more characters (codes, names, references) end the reading.
                if (!std::wcschr(L"bBdDwWsSAzZGhHvVRXCKnrtfea", next)) return best.size() >= 3 ? best : std::wstring();
                continue;
            }
            literal = next;
        } else if (c == L'(') {
            endRun();
            depth = 1;
            continue;
        } else if (c == L'{') {
            endRun();
            const size_t close = expression.find(L'}', n);
            if (close == std::wstring::npos) return {};
            n = close;
            continue;
        } else if (std::wcschr(L".^$)]}*+?", c)) {
            endRun();
            continue;
        } else {
            literal = c;
        }
        // A quantifier after it makes the character optional or repeated: not part of a run.
        if (n + 1 < expression.size() && std::wcschr(L"*+?{", expression[n + 1])) {
            endRun();
            continue;
        }
        run += literal;
    }
    endRun();
    return best.size() >= 3 ? best : std::wstring();
}

}  // namespace

struct CCustomSanitization::Impl {
    std::vector<Regex> expressions;
    std::vector<bool> acrossLines;  // SearchableAcrossLines, per expression
    // The same expressions over 8-bit characters, for text that is all ASCII, where they mean
    // exactly what the wide ones mean and run several times faster (sets become byte maps).
    // Only for expressions that are ASCII themselves; empty where that does not compile.
    std::vector<std::optional<boost::regex>> asciiExpressions;
    // RequiredLiteral of each expression, in lower case (empty: none).
    std::vector<std::wstring> literals;

    // Marks the lines of `text` (lines joined by LF; lineStarts holds where each begins) in which
    // some expression may match. Every other line is left unchanged by ApplyInPlace. `ascii`,
    // when not null, is the same text as 8-bit characters (it is all ASCII).
    void FindCandidateLines(const std::wstring& text, const std::string* ascii, const std::vector<size_t>& lineStarts,
                            std::vector<char>& candidate) const {
        candidate.assign(lineStarts.size(), 0);
        std::wstring lowered;
        try {
            for (size_t e = 0; e < expressions.size(); ++e) {
                if (!literals[e].empty()) {
                    // A line can only match where it holds the literal: no need to run the expression.
                    if (lowered.empty()) {
                        lowered.resize(text.size());
                        const std::vector<wchar_t>& lower = Tables().lower;
                        for (size_t n = 0; n < text.size(); ++n) lowered[n] = lower[static_cast<uint16_t>(text[n])];
                    }
                    for (size_t at = lowered.find(literals[e]); at != std::wstring::npos;) {
                        const size_t line = static_cast<size_t>(std::upper_bound(lineStarts.begin(), lineStarts.end(), at) -
                                                                lineStarts.begin()) - 1;
                        candidate[line] = 1;
                        if (line + 1 >= lineStarts.size()) break;
                        at = lowered.find(literals[e], lineStarts[line + 1]);
                    }
                    continue;
                }
                if (!acrossLines[e]) {
                    candidate.assign(lineStarts.size(), 1);
                    return;
                }
                if (ascii && asciiExpressions[e]) {
                    MarkMatchingLines(*ascii, *asciiExpressions[e], lineStarts, candidate);
                } else {
                    MarkMatchingLines(text, expressions[e], lineStarts, candidate);
                }
            }
        } catch (const std::exception&) {
            candidate.assign(lineStarts.size(), 1);  // each line then gets its own try
        }
    }

    template <typename Text, typename Expression>
    static void MarkMatchingLines(const Text& text, const Expression& expression, const std::vector<size_t>& lineStarts,
                                  std::vector<char>& candidate) {
        size_t position = 0;
        boost::match_results<typename Text::const_iterator> match;
        while (position < text.size()) {
            auto flags = kMatchFlags;
            if (position) flags |= boost::regex_constants::match_prev_avail;
            if (!boost::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(position), text.cend(), match,
                                     expression, flags)) {
                break;
            }
            const size_t start = static_cast<size_t>(match[0].first - text.cbegin());
            const size_t line = static_cast<size_t>(std::upper_bound(lineStarts.begin(), lineStarts.end(), start) -
                                                    lineStarts.begin()) - 1;
            candidate[line] = 1;
            position = line + 1 < lineStarts.size() ? lineStarts[line + 1] : text.size();
        }
    }

    // Applies every expression in order; true when the text changed.
    bool ApplyInPlace(std::wstring& text) const {
        bool changed = false;
        try {
            for (const Regex& expression : expressions) {
                if (!boost::regex_search(text.cbegin(), text.cend(), expression, kMatchFlags)) continue;
                text = boost::regex_replace(text, expression, std::wstring(kCustomReplacement), kReplaceFlags);
                changed = true;
            }
        } catch (const std::exception&) {
            // The matcher gave up (too complex a match, or out of memory): nothing of this text
            // may leave unmasked.
            text = kCustomReplacement;
            return true;
        }
        return changed;
    }
};

CCustomSanitization::CCustomSanitization() : m_impl(std::make_unique<Impl>()) {}
CCustomSanitization::~CCustomSanitization() = default;
CCustomSanitization::CCustomSanitization(CCustomSanitization&&) noexcept = default;
CCustomSanitization& CCustomSanitization::operator=(CCustomSanitization&&) noexcept = default;

void CCustomSanitization::Clear() {
    if (m_impl) m_impl->expressions.clear();
}

bool CCustomSanitization::Present() const { return m_impl && !m_impl->expressions.empty(); }

size_t CCustomSanitization::Count() const { return m_impl ? m_impl->expressions.size() : 0; }

bool CCustomSanitization::Load(int option, const std::wstring& text, CustomExpressionError* error) {
    if (!m_impl) m_impl = std::make_unique<Impl>();
    m_impl->expressions.clear();
    auto refuse = [&](CustomExpressionError why, const std::wstring& detail) {
        if (error) *error = why;
        WriteLog(ErrorLog, L"Custom sanitization refused (option %d): %s %s", option, CustomExpressionMessage(why),
                 detail.c_str());
        return false;
    };

    std::vector<std::wstring> items;
    if (option == kCustomSanitizeList) {
        items = SplitExpressions(text, false);
        if (items.empty()) return refuse(CustomExpressionError::kEmptyList, L"");
    } else if (option == kCustomSanitizeFile) {
        const std::wstring path = Trim(text);
        if (path.size() < 4 || !EqualsNoCase(path.substr(path.size() - 4), L".txt")) {
            return refuse(CustomExpressionError::kNotTextFile, path);
        }
        if (!FileExists(path)) return refuse(CustomExpressionError::kFileMissing, path);
        std::optional<std::vector<uint8_t>> bytes = ReadWholeFile(path);
        if (!bytes) return refuse(CustomExpressionError::kFileMissing, path);
        items = SplitExpressions(DecodeWholeText(*bytes), true);
        if (items.empty()) return refuse(CustomExpressionError::kEmptyList, path);
    } else {
        return refuse(CustomExpressionError::kBadOption, L"");
    }

    std::vector<Regex> compiled;
    std::vector<bool> acrossLines;
    std::vector<std::optional<boost::regex>> asciiCompiled;
    compiled.reserve(items.size());
    for (const std::wstring& item : items) {
        try {
            compiled.emplace_back(item, kCompileFlags);
        } catch (const std::exception& e) {
            return refuse(CustomExpressionError::kBadExpression, item + L": " + Utf8ToWide(e.what()));
        }
        acrossLines.push_back(SearchableAcrossLines(item));
        asciiCompiled.emplace_back();
        if (std::all_of(item.begin(), item.end(), [](wchar_t c) { return c < 0x80; })) {
            try {
                asciiCompiled.back().emplace(std::string(item.begin(), item.end()), kCompileFlags);
            } catch (const std::exception&) {
                asciiCompiled.back().reset();  // e.g. \x{100}: only the wide form can say it
            }
        }
    }
    m_impl->expressions = std::move(compiled);
    m_impl->acrossLines = std::move(acrossLines);
    m_impl->asciiExpressions = std::move(asciiCompiled);
    m_impl->literals.clear();
    for (const std::wstring& item : items) {
        std::wstring literal = RequiredLiteral(item);
        for (wchar_t& c : literal) c = Tables().lower[static_cast<uint16_t>(c)];
        m_impl->literals.push_back(std::move(literal));
    }
    if (error) *error = CustomExpressionError::kNone;
    WriteLog(InformationLog, L"Custom sanitization: %u expression(s) loaded",
             static_cast<unsigned>(m_impl->expressions.size()));
    return true;
}

std::wstring CCustomSanitization::Apply(const std::wstring& text) const {
    std::wstring out = text;
    if (Present()) m_impl->ApplyInPlace(out);
    return out;
}

namespace {

// Rewrites one file's bytes line by line into an output that stays in memory until it grows
// large, then goes on in a temporary file.
class LineRewriter {
public:
    LineRewriter(const CCustomSanitization::Impl& impl, Encoding encoding) : m_impl(impl), m_encoding(encoding) {}
    ~LineRewriter() {
        m_spill.reset();
        if (!m_spillPath.empty()) ::DeleteFileW(m_spillPath.c_str());
    }

    bool Changed() const { return m_changed; }

    // Appends bytes that are passed through untouched (byte-order mark, a stray last byte).
    bool PassThrough(const uint8_t* p, size_t count) { return Emit(p, count); }

    // Treats every whole line of `pending` and removes it; with `last`, the rest too. The lines
    // are first searched together; only lines where an expression may match are treated one by
    // one, the others are copied as they are.
    bool Consume(std::vector<uint8_t>& pending, bool last) {
        const size_t unit = m_encoding == Encoding::kUtf16 ? 2 : 1;
        const uint8_t* data = pending.data();
        const size_t size = pending.size();

        // Lines: [begin, end) without the LF; `hasEnd` when an LF follows.
        m_lines.clear();
        size_t start = 0;
        while (start < size) {
            size_t lineEnd = FindLineEnd(data, start, size);
            const bool hasEnd = lineEnd != size;
            if (hasEnd) {
                m_lines.push_back({start, lineEnd, true});
                start = lineEnd + unit;
                continue;
            }
            if (!last) break;
            // The last line, without a line end; a stray odd byte of UTF-16 text is left after it.
            if (unit == 2 && (lineEnd - start) % 2) --lineEnd;
            if (lineEnd > start) m_lines.push_back({start, lineEnd, false});
            start = lineEnd;
            break;
        }
        const size_t consumed = start;

        m_text.clear();
        m_lineStarts.clear();
        bool ascii = true;
        for (const Line& line : m_lines) {
            m_lineStarts.push_back(m_text.size());
            Decode(data + line.begin, line.end - line.begin);
            m_text += m_line;
            m_text += L'\n';
        }
        for (wchar_t c : m_text) ascii = ascii && c < 0x80;
        if (ascii) m_ascii.assign(m_text.begin(), m_text.end());
        m_impl.FindCandidateLines(m_text, ascii ? &m_ascii : nullptr, m_lineStarts, m_candidate);

        for (size_t n = 0; n < m_lines.size(); ++n) {
            const Line& line = m_lines[n];
            const bool ok = m_candidate[n] ? TreatLine(data + line.begin, line.end - line.begin)
                                           : Emit(data + line.begin, line.end - line.begin);
            if (!ok) return false;
            if (line.hasEnd && !Emit(data + line.end, unit)) return false;
        }
        // With `last`, a stray odd byte of UTF-16 text is all that can be left.
        size_t end = consumed;
        if (last && end < size) {
            if (!Emit(data + end, size - end)) return false;
            end = size;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(end));
        return true;
    }

    // Copies the whole output over the file from its start and cuts it there.
    bool WriteOver(HANDLE file) {
        if (!SeekTo(file, 0)) return false;
        if (m_spill) {
            if (!Flush()) return false;
            if (!SeekTo(m_spill.get(), 0)) return false;
            std::vector<uint8_t> block(kBlockBytes);
            for (;;) {
                DWORD read = 0;
                if (!::ReadFile(m_spill.get(), block.data(), static_cast<DWORD>(block.size()), &read, nullptr)) return false;
                if (read == 0) break;
                if (!WriteAll(file, block.data(), read)) return false;
            }
        } else if (!m_out.empty() && !WriteAll(file, m_out.data(), m_out.size())) {
            return false;
        }
        return ::SetEndOfFile(file) != 0;
    }

private:
    size_t FindLineEnd(const uint8_t* data, size_t start, size_t size) const {
        if (m_encoding != Encoding::kUtf16) {
            const void* found = std::memchr(data + start, '\n', size - start);
            return found ? static_cast<size_t>(static_cast<const uint8_t*>(found) - data) : size;
        }
        for (size_t n = start; n + 1 < size; n += 2) {
            if (data[n] == '\n' && data[n + 1] == 0) return n;
        }
        return size;
    }

    // Decodes one line without its LF into m_line, leaving out a CR at its end; the code page
    // used goes to m_codePage. Returns the number of bytes decoded.
    size_t Decode(const uint8_t* p, size_t count) {
        size_t body = count;
        if (m_encoding == Encoding::kUtf16) {
            if (body >= 2 && p[body - 2] == '\r' && p[body - 1] == 0) body -= 2;
            m_line.assign(body / 2, L'\0');
            if (body) std::memcpy(m_line.data(), p, body);
            return body;
        }
        if (body >= 1 && p[body - 1] == '\r') body -= 1;
        bool ascii = true;
        for (size_t n = 0; n < body && ascii; ++n) ascii = p[n] < 0x80;
        m_codePage = CP_ACP;
        if (ascii) {
            m_line.resize(body);
            for (size_t n = 0; n < body; ++n) m_line[n] = static_cast<wchar_t>(p[n]);
        } else {
            m_codePage = (m_encoding == Encoding::kUtf8 || ValidUtf8(p, body)) ? CP_UTF8 : CP_ACP;
            m_line = AnsiToWide(std::string_view(reinterpret_cast<const char*>(p), body), m_codePage);
        }
        return body;
    }

    // One line without its LF; a CR before the LF is kept out of the match and written back.
    bool TreatLine(const uint8_t* p, size_t count) {
        const size_t body = Decode(p, count);
        if (!m_impl.ApplyInPlace(m_line)) return Emit(p, count);

        m_changed = true;
        if (m_encoding == Encoding::kUtf16) {
            if (!Emit(reinterpret_cast<const uint8_t*>(m_line.data()), m_line.size() * 2)) return false;
        } else {
            const std::string bytes = WideToAnsi(m_line, m_codePage);
            if (!Emit(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return false;
        }
        return Emit(p + body, count - body);  // the CR, when there was one
    }

    bool Emit(const uint8_t* p, size_t count) {
        m_out.insert(m_out.end(), p, p + count);
        return m_out.size() < kSpillBytes || Flush();
    }

    bool Flush() {
        if (m_out.empty()) return true;
        if (!m_spill) {
            m_spillPath = TempFolder() + NewGuidString() + L".tmp";
            m_spill.reset(::CreateFileW(m_spillPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_TEMPORARY, nullptr));
            if (!m_spill) {
                m_spillPath.clear();
                return false;
            }
        }
        if (!WriteAll(m_spill.get(), m_out.data(), m_out.size())) return false;
        m_out.clear();
        return true;
    }

    static bool WriteAll(HANDLE file, const uint8_t* p, size_t count) {
        while (count) {
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count, kBlockBytes));
            DWORD written = 0;
            if (!::WriteFile(file, p, chunk, &written, nullptr) || written != chunk) return false;
            p += chunk;
            count -= chunk;
        }
        return true;
    }

    struct Line {
        size_t begin, end;
        bool hasEnd;
    };

    const CCustomSanitization::Impl& m_impl;
    Encoding m_encoding;
    std::vector<Line> m_lines;
    std::wstring m_text;               // the lines of one Consume, joined by LF
    std::string m_ascii;               // the same as 8-bit text, when it is all ASCII
    std::vector<size_t> m_lineStarts;  // where each line begins in m_text
    std::vector<char> m_candidate;     // per line: an expression may match in it
    UINT m_codePage = CP_ACP;
    std::wstring m_line;
    std::vector<uint8_t> m_out;
    UniqueFile m_spill;
    std::wstring m_spillPath;
    bool m_changed = false;
};

}  // namespace

bool CCustomSanitization::SanitizeFile(const std::wstring& path) const {
    if (!Present() || IsProgramFile(path) || ContainsNoCase(path, L"Result.xml")) return true;

    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        WriteLog(WarningLog, L"Custom sanitization: cannot open %s: %s", path.c_str(),
                 Win32ErrorText(::GetLastError()).c_str());
        return false;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 3) return true;

    std::vector<uint8_t> pending;
    std::vector<uint8_t> block(kBlockBytes);
    auto readBlock = [&](bool& atEnd) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &read, nullptr)) return false;
        atEnd = read == 0;
        pending.insert(pending.end(), block.begin(), block.begin() + read);
        return true;
    };

    bool atEnd = false;
    if (!readBlock(atEnd)) {
        WriteLog(WarningLog, L"Custom sanitization: cannot read %s: %s", path.c_str(),
                 Win32ErrorText(::GetLastError()).c_str());
        return false;
    }
    Encoding encoding = Encoding::kEightBit;
    size_t header = 0;
    if (pending.size() >= 2 && pending[0] == 0xFF && pending[1] == 0xFE) {
        encoding = Encoding::kUtf16;
        header = 2;
    } else if (pending.size() >= 3 && pending[0] == 0xEF && pending[1] == 0xBB && pending[2] == 0xBF) {
        encoding = Encoding::kUtf8;
        header = 3;
    } else if (LooksLikeUtf16(pending.data(), pending.size())) {
        encoding = Encoding::kUtf16;
    }

    bool ok = true;
    try {
        LineRewriter rewriter(*m_impl, encoding);
        ok = rewriter.PassThrough(pending.data(), header);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(header));
        while (ok && !atEnd) {
            ok = rewriter.Consume(pending, false) && readBlock(atEnd);
        }
        ok = ok && rewriter.Consume(pending, true);
        if (!ok) {
            WriteLog(WarningLog, L"Custom sanitization: %s could not be treated: %s", path.c_str(),
                     Win32ErrorText(::GetLastError()).c_str());
            return false;
        }
        if (!rewriter.Changed()) return true;
        if (!rewriter.WriteOver(file.get())) {
            WriteLog(ErrorLog, L"Custom sanitization: rewriting %s failed: %s", path.c_str(),
                     Win32ErrorText(::GetLastError()).c_str());
            return false;
        }
    } catch (const std::bad_alloc&) {
        WriteLog(ErrorLog, L"Custom sanitization: out of memory treating %s", path.c_str());
        return false;
    }
    return true;
}

}  // namespace kyr
