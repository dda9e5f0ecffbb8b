/*
 * Gives the detection script and detection items their view of the machine. CRegProcessor and
 * CFileProcessor are COM objects whose static helpers read registry values and check files,
 * folders and file versions; CVdUtility is a late-bound IDispatch object whose eleven operations
 * are reached by name through GetIDsOfNames and then Invoke. CVdUtility also evaluates detection
 * items of type var, fun, reg and file in EvaluateItem, calling back into the detector for fun
 * items and using the static helpers for the others. Product properties come from a component
 * created in the constructor, the newer class first and the older one second.
 */
#include "products/vd_utility.h"

#include <shlobj.h>

#include <cwchar>
#include <iterator>

#include "base/wow64_guard.h"
#include "core/number_text.h"
#include "core/product_rules.h"
#include "win/secure_create.h"
#include "win/text.h"
#include "win/version_info.h"
#include "win/wow64_process.h"
#include "win/xml.h"

namespace kyr {

// Interface and class identifiers of the providers and the product property components; the two
// provider interfaces differ only in their last byte.
const IID IID_IVdRegistryProvider = {0xF9A7CDD4, 0xB013, 0x4279, {0xA9, 0x76, 0x95, 0xA1, 0x76, 0xC2, 0xDF, 0x72}};
const IID IID_IVdFileProvider = {0xF9A7CDD4, 0xB013, 0x4279, {0xA9, 0x76, 0x95, 0xA1, 0x76, 0xC2, 0xDF, 0x73}};
const CLSID CLSID_VdProductProperties = {0x9BE8D7B2, 0x329C, 0x442A, {0xA4, 0xAC, 0xAB, 0xA9, 0xD7, 0x57, 0x26, 0x02}};
const IID IID_IVdProductProperties = {0x6ABEF956, 0xE03F, 0x42F5, {0xA5, 0xFB, 0x57, 0xD6, 0x6D, 0xE3, 0xD4, 0x01}};
const CLSID CLSID_VdProductPropertiesOld = {0x0F5FA46A, 0xD17B, 0x4978, {0x8A, 0x4C, 0x65, 0x47, 0x4C, 0x8D, 0xF5, 0x9F}};
const IID IID_IVdProductPropertiesOld = {0xE6465E16, 0xF886, 0x4A36, {0x8B, 0xF1, 0x5B, 0x15, 0x55, 0xBD, 0x2C, 0xA4}};

namespace {

// Result text of CRegProcessor::ReadText when a value, name or marker is absent, given together
// with S_FALSE.
const wchar_t kNotFound[] = L"not found";
// Largest registry value read, in bytes; larger values are refused rather than truncated.
constexpr DWORD kMaxValueBytes = 2048;
constexpr DWORD kMaxExpandedChars = 32767;
// The product detection components are looked for in every context and always checked.
constexpr DWORD kPropertyComponentContext = 23;

// A null BSTR counts as empty; the length comes from SysStringLen, so embedded nulls are kept.
std::wstring Text(BSTR b) { return b ? std::wstring(b, ::SysStringLen(b)) : std::wstring(); }

// Hands the caller a new BSTR it must free; a null out pointer gives E_POINTER and nothing is
// allocated.
HRESULT GiveText(const std::wstring& text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Matches the short root names without case, e.g. "hklm" gives HKEY_LOCAL_MACHINE; any other name
// gives null, which ReadText rejects with E_INVALIDARG.
HKEY RootByShortName(const std::wstring& name) {
    static const struct {
        const wchar_t* name;
        HKEY key;
    } roots[] = {{L"HKLM", HKEY_LOCAL_MACHINE}, {L"HKCR", HKEY_CLASSES_ROOT}, {L"HKCU", HKEY_CURRENT_USER},
                 {L"HKUS", HKEY_USERS},         {L"HKCC", HKEY_CURRENT_CONFIG}};
    for (const auto& root : roots) {
        if (EqualsNoCase(name, root.name)) return root.key;
    }
    return nullptr;
}

// Closes the key on every return path of the readers below.
struct KeyCloser {
    HKEY key = nullptr;
    ~KeyCloser() {
        if (key) ::RegCloseKey(key);
    }
};

// A value of at most kMaxValueBytes as text: strings as they are, 32-bit numbers in lower-case
// hexadecimal, expandable strings expanded. False when it is missing, larger or of another type.
bool ReadValueText(HKEY key, const std::wstring& name, bool narrow, std::wstring& text) {
    DWORD type = 0, bytes = 0;
    // The first query only sizes the value, so an oversized one is refused before any data is
    // read.
    if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return false;
    if (bytes > kMaxValueBytes) return false;
    if (type == REG_DWORD) {
        DWORD number = 0, size = sizeof(number);
        if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&number), &size) != ERROR_SUCCESS)
            return false;
        // e.g. 255 is read as "ff", with no 0x prefix and no padding.
        text = Format(L"%x", static_cast<unsigned>(number));
        return true;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    if (narrow) {
        // The value again as 8-bit text, converted from the ANSI code page.
        std::string ansiName = WideToAnsi(name);
        // The two extra zero bytes past the limit keep the text terminated even when the value
        // fills the buffer without its own terminator.
        std::vector<char> buffer(kMaxValueBytes + 2, 0);
        DWORD size = kMaxValueBytes;
        if (::RegQueryValueExA(key, ansiName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
            return false;
        text = AnsiToWide(std::string(buffer.data()));
    } else {
        std::vector<wchar_t> buffer(kMaxValueBytes / sizeof(wchar_t) + 2, 0);
        DWORD size = kMaxValueBytes;
        if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
            return false;
        text.assign(buffer.data());
    }
    if (type == REG_EXPAND_SZ) {
        std::vector<wchar_t> expanded(kMaxExpandedChars + 1, 0);
        // ExpandEnvironmentStringsW returns the size needed including the terminator, so a result
        // above the limit means the expansion did not fit and the value is refused.
        DWORD chars = ::ExpandEnvironmentStringsW(text.c_str(), expanded.data(), kMaxExpandedChars);
        if (chars == 0 || chars > kMaxExpandedChars) return false;
        text.assign(expanded.data());
    }
    return true;
}

// All value names of the key in enumeration order; 16384 characters hold the longest name the
// registry allows plus its terminator. Enumeration stops at the first error as well as at the end,
// so names after a failing index are not returned.
std::vector<std::wstring> ValueNames(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[16384];
        DWORD chars = static_cast<DWORD>(std::size(name));
        LONG status = ::RegEnumValueW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) break;
        names.emplace_back(name, chars);
    }
    return names;
}

// Reads a numeric attribute in decimal, or in hexadecimal after a 0x prefix; a missing, empty or
// not wholly numeric text gives fallback.
unsigned NumberAttribute(IXMLDOMNode* node, const wchar_t* name, unsigned fallback) {
    auto text = Attribute(node, name);
    if (!text) return fallback;
    std::wstring value = Trim(*text);
    if (value.empty()) return fallback;
    bool hex = value.size() > 2 && value[0] == L'0' && (value[1] == L'x' || value[1] == L'X');
    size_t consumed = 0;
    unsigned number = core::LeadingNumber<unsigned>(value, &consumed, hex ? 16 : 10);
    // The whole trimmed text must be consumed, so trailing characters make the attribute count as
    // absent.
    if (consumed == 0 || consumed != value.size()) return fallback;
    return number;
}

}  // namespace

