/*
 * Hosts a VBScript engine through the Active Scripting interfaces. Load creates the engine from
 * its prog id, attaches the member site, parses and connects the text, and keeps the engine, its
 * parser and the global dispatch. Call and DispatchDriver then invoke a named script function, and
 * VariantText turns a result into text. Every failure is thrown as ScriptHostError, and Close
 * releases the dispatch and parser and closes the engine before the site goes away.
 */
#include "win/script_host.h"

#include <dispex.h>

#include <vector>

namespace kyr {

namespace {

// Not in every import library.
const IID kIidActiveScriptParse32 = {0xbb1a2ae2, 0xa4f9, 0x11cf, {0x8f, 0x20, 0x00, 0x80, 0x5f, 0x2c, 0xd0, 0x64}};
const IID kIidActiveScript = {0xbb1a2ae1, 0xa4f9, 0x11cf, {0x8f, 0x20, 0x00, 0x80, 0x5f, 0x2c, 0xd0, 0x64}};
const IID kIidActiveScriptSiteWindow = {0xd10f6761, 0x83e9, 0x11cf, {0x8f, 0x20, 0x00, 0x80, 0x5f, 0x2c, 0xd0, 0x64}};
const IID kIidDispatchEx = {0xa6ef9860, 0xc720, 0x11d0, {0x93, 0x37, 0x00, 0xa0, 0xc9, 0x0d, 0xca, 0xa9}};

[[noreturn]] void Raise(const wchar_t* message) { throw ScriptHostError{message}; }

}  // namespace

STDMETHODIMP CActiveScriptSite::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(iid, kIidActiveScriptSiteWindow)) {
        *object = static_cast<IActiveScriptSiteWindow*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOTIMPL;
}

// The count only moves up and down: the site is a member of its ScriptEngine, and Release never
// frees it.
STDMETHODIMP_(ULONG) CActiveScriptSite::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&m_references)); }
STDMETHODIMP_(ULONG) CActiveScriptSite::Release() { return static_cast<ULONG>(::InterlockedDecrement(&m_references)); }
STDMETHODIMP CActiveScriptSite::GetLCID(LCID*) { return S_OK; }
STDMETHODIMP CActiveScriptSite::GetItemInfo(LPCOLESTR, DWORD, IUnknown**, ITypeInfo**) { return S_OK; }
STDMETHODIMP CActiveScriptSite::GetDocVersionString(BSTR*) { return S_OK; }
STDMETHODIMP CActiveScriptSite::OnScriptTerminate(const VARIANT*, const EXCEPINFO*) { return S_OK; }
STDMETHODIMP CActiveScriptSite::OnStateChange(SCRIPTSTATE) { return S_OK; }
STDMETHODIMP CActiveScriptSite::OnScriptError(IActiveScriptError*) { return S_OK; }
STDMETHODIMP CActiveScriptSite::OnEnterScript() { return S_OK; }
STDMETHODIMP CActiveScriptSite::OnLeaveScript() { return S_OK; }

STDMETHODIMP CActiveScriptSite::GetWindow(HWND* window) {
    if (!window) return E_POINTER;
    *window = ::GetDesktopWindow();
    return S_OK;
}

STDMETHODIMP CActiveScriptSite::EnableModeless(BOOL) { return S_OK; }

ScriptEngine::~ScriptEngine() { Close(); }

void ScriptEngine::Close() {
    m_dispatch.reset();
    m_parser.reset();
    if (m_engine) {
        // Closing makes the engine give up its reference to the site before the site goes.
        m_engine->Close();
        m_engine.reset();
    }
}

