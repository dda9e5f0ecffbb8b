/*
 * Ties a Win32 handle's lifetime to an object. UniqueAny holds one value and closes it through its
 * Traits when the value is replaced or the owner is destroyed. Each traits struct names the value
 * that means "none" and the call that closes a handle. Pick the traits by what the opening API
 * returns on failure: null for most kinds, INVALID_HANDLE_VALUE for files and find handles.
 */
#pragma once
// Move-only owners for Win32 handles. One template, one traits struct per kind of handle.
// reset() keeps GetLastError intact so that a failure can still be reported after cleanup.
#include <windows.h>
#include <wininet.h>
#include <utility>

namespace kyr {

template <typename Traits>
class UniqueAny {
public:
    using pointer = typename Traits::pointer;

    UniqueAny() noexcept = default;
    explicit UniqueAny(pointer value) noexcept : m_value(value) {}
    ~UniqueAny() { reset(); }

    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;
    UniqueAny(UniqueAny&& other) noexcept : m_value(other.release()) {}
    // The previous value is closed, and the other owner is left empty.
    UniqueAny& operator=(UniqueAny&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    pointer get() const noexcept { return m_value; }
    // This is true for any value other than the kind's invalid one, so a file owner holding null
    // counts as set.
    explicit operator bool() const noexcept { return m_value != Traits::invalid(); }

    // Hands the value to the caller without closing it and leaves the owner empty.
    pointer release() noexcept { return std::exchange(m_value, Traits::invalid()); }

    void reset(pointer value = Traits::invalid()) noexcept {
        // The new value is stored before the old one is closed, so the owner never holds a closed
        // handle.
        pointer old = std::exchange(m_value, value);
        if (old != Traits::invalid()) {
            DWORD lastError = ::GetLastError();
            Traits::close(old);
            ::SetLastError(lastError);
        }
    }

    // For out-parameters: releases the current value and hands out the slot.
    pointer* put() noexcept {
        // The old value is closed first, so an API that writes through the slot does not leak it.
        reset();
        return &m_value;
    }

private:
    pointer m_value = Traits::invalid();
};

struct HandleTraits {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::CloseHandle(h); }
};
// CreateFileW returns INVALID_HANDLE_VALUE on failure, so only that value counts as empty here.
struct FileTraits {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(pointer h) noexcept { ::CloseHandle(h); }
};
// FindFirstFileW handles must be closed with FindClose, not CloseHandle.
struct FindTraits {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(pointer h) noexcept { ::FindClose(h); }
};
struct HKeyTraits {
    using pointer = HKEY;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::RegCloseKey(h); }
};
struct HModuleTraits {
    using pointer = HMODULE;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::FreeLibrary(h); }
};
struct HInternetTraits {
    using pointer = HINTERNET;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::InternetCloseHandle(h); }
};
struct EventLogTraits {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::CloseEventLog(h); }
};
struct LocalMemTraits {
    using pointer = HLOCAL;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::LocalFree(h); }
};

using UniqueHandle = UniqueAny<HandleTraits>;
using UniqueFile = UniqueAny<FileTraits>;
using UniqueFind = UniqueAny<FindTraits>;
using UniqueHKey = UniqueAny<HKeyTraits>;
using UniqueHModule = UniqueAny<HModuleTraits>;
using UniqueHInternet = UniqueAny<HInternetTraits>;
using UniqueEventLog = UniqueAny<EventLogTraits>;
using UniqueLocal = UniqueAny<LocalMemTraits>;

}  // namespace kyr