// ---- registry provider ----------------------------------------------------------------

STDMETHODIMP CRegProcessor::QueryInterface(REFIID iid, void** object) {
    // Answers only IUnknown and the registry provider interface, both on the same pointer.
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IVdRegistryProvider)) {
        *object = static_cast<IVdRegistryProvider*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) CRegProcessor::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&m_references)); }
STDMETHODIMP_(ULONG) CRegProcessor::Release() { return static_cast<ULONG>(::InterlockedDecrement(&m_references)); }

// Script-facing wrapper: BSTR arguments become text and the mask and view flags are passed on as
// numbers, so an S_FALSE with "not found" reaches the caller as a success code with text.
STDMETHODIMP CRegProcessor::Read(BSTR root, BSTR keyPath, BSTR valueName, BSTR startMarker, BSTR endMarker,
                                 LONG operationMask, LONG viewFlags, BSTR* result) {
    if (!result) return E_POINTER;
    *result = nullptr;
    std::wstring text;
    HRESULT hr = ReadText(Text(root), Text(keyPath), Text(valueName), Text(startMarker), Text(endMarker),
                          static_cast<unsigned>(operationMask), static_cast<REGSAM>(viewFlags), text);
    if (FAILED(hr)) return hr;
    HRESULT given = GiveText(text, result);
    // An allocation failure overrides hr; otherwise the S_OK or S_FALSE of ReadText is returned.
    return FAILED(given) ? given : hr;
}

