#pragma once
// The platform's certificate and process-module libraries, loaded at run time from the system
// folder, and the Authenticode check of one file against lists of accepted signers.
//
// Threads: an object here is not locked; the trust service (secure_create.h) serializes its use.
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

namespace kyr {

class CVdCryptAPI {
public:
    ~CVdCryptAPI() { Unload(); }
    // Loads crypt32.dll from the system folder and takes its entry points; ERROR_SUCCESS or the
    // loader's error (ERROR_PROC_NOT_FOUND for a missing entry point).
    DWORD Load();
    // Frees the library and clears every entry point.
    void Unload();
    bool Loaded() const { return m_module != nullptr; }

    decltype(&::CryptQueryObject) CryptQueryObject = nullptr;
    decltype(&::CryptMsgGetParam) CryptMsgGetParam = nullptr;
    decltype(&::CertGetSubjectCertificateFromStore) CertGetSubjectCertificateFromStore = nullptr;
    decltype(&::CryptDecodeObject) CryptDecodeObject = nullptr;
    decltype(&::CertGetCertificateChain) CertGetCertificateChain = nullptr;
    decltype(&::CertVerifyCertificateChainPolicy) CertVerifyCertificateChainPolicy = nullptr;
    decltype(&::CertFreeCertificateContext) CertFreeCertificateContext = nullptr;
    decltype(&::CertFreeCertificateChain) CertFreeCertificateChain = nullptr;
    decltype(&::CryptMsgClose) CryptMsgClose = nullptr;
    decltype(&::CertCloseStore) CertCloseStore = nullptr;
    decltype(&::CertGetNameStringA) CertGetNameStringA = nullptr;

private:
    HMODULE m_module = nullptr;
};

class CVdPSAPI {
public:
    CVdPSAPI() { ::InitializeCriticalSection(&m_lock); }
    ~CVdPSAPI();
    DWORD Load();
    void Unload();

    // The module of this process whose image holds the address; empty when none does.
    std::wstring ModuleOfAddress(const void* address);

private:
    using EnumProcessModulesFn = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, LPDWORD);
    using GetModuleInformationFn = BOOL(WINAPI*)(HANDLE, HMODULE, void*, DWORD);
    using GetModuleFileNameExAFn = DWORD(WINAPI*)(HANDLE, HMODULE, LPSTR, DWORD);
    using EnumProcessesFn = BOOL(WINAPI*)(DWORD*, DWORD, DWORD*);

    CRITICAL_SECTION m_lock;
    HMODULE m_module = nullptr;
    EnumProcessesFn m_enumProcesses = nullptr;
    EnumProcessModulesFn m_enumProcessModules = nullptr;
    GetModuleInformationFn m_getModuleInformation = nullptr;
    GetModuleFileNameExAFn m_getModuleFileNameExA = nullptr;
};

struct AcceptedSigners {
    std::vector<std::string> publishers;      // friendly display names of signing certificates
    std::vector<std::string> roots;           // friendly display names of root authorities
    std::vector<std::string> refusedSerials;  // hexadecimal, most significant byte first
};

// The signers this program accepts for the modules of the components it creates
// (accepted_signers.cpp).
const AcceptedSigners& AcceptedComponentSigners();

// True when the file carries an embedded Authenticode signature of an accepted publisher, chained
// (at the counter-signature time when there is one) to an accepted root, that passes the
// Authenticode policy and WinVerifyTrust. wintrust.dll is loaded from the system folder for the
// last step.
bool VerifyFile(CVdCryptAPI& crypt, const std::wstring& path, const AcceptedSigners& signers);

}  // namespace kyr
