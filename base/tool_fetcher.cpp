/*
 * Holds the process-wide tool fetcher as an atomic pointer. While none is installed, or after
 * nullptr is set, it falls back to a built-in fetcher that logs and refuses every address.
 */
#include "base/tool_fetcher.h"

#include <atomic>

#include "base/log.h"

namespace kyr {

namespace {

// Before the program installs its fetcher nothing is fetched from anywhere.
class NoToolFetcher : public IToolFetcher {
public:
    bool Fetch(const std::wstring& url, const std::wstring& targetPath, std::wstring& error) override {
        (void)targetPath;
        WriteLog(ErrorLog, L"No way to fetch tools is set up; %s is not fetched", url.c_str());
        error = L"No way to fetch tools is set up";
        // targetPath is never touched, so no file is left there on this failure.
        return false;
    }
};

NoToolFetcher g_noToolFetcher;
std::atomic<IToolFetcher*> g_toolFetcher{nullptr};

}  // namespace

void SetDefaultToolFetcher(IToolFetcher* fetcher) { g_toolFetcher.store(fetcher); }

IToolFetcher& DefaultToolFetcher() {
    IToolFetcher* fetcher = g_toolFetcher.load();
    return fetcher ? *fetcher : g_noToolFetcher;
}

}  // namespace kyr