// Opens the key under the named root with the view flags added to KEY_READ, then builds the text
// by mask bits in a fixed order, each later step replacing an earlier one's text: 0x40 value names
// after the start marker, 0x01 the value's data (as 8-bit text with 0x10), 0x02 the key path, 0x04
// the value name when that value exists. The text is then lower-cased; 0x08 keeps what lies
// between the markers, and 0x20 turns it into the start marker when present, else empty.
HRESULT CRegProcessor::ReadText(const std::wstring& root, const std::wstring& keyPath, const std::wstring& valueName,
                                const std::wstring& startMarker, const std::wstring& endMarker, unsigned mask,
                                REGSAM viewFlags, std::wstring& result) {
    HKEY rootKey = RootByShortName(root);
    if (!rootKey || keyPath.empty()) return E_INVALIDARG;
    KeyCloser key;
    // E_FAIL, not S_FALSE, when the key cannot be opened.
    if (::RegOpenKeyExW(rootKey, keyPath.c_str(), 0, KEY_READ | viewFlags, &key.key) != ERROR_SUCCESS) return E_FAIL;

    std::wstring text;
    // The markers are lower-cased like the text, so matching ignores case.
    std::wstring start = ToLower(startMarker), end = ToLower(endMarker);
    auto notFound = [&result]() {
        result = kNotFound;
        return S_FALSE;
    };
    if (mask & 0x40) {
        std::vector<std::wstring> names = ValueNames(key.key);
        for (auto& name : names) name = ToLower(name);
        text = core::NamesAfterMarker(names, start);
    }
    if (mask & 0x01) {
        if (!ReadValueText(key.key, valueName, (mask & 0x10) != 0, text)) return E_FAIL;
    }
    if (mask & 0x02) text = keyPath;
    if (mask & 0x04) {
        // Only existence is checked here; the value's data is not read.
        if (::RegQueryValueExW(key.key, valueName.c_str(), nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return notFound();
        text = valueName;
    }
    text = ToLower(text);
    if (mask & 0x08) {
        std::wstring cut;
        if (!core::CutBetweenMarkers(text, start, end, cut)) return notFound();
        text = cut;
    }
    // e.g. mask 0x21 with start "pro" and data "Professional" gives "pro"; data without it gives
    // empty and so "not found".
    if (mask & 0x20) text = text.find(start) != std::wstring::npos ? start : std::wstring();
    // Empty text at the end, including when no mask bit set any text, counts as not found.
    if (text.empty()) return notFound();
    result = text;
    return S_OK;
}

// ---- file provider --------------------------------------------------------------------

STDMETHODIMP CFileProcessor::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IVdFileProvider)) {
        *object = static_cast<IVdFileProvider*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) CFileProcessor::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&m_references)); }
STDMETHODIMP_(ULONG) CFileProcessor::Release() { return static_cast<ULONG>(::InterlockedDecrement(&m_references)); }

