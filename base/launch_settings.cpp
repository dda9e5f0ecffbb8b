#include "base/launch_settings.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include "base/log.h"
#include "core/number_text.h"
#include "win/text.h"

namespace kyr {

const wchar_t* const LaunchSettings::kOptionNames[16] = {
    L"/extractor", L"/proc", L"/detected",  L"/wait2",    L"/help",  L"/sr",     L"/type",  L"/sanitize",
    L"/?",         L"/listproducts", L"/prods", L"/csanitize", L"/save", L"/silent", L"/logs", L"/upload",
};

LaunchSettings& TheLaunchSettings() {
    static LaunchSettings settings;
    return settings;
}

namespace {

bool IsOptionName(const std::wstring& arg) {
    for (const wchar_t* name : LaunchSettings::kOptionNames) {
        if (EqualsNoCase(arg, name)) return true;
    }
    return false;
}

int ToNumber(const std::wstring& text) { return core::LeadingNumber<int>(text); }

class Args {
public:
    explicit Args(const std::vector<std::wstring>& args) : m_args(args) {}

    int Find(const wchar_t* option) const {
        for (size_t i = 0; i < m_args.size(); ++i) {
            if (EqualsNoCase(m_args[i], option)) return static_cast<int>(i);
        }
        return -1;
    }
    bool Has(const wchar_t* option) const { return Find(option) >= 0; }

    std::wstring Value(const wchar_t* option) const {
        int index = Find(option);
        if (index < 0) return {};
        if (EqualsNoCase(option, L"/sanitize")) return L"1";
        size_t next = static_cast<size_t>(index) + 1;
        if (next >= m_args.size() || IsOptionName(m_args[next])) return {};
        return m_args[next];
    }
    int Number(const wchar_t* option) const { return ToNumber(Value(option)); }

    std::vector<std::wstring> Values(const wchar_t* option) const {
        std::vector<std::wstring> values;
        int index = Find(option);
        if (index < 0) return values;
        for (size_t i = static_cast<size_t>(index) + 1; i < m_args.size() && !IsOptionName(m_args[i]); ++i) {
            values.push_back(Trim(m_args[i]));
        }
        return values;
    }

private:
    const std::vector<std::wstring>& m_args;
};

std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine) {
    std::vector<std::wstring> args;
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(commandLine.c_str(), &count);
    if (!argv) return args;
    for (int i = 0; i < count; ++i) args.emplace_back(argv[i]);
    ::LocalFree(argv);
    return args;
}

bool IsNumeric(const std::wstring& text) {
    if (text.empty()) return false;
    size_t i = (text[0] == L'-' || text[0] == L'+') ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (text[i] < L'0' || text[i] > L'9') return false;
    }
    return true;
}

// Argument 0 is the program path and never an option.
bool HasUnknownOption(const std::vector<std::wstring>& args) {
    for (size_t i = 1; i < args.size(); ++i) {
        if (!args[i].empty() && args[i][0] == L'/' && !IsOptionName(args[i])) return true;
    }
    return false;
}

void SetMessage(LaunchSettings& s, int code) {
    s.launchMode = kModeMessage;
    s.messageCode = code;
}

// The options that take a value as it stands (or are only present or absent).
void ReadPlainValues(const Args& args, LaunchSettings& s) {
    s.extractorPath = args.Value(L"/extractor");
    s.processId = args.Number(L"/proc");
    s.detected = args.Has(L"/detected");
    s.silent = args.Has(L"/silent");
    s.waitValue = args.Number(L"/wait2");
    s.serviceRequest = args.Value(L"/sr");
    s.collectionType = args.Number(L"/type");
    s.sanitize = args.Number(L"/sanitize");
    s.uploadMode = args.Has(L"/upload");
    if (s.uploadMode) s.launchMode = kModeUncUpload;
}

// The readers below set the message mode for a bad value; false means the parse stops there.

