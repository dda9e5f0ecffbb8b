#include "base/launch_settings.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include "base/log.h"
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

ServiceRequestChecker& Checker() {
    static ServiceRequestChecker checker;
    return checker;
}

bool IsOptionName(const std::wstring& arg) {
    for (const wchar_t* name : LaunchSettings::kOptionNames) {
        if (EqualsNoCase(arg, name)) return true;
    }
    return false;
}

int ToNumber(const std::wstring& text) { return static_cast<int>(std::wcstol(text.c_str(), nullptr, 10)); }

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

}  // namespace

void SetServiceRequestChecker(ServiceRequestChecker checker) { Checker() = std::move(checker); }

void ParseCommandLine() { ParseCommandLine(TheLaunchSettings(), ::GetCommandLineW()); }

void ParseCommandLine(LaunchSettings& s, const std::wstring& commandLine) {
    // 1. Clear; the launch mode and message code keep their values.
    s.productsGiven = s.detected = s.silent = s.logsGiven = s.uploadMode = false;
    s.logDays[0] = s.logDays[1] = s.logDays[2] = 0;
    s.serviceRequest.clear();
    s.products.clear();

    // 2. Split.
    s.args = SplitCommandLine(commandLine);
    Args args(s.args);

    // 3. Unknown options (argument 0 is the program path and never an option).
    bool unknownSeen = false;
    for (size_t i = 1; i < s.args.size(); ++i) {
        const std::wstring& arg = s.args[i];
        if (!arg.empty() && arg[0] == L'/' && !IsOptionName(arg)) {
            s.launchMode = kModeMessage;
            s.messageCode = kMsgUnknownOption;
            unknownSeen = true;
        }
    }

    // 4. Plain values.
    s.extractorPath = args.Value(L"/extractor");
    s.processId = args.Number(L"/proc");
    s.detected = args.Has(L"/detected");
    s.silent = args.Has(L"/silent");
    s.waitValue = args.Number(L"/wait2");
    bool help = args.Has(L"/help") || args.Has(L"/?");
    s.serviceRequest = args.Value(L"/sr");
    s.collectionType = args.Number(L"/type");
    s.sanitize = args.Number(L"/sanitize");
    s.uploadMode = args.Has(L"/upload");
    if (s.uploadMode) s.launchMode = kModeUncUpload;

    // 5, 6. Help and product list are decided before anything else can fail.
    if (help) {
        s.launchMode = kModeHelp;
        return;
    }
    if (args.Has(L"/listproducts")) {
        s.launchMode = kModeListProducts;
        return;
    }

    // 7. Products.
    if (args.Has(L"/prods")) {
        s.productsGiven = true;
        s.products = args.Values(L"/prods");
    }

    // 8. Custom sanitization: option (1 or 2) and a non-empty text.
    if (args.Has(L"/csanitize")) {
        std::vector<std::wstring> values = args.Values(L"/csanitize");
        int option = values.empty() ? 0 : ToNumber(values[0]);
        if (values.empty() || values.size() % 2 != 0 || (option != 1 && option != 2) || Trim(values[1]).empty()) {
            s.launchMode = kModeMessage;
            s.messageCode = kMsgCsanitizeInvalid;
            return;
        }
        s.customSanitizationOption = option;
        s.customSanitizationText = Trim(values[1]);
    }

    // 9. Save path.
    bool saveGiven = args.Has(L"/save");
    s.savePath = args.Value(L"/save");
    if (saveGiven && s.savePath.empty()) {
        s.launchMode = kModeMessage;
        s.messageCode = kMsgSaveMissing;
    }

    // 10. Event-log days.
    if (args.Has(L"/logs")) {
        s.logsGiven = true;
        std::vector<std::wstring> values = args.Values(L"/logs");
        if (values.size() != 3) {
            s.launchMode = kModeMessage;
            s.messageCode = kMsgLogsCount;
            return;
        }
        for (int i = 0; i < 3; ++i) {
            int days = ToNumber(values[i]);
            // Text that is not a number reads as 0 by the runtime's rule; refuse it instead of
            // silently collecting no days at all.
            if (!IsNumeric(values[i]) || days < -1 || days > 999) {
                s.launchMode = kModeMessage;
                s.messageCode = kMsgLogsRange;
                return;
            }
            s.logDays[i] = days;
        }
    }

    // 11. Archive extension and mode 3.
    if (!s.savePath.empty()) {
        size_t dot = s.savePath.find_last_of(L'.');
        std::wstring extension = dot == std::wstring::npos ? std::wstring() : s.savePath.substr(dot);
        if (!EqualsNoCase(extension, L".tgz")) s.savePath += L".tgz";
        s.launchMode = kModeCollect;
    }

    // 12. Service request, checked with the server.
    if (args.Has(L"/sr")) {
        if (s.serviceRequest.empty()) {
            s.launchMode = kModeMessage;
            s.messageCode = kMsgSrMissing;
        } else {
            ServiceRequestVerdict verdict;
            if (Checker()) {
                verdict = Checker()(s.serviceRequest);
            } else {
                WriteLog(ErrorLog, L"Service request %s cannot be checked: no server exchange is available", s.serviceRequest.c_str());
            }
            if (verdict.deferred) {
                WriteLog(InformationLog, L"Service request %s is checked once the configuration is loaded",
                         s.serviceRequest.c_str());
            } else {
                if (!verdict.accepted) {
                    s.launchMode = kModeMessage;
                    s.messageCode = verdict.report == 0 ? kMsgSrRejectedZero : kMsgSrRejected;
                }
                s.serviceRequestChecked = true;
            }
        }
    }

    // 13. An unknown option wins over everything decided after it was seen.
    if (unknownSeen) {
        s.launchMode = kModeMessage;
        s.messageCode = kMsgUnknownOption;
    }
}

}  // namespace kyr