// A path whose attributes cannot be queried counts as absent.
bool CFileProcessor::IsFile(const std::wstring& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CFileProcessor::IsFolder(const std::wstring& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring CFileProcessor::VersionOf(const std::wstring& path) {
    if (!IsFile(path)) return L"";
    DWORD ignored = 0;
    DWORD bytes = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (!bytes) return L"";
    std::vector<BYTE> data(bytes);
    if (!::GetFileVersionInfoW(path.c_str(), 0, bytes, data.data())) return L"";
    VS_FIXEDFILEINFO* info = nullptr;
    UINT size = 0;
    // The size check refuses a root block shorter than VS_FIXEDFILEINFO.
    if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &size) || !info || size < sizeof(*info))
        return L"";
    return Format(L"%d.%d.%d.%d", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                  HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
}

STDMETHODIMP CFileProcessor::FileExists(BSTR path, VARIANT_BOOL* exists) {
    if (!exists) return E_POINTER;
    *exists = IsFile(Text(path)) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CFileProcessor::FolderExists(BSTR path, VARIANT_BOOL* exists) {
    if (!exists) return E_POINTER;
    *exists = IsFolder(Text(path)) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CFileProcessor::FileVersion(BSTR path, BSTR* version) {
    if (!version) return E_POINTER;
    *version = nullptr;
    std::wstring text = VersionOf(Text(path));
    // No version gives S_FALSE with a null BSTR, not an empty string.
    if (text.empty()) return S_FALSE;
    return GiveText(text, version);
}

// ---- utility object -------------------------------------------------------------------

CVdUtility::CVdUtility() {
    // Tries the newer properties class first; on failure or a null pointer the older class is
    // tried and m_oldProperties records that it answered. When neither can be made m_properties
    // stays empty and every property read gives an empty text.
    if (SUCCEEDED(CreateObjectSecurely(CLSID_VdProductProperties, nullptr, kPropertyComponentContext,
                                       IID_IVdProductProperties, m_properties.put_void(), 1)) && m_properties) {
        return;
    }
    // Clears whatever the failed attempt may have left before the pointer is reused.
    m_properties.reset();
    if (SUCCEEDED(CreateObjectSecurely(CLSID_VdProductPropertiesOld, nullptr, kPropertyComponentContext,
                                       IID_IVdProductPropertiesOld, m_properties.put_void(), 1)) && m_properties) {
        m_oldProperties = true;
        return;
    }
    m_properties.reset();
}

CVdUtility::~CVdUtility() = default;

STDMETHODIMP CVdUtility::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Only IUnknown and IDispatch are answered.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
        *object = static_cast<IVdUtility*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) CVdUtility::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&m_references)); }
STDMETHODIMP_(ULONG) CVdUtility::Release() { return static_cast<ULONG>(::InterlockedDecrement(&m_references)); }
// No type information is offered, so callers resolve names through GetIDsOfNames.
STDMETHODIMP CVdUtility::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}
STDMETHODIMP CVdUtility::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info) *info = nullptr;
    return E_NOTIMPL;
}
namespace {

// The operations by name, in slot order; their dispatch identifiers are 1 to 11.
const wchar_t* const kOperationNames[] = {L"GetOSName",      L"IsAgentManaged",    L"IsPluginManaged",
                                          L"GetFileVersionText", L"IsDateBeforeToday", L"GetPackageName",
                                          L"CompareVersions",    L"GetOSBitness",      L"GetEMail",
                                          L"GetSystemLanguage",  L"GetProductProperty"};

}  // namespace

// Only the first name is a member name, looked up without case: entry n of kOperationNames gives
// dispatch identifier n + 1, e.g. "compareversions" gives 7. Any further names get DISPID_UNKNOWN
// and make the call answer DISP_E_UNKNOWNNAME.
STDMETHODIMP CVdUtility::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!names || !ids) return E_POINTER;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        if (i == 0 && names[0]) {
            for (DISPID n = 0; n < static_cast<DISPID>(std::size(kOperationNames)); ++n) {
                if (EqualsNoCase(names[0], kOperationNames[n])) ids[0] = n + 1;
            }
        }
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

