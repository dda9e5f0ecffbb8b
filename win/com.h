/*
 * RAII wrappers for COM resources: ComPtr holds one reference to an interface, while UniqueBstr
 * and UniqueVariant own a BSTR and a VARIANT. Each put method frees what is held before exposing
 * storage for an API out-parameter, so reusing a wrapper does not leak.
 */
#pragma once
// Small COM helpers: ComPtr, BSTR and VARIANT owners, and a per-thread COM initialiser.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <string>
#include <utility>

namespace kyr {

template <typename T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Pass addRef false to adopt a reference the caller already owns, such as one returned by a
    // creation call, without counting it twice.
    explicit ComPtr(T* p, bool addRef = true) noexcept : m_p(p) {
        if (m_p && addRef) m_p->AddRef();
    }
    ComPtr(const ComPtr& o) noexcept : m_p(o.m_p) {
        if (m_p) m_p->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    ~ComPtr() { reset(); }
    // The by-value parameter serves both copy and move; after the swap, the old pointer is
    // released when o is destroyed.
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }

    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    void reset() noexcept {
        if (T* p = std::exchange(m_p, nullptr)) p->Release();
    }
    T** put() noexcept {
        reset();
        return &m_p;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

    // Leaves the result empty when this pointer is null or the interface is not supported.
    template <typename U>
    ComPtr<U> query(REFIID iid) const noexcept {
        ComPtr<U> result;
        if (m_p) m_p->QueryInterface(iid, result.put_void());
        return result;
    }

private:
    T* m_p = nullptr;
};

class UniqueBstr {
public:
    UniqueBstr() noexcept = default;
    // Copies by length, so embedded null characters survive; str reads back by SysStringLen for
    // the same reason.
    explicit UniqueBstr(const std::wstring& s) : m_b(::SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
    ~UniqueBstr() { ::SysFreeString(m_b); }
    UniqueBstr(const UniqueBstr&) = delete;
    UniqueBstr& operator=(const UniqueBstr&) = delete;
    UniqueBstr(UniqueBstr&& o) noexcept : m_b(std::exchange(o.m_b, nullptr)) {}
    UniqueBstr& operator=(UniqueBstr&& o) noexcept {
        std::swap(m_b, o.m_b);
        return *this;
    }
    BSTR get() const noexcept { return m_b; }
    BSTR* put() noexcept {
        ::SysFreeString(std::exchange(m_b, nullptr));
        return &m_b;
    }
    std::wstring str() const { return m_b ? std::wstring(m_b, ::SysStringLen(m_b)) : std::wstring(); }

private:
    BSTR m_b = nullptr;
};

class UniqueVariant {
public:
    UniqueVariant() noexcept { ::VariantInit(&m_v); }
    ~UniqueVariant() { ::VariantClear(&m_v); }
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;
    VARIANT* get() noexcept { return &m_v; }
    const VARIANT& ref() const noexcept { return m_v; }
    VARIANT* put() noexcept {
        ::VariantClear(&m_v);
        return &m_v;
    }

private:
    VARIANT m_v;
};

// Initialises COM for the calling thread (apartment model unless told otherwise) and
// uninitialises it when it goes out of scope, but only if the initialisation succeeded.
class ScopedCoInit {
public:
    explicit ScopedCoInit(DWORD model = COINIT_APARTMENTTHREADED) noexcept : m_hr(::CoInitializeEx(nullptr, model)) {}
    ~ScopedCoInit() {
        // S_FALSE (already initialised on this thread) counts as success and still needs its
        // matching CoUninitialize; a failure, such as a different apartment model, gets none.
        if (SUCCEEDED(m_hr)) ::CoUninitialize();
    }
    ScopedCoInit(const ScopedCoInit&) = delete;
    ScopedCoInit& operator=(const ScopedCoInit&) = delete;
    bool ok() const noexcept { return SUCCEEDED(m_hr); }
    HRESULT hr() const noexcept { return m_hr; }

private:
    HRESULT m_hr;
};

}  // namespace kyr
