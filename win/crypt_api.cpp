/*
 * Checks whether a file's embedded Authenticode signature comes from an accepted signer, using
 * crypt32 and wintrust functions resolved at run time. CVdCryptAPI::Load must succeed before
 * VerifyFile, which opens the file's signed message and certificate store and tries each signer
 * with VerifySigner. A signer passes only if its serial is not refused and its certificate's name
 * is a listed publisher. Its chain must have no trust errors, end in a listed root and meet the
 * Authenticode policy, and WinVerifyTrust must accept the file. CVdPSAPI separately loads psapi
 * under a lock to find the module containing an address.
 */
#include "win/crypt_api.h"

#include <softpub.h>
#include <wintrust.h>

#include <cctype>
#include <cstring>

#include "win/dll_loader.h"
#include "win/text.h"

namespace kyr {

namespace {

// Fn is deduced as the target's function-pointer type, so one template fills every slot; returns
// false when the module does not export name.
template <typename Fn>
bool Take(HMODULE module, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(::GetProcAddress(module, name));
    return fn != nullptr;
}

const char kCounterSignatureOid[] = "1.2.840.113549.1.9.6";
const char kSigningTimeOid[] = "1.2.840.113549.1.9.5";
const char kCodeSigningOid[] = "1.3.6.1.5.5.7.3.3";
constexpr DWORD kEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Hash only, no revocation check, no policy usage.
constexpr DWORD kTrustProviderFlags = 0x214;

// Exact, case-sensitive match against the list.
bool Listed(const std::vector<std::string>& names, const std::string& name) {
    for (const auto& entry : names) {
        if (entry == name) return true;
    }
    return false;
}

std::string FriendlyName(CVdCryptAPI& crypt, PCCERT_CONTEXT cert) {
    char name[512] = {};
    DWORD chars = crypt.CertGetNameStringA(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, sizeof(name));
    // CertGetNameStringA returns 1, the terminator alone, when the certificate has no such name,
    // so that result counts as empty.
    return chars > 1 ? std::string(name) : std::string();
}

std::string SerialText(const CRYPT_INTEGER_BLOB& serial) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Reading from the last byte puts the most significant byte first: bytes 0x0A, 0x1B give
    // "1B0A".
    for (DWORD i = serial.cbData; i > 0; --i) {  // stored least significant byte first
        text += digits[serial.pbData[i - 1] >> 4];
        text += digits[serial.pbData[i - 1] & 15];
    }
    return text;
}

bool RefusedSerial(const std::vector<std::string>& refused, const std::string& serial) {
    for (const auto& entry : refused) {
        if (entry.size() != serial.size()) continue;
        bool same = true;
        // Only the list entry is upper-cased because SerialText already writes upper-case digits,
        // so list entries may be given in either case.
        for (size_t i = 0; i < entry.size() && same; ++i) same = std::toupper(static_cast<unsigned char>(entry[i])) == serial[i];
        if (same) return true;
    }
    return false;
}

// The first call asks for the size and the second fills the buffer; an empty vector means failure
// or a zero-sized parameter.
std::vector<BYTE> MessageParam(CVdCryptAPI& crypt, HCRYPTMSG msg, DWORD type, DWORD index) {
    DWORD bytes = 0;
    if (!crypt.CryptMsgGetParam(msg, type, index, nullptr, &bytes) || !bytes) return {};
    std::vector<BYTE> data(bytes);
    if (!crypt.CryptMsgGetParam(msg, type, index, data.data(), &bytes)) return {};
    data.resize(bytes);
    return data;
}

// The signing time of the signer's counter-signature (a UTCTime, YYMMDDhhmmssZ); false when the
// signer has none.
bool CounterSignatureTime(CVdCryptAPI& crypt, const CMSG_SIGNER_INFO& signer, DWORD encoding, FILETIME& time) {
    for (DWORD i = 0; i < signer.UnauthAttrs.cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attribute = signer.UnauthAttrs.rgAttr[i];
        if (!attribute.pszObjId || std::strcmp(attribute.pszObjId, kCounterSignatureOid) != 0 || !attribute.cValue) continue;
        DWORD bytes = 0;
        const CRYPT_ATTR_BLOB& value = attribute.rgValue[0];
        if (!crypt.CryptDecodeObject(encoding, PKCS7_SIGNER_INFO, value.pbData, value.cbData, 0, nullptr, &bytes)) continue;
        std::vector<BYTE> decoded(bytes);
        if (!crypt.CryptDecodeObject(encoding, PKCS7_SIGNER_INFO, value.pbData, value.cbData, 0, decoded.data(), &bytes)) continue;
        auto* counter = reinterpret_cast<CMSG_SIGNER_INFO*>(decoded.data());
        for (DWORD a = 0; a < counter->AuthAttrs.cAttr; ++a) {
            const CRYPT_ATTRIBUTE& inner = counter->AuthAttrs.rgAttr[a];
            if (!inner.pszObjId || std::strcmp(inner.pszObjId, kSigningTimeOid) != 0 || !inner.cValue) continue;
            const CRYPT_ATTR_BLOB& encoded = inner.rgValue[0];
            // The thirteen characters YYMMDDhhmmssZ plus the two-byte tag and length make 15; any
            // other size is skipped.
            if (encoded.cbData != 15) continue;
            const BYTE* t = encoded.pbData + 2;  // after the tag and the length
            auto two = [t](int at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
            // All twelve characters must be digits before any is used; a malformed time ends the
            // search with false.
            for (int d = 0; d < 12; ++d) {
                if (t[d] < '0' || t[d] > '9') return false;
            }
            SYSTEMTIME st{};
            int year = two(0);
            // Two-digit years above 69 fall in the 1900s, the rest in the 2000s.
            st.wYear = static_cast<WORD>(year > 69 ? 1900 + year : 2000 + year);
            st.wMonth = static_cast<WORD>(two(2));
            st.wDay = static_cast<WORD>(two(4));
            st.wHour = static_cast<WORD>(two(6));
            st.wMinute = static_cast<WORD>(two(8));
            st.wSecond = static_cast<WORD>(two(10));
            // The fields are taken as read, as UTC; SystemTimeToFileTime rejects out-of-range
            // values such as month 13.
            return ::SystemTimeToFileTime(&st, &time) != FALSE;
        }
    }
    return false;
}

// Loads wintrust for this one call and frees it afterwards; a missing library or export counts as
// untrusted.
bool WinVerifyTrustOnFile(const std::wstring& path) {
    HMODULE wintrust = LoadSystemLibrary(L"wintrust.dll");
    if (!wintrust) return false;
    using WinVerifyTrustFn = LONG(WINAPI*)(HWND, GUID*, LPVOID);
    auto verify = reinterpret_cast<WinVerifyTrustFn>(::GetProcAddress(wintrust, "WinVerifyTrust"));
    LONG status = -1;
    if (verify) {
        WINTRUST_FILE_INFO file{};
        file.cbStruct = sizeof(file);
        file.pcwszFilePath = path.c_str();
        WINTRUST_DATA data{};
        data.cbStruct = sizeof(data);
        data.dwUIChoice = WTD_UI_NONE;
        data.fdwRevocationChecks = WTD_REVOKE_NONE;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &file;
        // IGNORE keeps no verification state, so no closing call is needed.
        data.dwStateAction = WTD_STATEACTION_IGNORE;
        data.dwProvFlags = kTrustProviderFlags;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        // INVALID_HANDLE_VALUE as the window means there is no interactive user, so no UI is
        // shown; 0 means the file's signature is trusted.
        status = verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    }
    ::FreeLibrary(wintrust);
    return status == 0;
}

bool VerifySigner(CVdCryptAPI& crypt, HCERTSTORE store, HCRYPTMSG msg, DWORD encoding, DWORD index,
                  const std::wstring& path, const AcceptedSigners& signers) {
    std::vector<BYTE> info = MessageParam(crypt, msg, CMSG_SIGNER_INFO_PARAM, index);
    // Anything shorter than the fixed header cannot be read as a CMSG_SIGNER_INFO.
    if (info.size() < sizeof(CMSG_SIGNER_INFO)) return false;
    const auto& signer = *reinterpret_cast<CMSG_SIGNER_INFO*>(info.data());
    if (RefusedSerial(signers.refusedSerials, SerialText(signer.SerialNumber))) return false;

    // Issuer and serial together identify the signer's certificate in the store that came with the
    // file.
    CERT_INFO wanted{};
    wanted.Issuer = signer.Issuer;
    wanted.SerialNumber = signer.SerialNumber;
    PCCERT_CONTEXT cert = crypt.CertGetSubjectCertificateFromStore(store, kEncodings, &wanted);
    if (!cert) return false;
    bool accepted = false;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The do/while(false) lets each failed check break to the one cleanup below, which frees the
    // chain and the certificate.
    do {
        if (!Listed(signers.publishers, FriendlyName(crypt, cert))) break;
        FILETIME signingTime{};
        // With a counter-signature, the chain is checked as of the signing time, so a certificate
        // that has since expired still validates; without one, the current time is used.
        bool timed = CounterSignatureTime(crypt, signer, encoding, signingTime);

        LPSTR usages[] = {const_cast<LPSTR>(kCodeSigningOid)};
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof(para);
        // The chain must allow code signing.
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        if (!crypt.CertGetCertificateChain(nullptr, cert, timed ? &signingTime : nullptr, store, &para, 0, nullptr, &chain) ||
            !chain) {
            break;
        }
        if (chain->TrustStatus.dwErrorStatus != 0) break;
        bool rootAccepted = false;
        // Any one simple chain whose last element, its root, has a listed display name is enough.
        for (DWORD c = 0; c < chain->cChain && !rootAccepted; ++c) {
            const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[c];
            if (!simple || !simple->cElement) continue;
            PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
            rootAccepted = Listed(signers.roots, FriendlyName(crypt, root));
        }
        if (!rootAccepted) break;
        CERT_CHAIN_POLICY_PARA policyPara{};
        policyPara.cbSize = sizeof(policyPara);
        CERT_CHAIN_POLICY_STATUS policyStatus{};
        policyStatus.cbSize = sizeof(policyStatus);
        if (!crypt.CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain, &policyPara, &policyStatus) ||
            policyStatus.dwError != 0) {
            break;
        }
        // The file-level check runs last, after every certificate test has passed.
        accepted = WinVerifyTrustOnFile(path);
    } while (false);
    if (chain) crypt.CertFreeCertificateChain(chain);
    crypt.CertFreeCertificateContext(cert);
    return accepted;
}

}  // namespace

