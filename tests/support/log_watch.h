#pragma once
// What the diagnostic log gained while a test ran. The log is cut back to nothing once it passes
// 1 MiB, so a mark taken inside a long log could point past the end by the time it is read; a
// watch therefore empties the test program's log when it starts and reads it from the beginning.
#include <windows.h>

#include <string>

#include "base/log.h"
#include "win/fs.h"
#include "win/unique_handle.h"

namespace kyr::test {

class LogWatch {
public:
    LogWatch() {
        UniqueFile log(::CreateFileW(GetLogFilePath().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    std::wstring Text() const {
        auto bytes = ReadWholeFile(GetLogFilePath());
        if (!bytes) return {};
        std::wstring text;
        text.reserve(bytes->size() / 2);
        for (size_t i = 0; i + 1 < bytes->size(); i += 2)
            text.push_back(static_cast<wchar_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
        return text;
    }
    bool Has(const std::wstring& line) const { return Text().find(line) != std::wstring::npos; }
};

}  // namespace kyr::test