STDMETHODIMP CVdUtility::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                UINT* badArgument) {
    // Only method calls and property reads reach the operations; a property put is refused.
    if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
    // Argument counts per identifier in the order of kOperationNames, read at index id - 1.
    static const UINT kArgumentCounts[] = {0, 0, 2, 1, 1, 1, 2, 0, 1, 0, 2};
    if (id < 1 || id > static_cast<DISPID>(std::size(kArgumentCounts))) return DISP_E_MEMBERNOTFOUND;
    const UINT wanted = kArgumentCounts[id - 1];
    const UINT given = params ? params->cArgs : 0;
    if (params && params->cNamedArgs) return DISP_E_NONAMEDARGS;
    // Exactly the listed count is needed, except that CompareVersions (7) accepts fewer; its
    // missing arguments stay null BSTRs.
    if (given > wanted || (given < wanted && id != 7)) return DISP_E_BADPARAMCOUNT;
    // Arguments arrive last to first; every one is taken as text.
    std::vector<UniqueBstr> args(wanted);
    // For f(a, b), rgvarg[0] holds b and rgvarg[1] holds a, so i = 0 takes rgvarg[1] and args[0]
    // gets a. A failed conversion reports the index into rgvarg.
    for (UINT i = 0; i < given; ++i) {
        VARIANT text;
        ::VariantInit(&text);
        if (FAILED(::VariantChangeType(&text, &params->rgvarg[given - 1 - i], 0, VT_BSTR))) {
            if (badArgument) *badArgument = given - 1 - i;
            return DISP_E_TYPEMISMATCH;
        }
        *args[i].put() = text.bstrVal;  // the argument owns the text now
    }
    // Arguments not given stay null, which Text and CompareVersions treat as empty or absent.
    auto arg = [&args](UINT i) { return args[i].get(); };
    UniqueBstr text;
    LONG number = 0;
    bool isNumber = false;
    HRESULT hr = E_UNEXPECTED;
    switch (id) {
        case 1: hr = GetOSName(text.put()); break;
        case 2: hr = IsAgentManaged(&number), isNumber = true; break;
        case 3: hr = IsPluginManaged(arg(0), arg(1), &number), isNumber = true; break;
        case 4: hr = GetFileVersionText(arg(0), text.put()); break;
        case 5: hr = IsDateBeforeToday(arg(0), &number), isNumber = true; break;
        case 6: hr = GetPackageName(arg(0), text.put()); break;
        case 7: hr = CompareVersions(arg(0), given > 1 ? arg(1) : nullptr, &number), isNumber = true; break;
        case 8: hr = GetOSBitness(text.put()); break;
        case 9: hr = GetEMail(arg(0), text.put()); break;
        case 10: hr = GetSystemLanguage(text.put()); break;
        case 11: hr = GetProductProperty(arg(0), arg(1), text.put()); break;
    }
    // Only S_OK fills the result; another success code, such as S_FALSE or the 8 of
    // CompareVersions without a second version, returns S_OK and leaves result untouched.
    if (hr != S_OK || !result) return FAILED(hr) ? hr : S_OK;
    ::VariantClear(result);
    if (isNumber) {
        result->vt = VT_I4;
        result->lVal = number;
    } else {
        result->vt = VT_BSTR;
        // The caller gets a copy, since text frees its own string when Invoke returns.
        result->bstrVal = ::SysAllocStringLen(text.get(), ::SysStringLen(text.get()));
    }
    return S_OK;
}

STDMETHODIMP CVdUtility::GetOSName(BSTR* name) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The deprecation warning of GetVersionExW is silenced for this call alone; when it fails the
    // name is empty.
    if (!::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return GiveText(L"", name);
#pragma GCC diagnostic pop
    return GiveText(core::OsNameFor(info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion, info.wProductType,
                                    info.wServicePackMajor),
                    name);
}

STDMETHODIMP CVdUtility::IsAgentManaged(LONG* managed) {
    if (!managed) return E_POINTER;
    *managed = 0;
    XmlDocument manifest;
    if (!manifest.Create()) return S_OK;
    wchar_t appData[MAX_PATH] = {};
    // Without the common application data folder the agent counts as unmanaged; S_OK is returned
    // in every case.
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, appData))) return S_OK;
    auto load = [&manifest](const std::wstring& path) {
        if (!CFileProcessor::IsFile(path)) return false;
        VARIANT source;
        ::VariantInit(&source);
        source.vt = VT_BSTR;
        source.bstrVal = ::SysAllocString(path.c_str());
        VARIANT_BOOL ok = VARIANT_FALSE;
        HRESULT hr = manifest.get()->load(source, &ok);
        ::VariantClear(&source);
        return hr == S_OK && ok == VARIANT_TRUE;
    };
    // Two fixed manifest locations under the common application data folder are tried in order;
    // the first that exists and parses is used.
    std::wstring base = appData;
    if (!load(base + L"\\Halden Systems\\Tessel Framework\\FrameworkManifest.xml") &&
        !load(base + L"\\Vardex\\Tessel Framework\\FrameworkManifest.xml")) {
        return S_OK;  // AGT framework manifest file not found
    }
    // Managed only when the manifest lists a component named Agent with a refcount of exactly 1.
    if (manifest.SelectNode(L"//FrameworkManifest//Components//ComponentID [@name='Agent'][@refcount='1']")) *managed = 1;
    return S_OK;
}