DWORD CVdCryptAPI::Load() {
    // When already loaded there is nothing to do, so repeated calls are cheap.
    if (m_module) return ERROR_SUCCESS;
    HMODULE module = LoadSystemLibrary(L"crypt32.dll");
    // Falls back to ERROR_MOD_NOT_FOUND when the loader left no error code.
    if (!module) return ::GetLastError() ? ::GetLastError() : ERROR_MOD_NOT_FOUND;
    m_module = module;
    bool all = Take(module, "CryptQueryObject", CryptQueryObject) && Take(module, "CryptMsgGetParam", CryptMsgGetParam) &&
               Take(module, "CertGetSubjectCertificateFromStore", CertGetSubjectCertificateFromStore) &&
               Take(module, "CryptDecodeObject", CryptDecodeObject) &&
               Take(module, "CertGetCertificateChain", CertGetCertificateChain) &&
               Take(module, "CertVerifyCertificateChainPolicy", CertVerifyCertificateChainPolicy) &&
               Take(module, "CertFreeCertificateContext", CertFreeCertificateContext) &&
               Take(module, "CertFreeCertificateChain", CertFreeCertificateChain) &&
               Take(module, "CryptMsgClose", CryptMsgClose) && Take(module, "CertCloseStore", CertCloseStore) &&
               Take(module, "CertGetNameStringA", CertGetNameStringA);
    // One missing export undoes the whole load, so the object is either fully usable or fully
    // empty.
    if (!all) {
        Unload();
        return ERROR_PROC_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

// Clears every pointer along with the module, so no stale function address survives the
// FreeLibrary.
void CVdCryptAPI::Unload() {
    if (m_module) ::FreeLibrary(m_module);
    m_module = nullptr;
    CryptQueryObject = nullptr;
    CryptMsgGetParam = nullptr;
    CertGetSubjectCertificateFromStore = nullptr;
    CryptDecodeObject = nullptr;
    CertGetCertificateChain = nullptr;
    CertVerifyCertificateChainPolicy = nullptr;
    CertFreeCertificateContext = nullptr;
    CertFreeCertificateChain = nullptr;
    CryptMsgClose = nullptr;
    CertCloseStore = nullptr;
    CertGetNameStringA = nullptr;
}

CVdPSAPI::~CVdPSAPI() {
    Unload();
    ::DeleteCriticalSection(&m_lock);
}

// The lock makes Load, Unload and ModuleOfAddress exclusive, so the module cannot be freed during
// a lookup.
DWORD CVdPSAPI::Load() {
    ::EnterCriticalSection(&m_lock);
    DWORD error = ERROR_SUCCESS;
    if (!m_module) {
        HMODULE module = LoadSystemLibrary(L"psapi.dll");
        if (!module) {
            error = ::GetLastError() ? ::GetLastError() : ERROR_MOD_NOT_FOUND;
        } else if (Take(module, "EnumProcesses", m_enumProcesses) && Take(module, "EnumProcessModules", m_enumProcessModules) &&
                   Take(module, "GetModuleInformation", m_getModuleInformation) &&
                   Take(module, "GetModuleFileNameExA", m_getModuleFileNameExA)) {
            // The module is kept only when all four exports were found.
            m_module = module;
        } else {
            ::FreeLibrary(module);
            error = ERROR_PROC_NOT_FOUND;
        }
    }
    ::LeaveCriticalSection(&m_lock);
    return error;
}

void CVdPSAPI::Unload() {
    ::EnterCriticalSection(&m_lock);
    if (m_module) ::FreeLibrary(m_module);
    m_module = nullptr;
    m_enumProcesses = nullptr;
    m_enumProcessModules = nullptr;
    m_getModuleInformation = nullptr;
    m_getModuleFileNameExA = nullptr;
    ::LeaveCriticalSection(&m_lock);
}

std::wstring CVdPSAPI::ModuleOfAddress(const void* address) {
    // Mirrors the layout GetModuleInformation fills: base address, image size and entry point.
    struct ModuleInfo {
        LPVOID base;
        DWORD size;
        LPVOID entry;
    };
    std::wstring path;
    ::EnterCriticalSection(&m_lock);
    if (m_module) {
        HANDLE process = ::GetCurrentProcess();
        std::vector<HMODULE> modules(256);
        DWORD needed = 0;
        // When the handle array is too small, needed reports the bytes required; the array then
        // grows to that many handles plus 16 spare slots, and the call repeats.
        while (m_enumProcessModules(process, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed) &&
               needed > modules.size() * sizeof(HMODULE)) {
            modules.resize(needed / sizeof(HMODULE) + 16);
        }
        // Trims the array to the handles actually returned.
        modules.resize(needed / sizeof(HMODULE));
        auto at = reinterpret_cast<const BYTE*>(address);
        for (HMODULE module : modules) {
            ModuleInfo info{};
            if (!m_getModuleInformation(process, module, &info, sizeof(info))) continue;
            auto base = static_cast<const BYTE*>(info.base);
            // The range is half-open: base itself belongs to the module, but base + size does not.
            if (at < base || at >= base + info.size) continue;
            char name[MAX_PATH + 1] = {};
            // The path is empty when the module's name cannot be read; either way, the search
            // stops at the first module that contains the address.
            if (m_getModuleFileNameExA(process, module, name, MAX_PATH)) path = AnsiToWide(name);
            break;
        }
    }
    ::LeaveCriticalSection(&m_lock);
    return path;
}

bool VerifyFile(CVdCryptAPI& crypt, const std::wstring& path, const AcceptedSigners& signers) {
    // Without a successful Load the function pointers are null, so nothing is checked.
    if (!crypt.Loaded()) return false;
    // The short ANSI form of the path, as the platform's older interfaces take it.
    std::string ansi = WideToAnsi(path);
    char shortPath[MAX_PATH] = {};
    DWORD chars = ::GetShortPathNameA(ansi.c_str(), shortPath, 259);
    // Zero is a failure, for example for a missing file; the file is refused unless its short path
    // fits in fewer than 259 characters.
    if (chars == 0 || chars >= 259) return false;
    std::wstring checked = AnsiToWide(shortPath);

    DWORD encoding = 0, contentType = 0, formatType = 0;
    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    // Accepts only a signature embedded in a binary file; on success, store and msg must both be
    // closed below.
    if (!crypt.CryptQueryObject(CERT_QUERY_OBJECT_FILE, checked.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &store, &msg, nullptr)) {
        return false;
    }
    bool accepted = false;
    DWORD count = 0, bytes = sizeof(count);
    // Signers are tried in order, and the first accepted one ends the loop; a file with no
    // readable signer count is refused.
    if (crypt.CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &bytes)) {
        for (DWORD i = 0; i < count && !accepted; ++i) accepted = VerifySigner(crypt, store, msg, encoding, i, checked, signers);
    }
    crypt.CryptMsgClose(msg);
    crypt.CertCloseStore(store, 0);
    return accepted;
}

}  // namespace kyr