void ScriptEngine::Load(const std::wstring& text) {
    // Loading again drops the previous engine first.
    Close();
    CLSID clsid{};
    ComPtr<IActiveScript> engine;
    if (FAILED(::CLSIDFromProgID(L"vbscript", &clsid)) ||
        FAILED(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, kIidActiveScript, engine.put_void())) || !engine) {
        Raise(L"Script object creation failed.");
    }
    ComPtr<IActiveScriptParse32> parser = engine.query<IActiveScriptParse32>(kIidActiveScriptParse32);
    if (!parser) Raise(L"Script parser object creation failed.");
    // From here on the engine holds the site: close it on every way out.
    struct Closer {
        IActiveScript* engine;
        bool armed = true;
        ~Closer() {
            if (armed) engine->Close();
        }
    } closer{engine.get()};
    if (FAILED(engine->SetScriptSite(&m_site))) Raise(L"Script Site setting failed.");
    if (FAILED(parser->InitNew())) Raise(L"Script initnew failed.");
    EXCEPINFO exception{};
    // On failure the engine may fill the exception record. Its strings are freed before the throw;
    // freeing a null string does nothing.
    if (FAILED(parser->ParseScriptText(text.c_str(), nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &exception))) {
        ::SysFreeString(exception.bstrSource);
        ::SysFreeString(exception.bstrDescription);
        ::SysFreeString(exception.bstrHelpFile);
        Raise(L"Script parsing failed.");
    }
    // Connecting runs the script's global code and makes its functions reachable through the
    // dispatch fetched below.
    if (FAILED(engine->SetScriptState(SCRIPTSTATE_CONNECTED))) Raise(L"Setting script state failed.");
    ComPtr<IDispatch> dispatch;
    if (FAILED(engine->GetScriptDispatch(nullptr, dispatch.put())) || !dispatch) Raise(L"Failed to get script dispatch.");
    // On success, the member Close takes over closing the engine.
    closer.armed = false;
    m_engine = std::move(engine);
    m_parser = std::move(parser);
    m_dispatch = std::move(dispatch);
}

void ScriptEngine::Call(const std::wstring& function, const VARIANT* args, unsigned count, VARIANT* result) {
    // Load must have succeeded first; otherwise there is no dispatch.
    if (!m_dispatch || !result) Raise(L"Object are null");
    DispatchDriver(m_dispatch.get(), function, args, count, result);
}

void RunScript(const std::wstring& text, const std::wstring& function, const VARIANT* args, unsigned count, VARIANT* result) {
    // The result is cleared up front, so it is empty when Load throws or no function is named.
    if (result) ::VariantClear(result);
    ScriptEngine engine;
    engine.Load(text);
    if (!function.empty()) engine.Call(function, args, count, result);
}

void DispatchDriver(IDispatch* dispatch, const std::wstring& function, const VARIANT* args, unsigned count, VARIANT* result) {
    if (!dispatch || !result || (count && !args)) Raise(L"Object are null");
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR name = const_cast<LPOLESTR>(function.c_str());
    // A name that GetIDsOfNames does not know is looked up again through IDispatchEx with
    // fdexNameImplicit.
    if (FAILED(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_SYSTEM_DEFAULT, &id))) {
        ComPtr<IDispatchEx> ex;
        UniqueBstr bstrName(function);
        if (FAILED(dispatch->QueryInterface(kIidDispatchEx, ex.put_void())) || !ex ||
            FAILED(ex->GetDispID(bstrName.get(), fdexNameImplicit, &id))) {
            Raise(L"DipatchDriver: Getting function name failed.");
        }
    }
    // Invoke takes the arguments last to first.
    std::vector<VARIANT> reversed(count);
    // For args a, b, c the array becomes c, b, a. The copies are shallow, so the caller still owns
    // the values.
    for (unsigned i = 0; i < count; ++i) reversed[i] = args[count - 1 - i];
    DISPPARAMS params{};
    params.rgvarg = count ? reversed.data() : nullptr;
    params.cArgs = count;
    ::VariantClear(result);
    EXCEPINFO exception{};
    UINT badArgument = 0;
    // Invoke may fill the exception record. Its strings are freed on every path before the result
    // is checked.
    HRESULT hr = dispatch->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, result, &exception, &badArgument);
    ::SysFreeString(exception.bstrSource);
    ::SysFreeString(exception.bstrDescription);
    ::SysFreeString(exception.bstrHelpFile);
    if (FAILED(hr)) Raise(L"DispatchDriver: Function invoke failed.");
}

std::wstring VariantText(const VARIANT& value) {
    // Taking the length from SysStringLen keeps embedded null characters.
    if (value.vt == VT_BSTR) return value.bstrVal ? std::wstring(value.bstrVal, ::SysStringLen(value.bstrVal)) : L"";
    if (value.vt == VT_EMPTY || value.vt == VT_NULL || value.vt == VT_DISPATCH || value.vt == VT_UNKNOWN) return L"";
    VARIANT text;
    ::VariantInit(&text);
    std::wstring out;
    // VARIANT_ALPHABOOL makes a boolean come out as a word rather than a number. A failed
    // conversion gives empty text.
    if (SUCCEEDED(::VariantChangeType(&text, const_cast<VARIANT*>(&value), VARIANT_ALPHABOOL, VT_BSTR)) && text.bstrVal) {
        out.assign(text.bstrVal, ::SysStringLen(text.bstrVal));
    }
    ::VariantClear(&text);
    return out;
}

}  // namespace kyr