STDMETHODIMP CVdUtility::IsPluginManaged(BSTR keyPath, BSTR valueName, LONG* managed) {
    if (!managed) return E_POINTER;
    *managed = 0;
    LONG agent = 0;
    // A plugin can count as managed only under a managed agent.
    IsAgentManaged(&agent);
    if (!agent) return S_OK;  // AGT is unmanaged
    KeyCloser key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Text(keyPath).c_str(), 0, KEY_READ, &key.key) != ERROR_SUCCESS) return S_OK;
    // 261 characters hold a MAX_PATH path plus one; bytes leaves the last character out, so the
    // zero-filled buffer always ends with a terminator.
    wchar_t path[261] = {};
    DWORD type = 0, bytes = sizeof(path) - sizeof(wchar_t);
    if (::RegQueryValueExW(key.key, Text(valueName).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(path), &bytes) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return S_OK;  // data read failed
    }
    // An empty path, or one not naming an existing file, means not managed.
    if (!path[0]) return S_OK;
    if (!CFileProcessor::IsFile(path)) return S_OK;
    DWORD flag = 0;
    DWORD flagBytes = sizeof(flag);
    // Managed when Plugin Flag is missing, not a DWORD, or has neither bit 2 nor bit 8 set: flag 4
    // gives managed, flags 2 and 10 do not.
    if (::RegQueryValueExW(key.key, L"Plugin Flag", nullptr, &type, reinterpret_cast<BYTE*>(&flag), &flagBytes) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || !(flag & (8 | 2))) {
        *managed = 1;
    }
    return S_OK;
}

STDMETHODIMP CVdUtility::GetFileVersionText(BSTR path, BSTR* version) {
    if (!version) return E_POINTER;
    *version = nullptr;
    std::wstring file = Text(path);
    // An empty path gives S_OK with a null BSTR, while a file without FileVersion gives an empty
    // string.
    if (file.empty()) return S_OK;
    VersionResource resource;
    std::wstring text;
    if (resource.Load(file)) {
        // Translations are tried in resource order and the first carrying a FileVersion string
        // wins; the text is the string as written, unlike the fixed numbers of
        // CFileProcessor::VersionOf.
        for (const auto& translation : resource.Translations()) {
            if (auto value = resource.String(translation, L"FileVersion")) {
                text = *value;
                break;
            }
        }
    }
    return GiveText(text, version);
}

// Empty text when no properties component was created, the call fails, or its answer is not
// kPropertyAnswerOk.
std::wstring CVdUtility::Property(const std::wstring& path, const std::wstring& name) {
    if (!m_properties) return L"";
    UniqueBstr file(path), property(name), value;
    LONG answer = 0;
    if (FAILED(m_properties->GetProperty(file.get(), property.get(), value.put(), &answer)) || answer != kPropertyAnswerOk) return L"";
    return value.str();
}

STDMETHODIMP CVdUtility::IsDateBeforeToday(BSTR propertyName, LONG* before) {
    if (!before) return E_POINTER;
    *before = 0;
    // The property is read with an empty path and its leading number compared with today's UTC
    // date as yyyymmdd, so the property must hold a date in that form.
    std::wstring date = Trim(Property(L"", Text(propertyName)));
    if (date.empty()) return S_OK;
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    std::wstring today = Format(L"%.4d%.2d%.2d", now.wYear, now.wMonth, now.wDay);
    // before becomes 1 only for a strictly earlier date; today, a later date or no date leaves 0.
    if (core::LeadingNumber<long long>(date) < core::LeadingNumber<long long>(today)) *before = 1;
    return S_OK;
}

STDMETHODIMP CVdUtility::GetPackageName(BSTR path, BSTR* name) { return GiveText(Property(Text(path), L"package_name"), name); }
STDMETHODIMP CVdUtility::GetEMail(BSTR path, BSTR* email) { return GiveText(Property(Text(path), L"e_mail"), email); }
STDMETHODIMP CVdUtility::GetProductProperty(BSTR path, BSTR propertyName, BSTR* value) {
    return GiveText(Property(Text(path), Text(propertyName)), value);
}

STDMETHODIMP CVdUtility::CompareVersions(BSTR a, BSTR b, LONG* comparison) {
    if (!b) return 8;  // no second version: the return code says so, and there is no result
    if (!comparison) return E_POINTER;
    *comparison = core::CompareVersionTexts(Text(a), Text(b));
    return S_OK;
}

