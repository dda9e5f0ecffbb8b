#pragma once
// How the tools that a collection script names by address are fetched. The collectors only know
// this interface; the program installs its HTTPS fetcher (net/) at start-up, tests put fakes in.
#include <string>

namespace kyr {

class IToolFetcher {
public:
    virtual ~IToolFetcher() = default;
    // Fetches url into targetPath (created or truncated). On failure returns false, leaves no file
    // at targetPath and sets error to the reason (empty when the server simply did not answer with
    // success, e.g. 404).
    virtual bool Fetch(const std::wstring& url, const std::wstring& targetPath, std::wstring& error) = 0;
};

// Makes fetcher the process-wide one (not owned; it must outlive every run). nullptr goes back to
// the built-in fetcher, which fetches nothing.
void SetDefaultToolFetcher(IToolFetcher* fetcher);

// The process-wide fetcher: the one installed, or one that refuses every address.
IToolFetcher& DefaultToolFetcher();

}  // namespace kyr
