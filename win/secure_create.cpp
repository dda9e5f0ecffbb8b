/*
 * Checks the module behind a COM class object before any instance is made. A single TrustService,
 * reached through Service(), holds the psapi and crypt wrappers and a critical section. Each of
 * its public calls enters the lock, loads the libraries if that has not been done yet, and then
 * either maps an address to a module path or verifies a file. VerifyCodeAddress passes the path it
 * finds to VerifyModule, which checks that the file exists before asking the service.
 * CreateObjectSecurely feeds VerifyCodeAddress the address of the class object's first method.
 */
#include "win/secure_create.h"

#include "win/crypt_api.h"

namespace kyr {

const IID IID_IVdClassObject = {0x6058502E, 0x6069, 0x43F4, {0xB7, 0x33, 0x12, 0x86, 0x49, 0xA2, 0x0B, 0xD5}};

namespace {

class TrustService {
public:
    TrustService() { ::InitializeCriticalSection(&m_lock); }
    // Lives until the process ends: the libraries stay loaded.

    DWORD Load() {
        ::EnterCriticalSection(&m_lock);
        DWORD error = LoadLocked();
        ::LeaveCriticalSection(&m_lock);
        return error;
    }

    DWORD Verify(const std::wstring& path) {
        ::EnterCriticalSection(&m_lock);
        DWORD error = LoadLocked();
        if (error == ERROR_SUCCESS) {
            error = VerifyFile(m_crypt, path, AcceptedComponentSigners()) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
        }
        ::LeaveCriticalSection(&m_lock);
        return error;
    }

    std::wstring ModuleOfAddress(const void* address) {
        ::EnterCriticalSection(&m_lock);
        std::wstring path = LoadLocked() == ERROR_SUCCESS ? m_psapi.ModuleOfAddress(address) : std::wstring();
        ::LeaveCriticalSection(&m_lock);
        return path;
    }

private:
    // Only success is remembered: after a failed load m_loaded stays false, so the next call tries
    // again.
    DWORD LoadLocked() {
        if (m_loaded) return ERROR_SUCCESS;
        OSVERSIONINFOW version{};
        version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        bool nt = ::GetVersionExW(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT;
#pragma GCC diagnostic pop
        // psapi is loaded only when the platform reports the NT family, while crypt is loaded on
        // every platform.
        if (nt) {
            if (DWORD error = m_psapi.Load()) return error;
        }
        if (DWORD error = m_crypt.Load()) return error;
        m_loaded = true;
        return ERROR_SUCCESS;
    }

    CRITICAL_SECTION m_lock;
    CVdPSAPI m_psapi;
    CVdCryptAPI m_crypt;
    bool m_loaded = false;
};

TrustService& Service() {
    // A function-local static is initialised once, even when several threads reach it at the same
    // time.
    static TrustService* service = new TrustService();  // never destroyed: used until exit
    return *service;
}

}  // namespace

DWORD LoadTrustService() { return Service().Load(); }

DWORD VerifyModule(const std::wstring& path) {
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    // A missing file or a directory is turned away here, before the libraries are loaded.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_FILE_NOT_FOUND;
    return Service().Verify(path);
}

DWORD VerifyCodeAddress(const void* address) {
    std::wstring path = Service().ModuleOfAddress(address);
    if (path.empty()) return ERROR_ACCESS_DENIED;
    return VerifyModule(path);
}

HRESULT CreateObjectSecurely(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object, int verify) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Any nonzero verify takes the checked path. outer is used only by this unchecked call,
    // because CreateInstance takes no outer object.
    if (verify == 0) return ::CoCreateInstance(clsid, outer, context, iid, object);
    IVdClassObject* factory = nullptr;
    HRESULT hr = ::CoGetClassObject(clsid, context, nullptr, IID_IVdClassObject, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    if (!factory) return E_NOINTERFACE;
    // The first entry of the class object's table of operations is code of its module.
    const void* code = *reinterpret_cast<void* const*>(*reinterpret_cast<void* const* const*>(factory));
    if (VerifyCodeAddress(code) != ERROR_SUCCESS) {
        // The reference is dropped before refusing, and *object stays null.
        factory->Release();
        return E_ACCESSDENIED;
    }
    hr = factory->CreateInstance(iid, object);
    factory->Release();
    return hr;
}

}  // namespace kyr
