#pragma once
// Custom sanitization: regular expressions the user gives (Perl syntax, matched without regard to
// case, with Unicode case mapping from the platform's locale services). Every match in a treated
// text is replaced by "%%%%".
//
// The expressions come either as a comma-separated list (option 2) or as a ".txt" file with one
// expression per line (option 1). Text files of the result whose extension is one of the text
// extensions below are rewritten line by line through a temporary file, so lines may change length.
//
// A loaded set is only read afterwards: several threads may use one set at a time.
#include <cstddef>
#include <memory>
#include <string>

namespace kyr {

enum CustomSanitizationOption : int {
    kCustomSanitizeNone = 0,
    kCustomSanitizeFile = 1,  // the text is the path of a ".txt" file, one expression per line
    kCustomSanitizeList = 2,  // the text is a comma-separated list of expressions
};

// Why a set of expressions was refused.
enum class CustomExpressionError {
    kNone,
    kEmptyList,      // a list option without any expression
    kNotTextFile,    // a file option whose path is empty or does not end in ".txt"
    kFileMissing,    // a file option naming a file that does not exist or cannot be read
    kBadExpression,  // an expression that does not compile
    kBadOption,      // an option other than 1 or 2
};

// The text shown for a refused set (the custom sanitization settings and the command line);
// empty for kNone.
const wchar_t* CustomExpressionMessage(CustomExpressionError error);

// What every match becomes.
inline constexpr wchar_t kCustomReplacement[] = L"%%%%";

// Whether a file of this name is one the custom expressions treat: its extension is one of the
// text extensions (any case), and it is not the enciphered detection result ("Result.xml" in the
// path, any case).
bool IsCustomSanitizationTextFile(const std::wstring& path);

class CCustomSanitization {
public:
    CCustomSanitization();
    ~CCustomSanitization();
    CCustomSanitization(CCustomSanitization&&) noexcept;
    CCustomSanitization& operator=(CCustomSanitization&&) noexcept;

    // Compiles the expressions of an option and its text. Items of a list are trimmed of white
    // space; blank items and blank lines of a file are passed over (an empty expression would
    // "match" between every two characters). All must compile. On failure the set is left empty,
    // `error` (when given) says why, and the reason is logged.
    bool Load(int option, const std::wstring& text, CustomExpressionError* error = nullptr);
    void Clear();

    bool Present() const;
    size_t Count() const;

    // Applies every expression in order to a text, each match (not an empty one) replaced by
    // "%%%%". A text the matcher gives up on (an expression too costly for it) comes back whole
    // as "%%%%": nothing of it is let through unmasked.
    std::wstring Apply(const std::wstring& text) const;

    // Rewrites a text file in place, line by line. The encoding follows the file's first bytes:
    // FF FE UTF-16LE, EF BB BF UTF-8, otherwise UTF-8 when the bytes are valid UTF-8, else 8-bit
    // text in the ANSI code page; line ends (LF or CR LF) are kept. Lines without a match keep
    // their bytes exactly. Files named ".exe" or ".dll", paths holding "Result.xml" and files of
    // fewer than 3 bytes are left alone (true). The file is only rewritten when something
    // changed. False, with the file as it was, when it cannot be opened for reading and writing or
    // read; false too when writing it back failed (logged).
    bool SanitizeFile(const std::wstring& path) const;

    struct Impl;  // the compiled expressions (internal)

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kyr
