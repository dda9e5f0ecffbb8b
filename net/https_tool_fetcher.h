#pragma once
// The client's tool fetcher: a GET through the client's HTTP request layer (CHttpRequestBase),
// over HTTPS only, with the server certificate verified. Start-up installs it as the process-wide
// fetcher (base/tool_fetcher.h).
#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/tool_fetcher.h"

namespace kyr {

// Any address that is not "https://" is refused without a request. A body shorter than the
// announced Content-Length is a failure. Stops early when the run is cancelled.
class CHttpsToolFetcher : public IToolFetcher {
public:
    bool Fetch(const std::wstring& url, const std::wstring& targetPath, std::wstring& error) override;
};

// Reads a response body piece by piece (read gives up to `bytes` into buffer and the count read,
// 0 at the end) into a new file at targetPath. Fails on a read or write failure and when fewer
// bytes than expectedBytes arrived; the partial file is then deleted and errorCode carries the
// platform error. Split out of the fetcher so the checks can be exercised without a server.
using BodyReader = std::function<bool(void* buffer, DWORD bytes, DWORD& read)>;
bool WriteResponseBody(const BodyReader& read, const std::wstring& targetPath, std::optional<uint64_t> expectedBytes,
                       std::wstring& error, DWORD& errorCode);

}  // namespace kyr