// True only when QueryWow64 succeeds and reports true; a failed query counts as 32-bit.
bool CVdUtility::Windows64() {
    bool wow64 = false;
    return QueryWow64(wow64) && wow64;
}

STDMETHODIMP CVdUtility::GetOSBitness(BSTR* bits) { return GiveText(Windows64() ? L"64" : L"32", bits); }

STDMETHODIMP CVdUtility::GetSystemLanguage(BSTR* language) {
    // System default language identifier as four lower-case hex digits, e.g. 1033 gives "0409".
    return GiveText(Format(L"%.4x", static_cast<unsigned>(::GetSystemDefaultLangID())), language);
}

// Dispatches on the type attribute, compared without case: var takes the item's text, fun calls a
// script function, reg and file read the machine, and any other type yields nothing. True only
// with a non-empty value.
bool CVdUtility::EvaluateItem(IXMLDOMNode* item, const DetectionScriptCall& callScript, std::wstring& value) {
    std::wstring type = Attribute(item, L"type").value_or(L"");
    std::wstring text = Trim(NodeText(item));
    if (EqualsNoCase(type, L"var")) {
        if (text.empty()) return false;
        value = text;
        return true;
    }
    if (EqualsNoCase(type, L"fun")) {
        ComPtr<IXMLDOMNode> parent;
        std::wstring ostype;
        // The parent's ostype restricts function items to one bitness; an empty or other ostype
        // runs on both.
        if (item->get_parentNode(parent.put()) == S_OK && parent) ostype = Trim(Attribute(parent.get(), L"ostype").value_or(L""));
        if (ostype == L"32" && Windows64()) return false;
        if (ostype == L"64" && !Windows64()) return false;
        std::wstring function = Attribute(item, L"name").value_or(L"");
        if (function.empty() || !callScript) return false;
        std::vector<std::wstring> args;
        // Each child element's text is one argument, in document order.
        for (auto& child : ChildElements(item)) args.push_back(NodeText(child.get()));
        bool local = EqualsNoCase(Attribute(item, L"scope").value_or(L""), L"local");
        std::wstring result;
        if (!callScript(function, args, local, result) || result.empty()) return false;
        value = result;
        return true;
    }
    const bool isReg = EqualsNoCase(type, L"reg");
    if (!isReg && !EqualsNoCase(type, L"file")) return false;
    // A missing osbit gives 9 to ViewForOsBit; the chosen view may skip the item on this bitness.
    core::ItemView view = core::ViewForOsBit(NumberAttribute(item, L"osbit", 9), Windows64());
    if (view == core::ItemView::Skip) return false;
    // Mask 0 sets no bit: a reg item then answers "not found" and a file item nothing.
    unsigned mask = NumberAttribute(item, L"operationmask", 0);
    if (isReg) {
        // The view picks the registry view through KEY_WOW64_64KEY or KEY_WOW64_32KEY; the default
        // view adds no flag.
        REGSAM flags = view == core::ItemView::Native64 ? KEY_WOW64_64KEY
                       : view == core::ItemView::Redirected32 ? KEY_WOW64_32KEY
                                                               : 0;
        std::wstring result;
        // The item's text is the key path; the HKEY attribute names the root and name the value.
        HRESULT hr = CRegProcessor::ReadText(Attribute(item, L"HKEY").value_or(L""), text, Attribute(item, L"name").value_or(L""),
                                             Attribute(item, L"start").value_or(L""), Attribute(item, L"end").value_or(L""),
                                             mask, flags, result);
        // S_FALSE answers such as "not found" count as no value, like errors.
        if (hr != S_OK) return false;
        value = result;
        return true;
    }
    if (text.empty()) return false;
    // For the native 64-bit view the guard is held across the checks below and ends with this
    // scope.
    Wow64RedirectionGuard redirection(view == core::ItemView::Native64);
    std::wstring result;
    // Bits apply in order and a later match replaces an earlier one: mask 5 on an existing
    // versioned file gives its version, mask 1 its path.
    if ((mask & 1) && CFileProcessor::IsFile(text)) result = text;
    if ((mask & 2) && CFileProcessor::IsFolder(text)) result = text;
    if (mask & 4) {
        std::wstring version = CFileProcessor::VersionOf(text);
        if (!version.empty()) result = version;
    }
    if (result.empty()) return false;
    value = result;
    return true;
}

}  // namespace kyr
