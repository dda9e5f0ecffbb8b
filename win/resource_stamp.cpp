/*
 * Writes bytes into a program file as an RCDATA resource, using a begin, update and end resource
 * transaction. Each failed step becomes a false return and, when asked for, a message naming the
 * step, the file and the Win32 error text.
 */
#include "win/resource_stamp.h"

#include "win/text.h"

namespace kyr {

namespace {

constexpr wchar_t kDefaultStoreName[] = L"{88A41E31-9C18-4471-9C2D-AC728A17B054}";

bool Fail(std::wstring* error, const wchar_t* step, const std::wstring& programPath) {
    // The error code is read first, before any other call can change it.
    DWORD code = ::GetLastError();
    if (error) {
        *error = std::wstring(step) + L" failed for " + programPath + L": " +
                 (code != 0 ? Win32ErrorText(code) : std::wstring(L"no error code (is it a program file?)"));
    }
    return false;
}

}  // namespace

bool StampStoreResource(const std::wstring& programPath, const std::vector<uint8_t>& storeGzBytes, std::wstring* error,
                        const wchar_t* resourceName) {
    if (storeGzBytes.empty() || storeGzBytes.size() > 0x7fffffff) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return Fail(error, L"Checking the store size", programPath);
    }
    // FALSE keeps the file's existing resources; only the named resource is added or replaced.
    HANDLE update = ::BeginUpdateResourceW(programPath.c_str(), FALSE);
    if (!update) return Fail(error, L"BeginUpdateResourceW", programPath);
    // UpdateResourceW takes a non-const pointer but only reads the data.
    if (!::UpdateResourceW(update, MAKEINTRESOURCEW(10) /* RT_RCDATA */, resourceName ? resourceName : kDefaultStoreName,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), const_cast<uint8_t*>(storeGzBytes.data()),
                           static_cast<DWORD>(storeGzBytes.size()))) {
        // Fail runs before the discarding EndUpdateResourceW call, so the error reported is the
        // update's own.
        bool failed = Fail(error, L"UpdateResourceW", programPath);
        ::EndUpdateResourceW(update, TRUE);
        return failed;
    }
    if (!::EndUpdateResourceW(update, FALSE)) return Fail(error, L"EndUpdateResourceW", programPath);
    return true;
}

}  // namespace kyr