// Custom sanitization: option (1 or 2) and a non-empty text.
bool ReadCustomSanitization(const Args& args, LaunchSettings& s) {
    if (!args.Has(L"/csanitize")) return true;
    std::vector<std::wstring> values = args.Values(L"/csanitize");
    int option = values.empty() ? 0 : ToNumber(values[0]);
    if (values.empty() || values.size() % 2 != 0 || (option != 1 && option != 2) || Trim(values[1]).empty()) {
        SetMessage(s, kMsgCsanitizeInvalid);
        return false;
    }
    s.customSanitizationOption = option;
    s.customSanitizationText = Trim(values[1]);
    return true;
}

// Event-log days: three numbers from -1 to 999 (Application, System, Security).
bool ReadLogDays(const Args& args, LaunchSettings& s) {
    if (!args.Has(L"/logs")) return true;
    s.logsGiven = true;
    std::vector<std::wstring> values = args.Values(L"/logs");
    if (values.size() != 3) {
        SetMessage(s, kMsgLogsCount);
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        int days = ToNumber(values[i]);
        // Text that is not a number reads as 0 by the runtime's rule; refuse it instead of
        // silently collecting no days at all.
        if (!IsNumeric(values[i]) || days < -1 || days > 999) {
            SetMessage(s, kMsgLogsRange);
            return false;
        }
        s.logDays[i] = days;
    }
    return true;
}

// A save path names the archive (".tgz" is added unless it ends so) and makes the run a
// command-line collection.
void ApplySavePath(LaunchSettings& s) {
    if (s.savePath.empty()) return;
    size_t dot = s.savePath.find_last_of(L'.');
    std::wstring extension = dot == std::wstring::npos ? std::wstring() : s.savePath.substr(dot);
    if (!EqualsNoCase(extension, L".tgz")) s.savePath += L".tgz";
    s.launchMode = kModeCollect;
}

}  // namespace

LaunchSettings ParseLaunchSettings(const std::wstring& commandLine) {
    LaunchSettings s;
    s.args = SplitCommandLine(commandLine);
    const Args args(s.args);
    s.unknownOption = HasUnknownOption(s.args);
    if (s.unknownOption) SetMessage(s, kMsgUnknownOption);
    ReadPlainValues(args, s);

    // Help and the product list are decided before anything else can fail.
    if (args.Has(L"/help") || args.Has(L"/?")) {
        s.launchMode = kModeHelp;
        return s;
    }
    if (args.Has(L"/listproducts")) {
        s.launchMode = kModeListProducts;
        return s;
    }
    if (args.Has(L"/prods")) {
        s.productsGiven = true;
        s.products = args.Values(L"/prods");
    }
    if (!ReadCustomSanitization(args, s)) return s;
    s.savePath = args.Value(L"/save");
    if (args.Has(L"/save") && s.savePath.empty()) SetMessage(s, kMsgSaveMissing);
    if (!ReadLogDays(args, s)) return s;
    ApplySavePath(s);

    // The number is checked with the server later, once the configuration naming it is loaded.
    if (args.Has(L"/sr")) {
        if (s.serviceRequest.empty()) {
            SetMessage(s, kMsgSrMissing);
        } else {
            s.serviceRequestPending = true;
        }
    }
    // An unknown option wins over everything decided after it was seen.
    if (s.unknownOption) SetMessage(s, kMsgUnknownOption);
    return s;
}

void CheckServiceRequest(LaunchSettings& s, const ServiceRequestChecker& checker) {
    if (!s.serviceRequestPending) return;
    s.serviceRequestPending = false;
    ServiceRequestVerdict verdict;
    if (checker) {
        verdict = checker(s.serviceRequest);
    } else {
        WriteLog(ErrorLog, L"Service request %s cannot be checked: no server exchange is available", s.serviceRequest.c_str());
    }
    if (!verdict.accepted) SetMessage(s, verdict.report == 0 ? kMsgSrRejectedZero : kMsgSrRejected);
    s.serviceRequestChecked = true;
    if (s.unknownOption) SetMessage(s, kMsgUnknownOption);
}

}  // namespace kyr
