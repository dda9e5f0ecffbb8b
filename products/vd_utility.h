#pragma once
// The detection utility object: facts about the machine that the detection document's items
// and scripts need (operating system, agent management, file versions, registry values, the
// properties the vendor's installed products keep), and the evaluation of a product
// parameter's items.
//
// COM: every object here lives in the apartment of the thread that made it (the detector's).
// Operations return a success code even when they cannot answer; the result is then 0, empty
// or "not found". Nothing here shows a message or writes the log.
#include <windows.h>
#include <msxml2.h>
#include <oaidl.h>

#include <functional>
#include <string>
#include <vector>

#include "win/com.h"

namespace kyr {

// {F9A7CDD4-B013-4279-A976-95A176C2DF72}
extern const IID IID_IVdRegistryProvider;
// {F9A7CDD4-B013-4279-A976-95A176C2DF73}
extern const IID IID_IVdFileProvider;

// Registry reads of the detection document's "reg" items.
struct IVdRegistryProvider : public IUnknown {
    // Root "HKLM", "HKCR", "HKCU", "HKUS" or "HKCC"; viewFlags KEY_WOW64_64KEY, KEY_WOW64_32KEY
    // or 0. S_OK with the (lower-cased) text; S_FALSE with "not found" when the steps leave
    // nothing; E_INVALIDARG / E_FAIL (no result) when the key path is empty, the key cannot be
    // opened or a value is too large.
    virtual HRESULT STDMETHODCALLTYPE Read(BSTR root, BSTR keyPath, BSTR valueName, BSTR startMarker, BSTR endMarker,
                                           LONG operationMask, LONG viewFlags, BSTR* result) = 0;
};

// File queries of the detection document's "file" items (in the caller's file-system view).
struct IVdFileProvider : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE FileExists(BSTR path, VARIANT_BOOL* exists) = 0;
    virtual HRESULT STDMETHODCALLTYPE FolderExists(BSTR path, VARIANT_BOOL* exists) = 0;
    // "%d.%d.%d.%d" of the file's fixed version information; S_FALSE (no text) without one.
    virtual HRESULT STDMETHODCALLTYPE FileVersion(BSTR path, BSTR* version) = 0;
};

// The operations of the utility object after IDispatch's, in slot order.
struct IVdUtility : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE GetOSName(BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsAgentManaged(LONG* managed) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsPluginManaged(BSTR keyPath, BSTR valueName, LONG* managed) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFileVersionText(BSTR path, BSTR* version) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsDateBeforeToday(BSTR propertyName, LONG* before) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPackageName(BSTR path, BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE CompareVersions(BSTR a, BSTR b, LONG* comparison) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOSBitness(BSTR* bits) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEMail(BSTR path, BSTR* email) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSystemLanguage(BSTR* language) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProductProperty(BSTR path, BSTR propertyName, BSTR* value) = 0;
};

// The product property component of the vendor's installed products, as this program calls it:
// both of its interfaces ({6ABEF956-E03F-42F5-A5FB-57D66DE3D401}, {E6465E16-F886-4A36-8BF1-
// 5B1555BD2CA4}) have this one operation after IUnknown. answer 7000 means the value is valid.
struct IVdProductProperties : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProperty(BSTR filePath, BSTR propertyName, BSTR* value, LONG* answer) = 0;
};
extern const CLSID CLSID_VdProductProperties;      // {9BE8D7B2-329C-442A-A4AC-ABA9D7572602}
extern const IID IID_IVdProductProperties;         // {6ABEF956-E03F-42F5-A5FB-57D66DE3D401}
extern const CLSID CLSID_VdProductPropertiesOld;   // {0F5FA46A-D17B-4978-8A4C-65474C8DF59F}
extern const IID IID_IVdProductPropertiesOld;      // {E6465E16-F886-4A36-8BF1-5B1555BD2CA4}
constexpr LONG kPropertyAnswerOk = 7000;

class CRegProcessor : public IVdRegistryProvider {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP Read(BSTR root, BSTR keyPath, BSTR valueName, BSTR startMarker, BSTR endMarker, LONG operationMask,
                      LONG viewFlags, BSTR* result) override;

    // The same read with plain strings; the HRESULT as above.
    static HRESULT ReadText(const std::wstring& root, const std::wstring& keyPath, const std::wstring& valueName,
                            const std::wstring& startMarker, const std::wstring& endMarker, unsigned operationMask,
                            REGSAM viewFlags, std::wstring& result);

private:
    volatile LONG m_references = 1;
};

class CFileProcessor : public IVdFileProvider {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP FileExists(BSTR path, VARIANT_BOOL* exists) override;
    STDMETHODIMP FolderExists(BSTR path, VARIANT_BOOL* exists) override;
    STDMETHODIMP FileVersion(BSTR path, BSTR* version) override;

    static bool IsFile(const std::wstring& path);
    static bool IsFolder(const std::wstring& path);
    static std::wstring VersionOf(const std::wstring& path);

private:
    volatile LONG m_references = 1;
};

// Calls a function of the detection document's scripts: local true for the product's own
// script, false for the global one. False when the call failed.
using DetectionScriptCall =
    std::function<bool(const std::wstring& function, const std::vector<std::wstring>& args, bool local, std::wstring& result)>;

class CVdUtility : public IVdUtility {
public:
    // Looks for the product property component (through the signature-checked creation); it
    // may stay absent, and the operations that need it then answer empty.
    CVdUtility();
    ~CVdUtility();
    CVdUtility(const CVdUtility&) = delete;
    CVdUtility& operator=(const CVdUtility&) = delete;

    // IUnknown; the object is owned by its creator, Release never deletes it.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IDispatch without a type library: the operations are called by the names above (the
    // vendor's type library, which this program does not carry, names them its own way),
    // arguments as text; a comparison without its second version answers 8 and no result.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override;
    // IVdUtility
    STDMETHODIMP GetOSName(BSTR* name) override;
    STDMETHODIMP IsAgentManaged(LONG* managed) override;
    STDMETHODIMP IsPluginManaged(BSTR keyPath, BSTR valueName, LONG* managed) override;
    STDMETHODIMP GetFileVersionText(BSTR path, BSTR* version) override;
    STDMETHODIMP IsDateBeforeToday(BSTR propertyName, LONG* before) override;
    STDMETHODIMP GetPackageName(BSTR path, BSTR* name) override;
    STDMETHODIMP CompareVersions(BSTR a, BSTR b, LONG* comparison) override;
    STDMETHODIMP GetOSBitness(BSTR* bits) override;
    STDMETHODIMP GetEMail(BSTR path, BSTR* email) override;
    STDMETHODIMP GetSystemLanguage(BSTR* language) override;
    STDMETHODIMP GetProductProperty(BSTR path, BSTR propertyName, BSTR* value) override;

    bool HasPropertyComponent() const { return static_cast<bool>(m_properties); }
    bool PropertyComponentIsOld() const { return m_oldProperties; }

    // Evaluates one "Item" of a product parameter; true with its value when it yields one.
    // The parameter (the item's parent) decides through "ostype" whether "fun" items run here.
    bool EvaluateItem(IXMLDOMNode* item, const DetectionScriptCall& callScript, std::wstring& value);

    // For tests: whether this 32-bit process runs on 64-bit Windows (answered by the platform).
    static bool Windows64();

private:
    std::wstring Property(const std::wstring& path, const std::wstring& name);

    CRegProcessor m_registry;
    CFileProcessor m_files;
    ComPtr<IVdProductProperties> m_properties;
    bool m_oldProperties = false;
    volatile LONG m_references = 1;
};

}  // namespace kyr
