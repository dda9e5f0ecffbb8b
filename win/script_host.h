#pragma once
// Runs small VBScript programs on the platform's Active Scripting engine and calls named
// functions in them.
//
// Failures are raised as ScriptHostError with the host's fixed texts ("Script parsing failed.",
// "DispatchDriver: Function invoke failed." ...) for the caller to catch and log. Errors inside a
// script are not reported through the site; a script function that fails makes its call fail.
//
// Threads: a ScriptEngine belongs to the thread (and COM apartment) that loaded it; nothing is
// kept between engines.
#include <windows.h>
#include <activscp.h>

#include <string>

#include "win/com.h"

namespace kyr {

struct ScriptHostError {
    std::wstring message;
};

// The site the scripting engine talks back to. It answers only for its window interface and
// offers no named items, so a script sees only its own code and the objects it creates itself.
// The site is never deleted through Release: whoever created it owns it.
class CActiveScriptSite : public IActiveScriptSite, public IActiveScriptSiteWindow {
public:
    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IActiveScriptSite
    STDMETHODIMP GetLCID(LCID* lcid) override;
    STDMETHODIMP GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item, ITypeInfo** typeInfo) override;
    STDMETHODIMP GetDocVersionString(BSTR* version) override;
    STDMETHODIMP OnScriptTerminate(const VARIANT* result, const EXCEPINFO* exception) override;
    STDMETHODIMP OnStateChange(SCRIPTSTATE state) override;
    STDMETHODIMP OnScriptError(IActiveScriptError* error) override;
    STDMETHODIMP OnEnterScript() override;
    STDMETHODIMP OnLeaveScript() override;
    // IActiveScriptSiteWindow
    STDMETHODIMP GetWindow(HWND* window) override;
    STDMETHODIMP EnableModeless(BOOL enable) override;

    ULONG References() const { return static_cast<ULONG>(m_references); }

private:
    volatile LONG m_references = 0;
};

// One loaded script: the "vbscript" engine with the text parsed as global code and started,
// and its dispatch interface for calling the script's functions. Release order on destruction:
// dispatch, parser, engine.
class ScriptEngine {
public:
    ScriptEngine() = default;
    ~ScriptEngine();
    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;

    // Creates the engine, parses and starts the text (its global code runs). Throws ScriptHostError.
    void Load(const std::wstring& text);
    // Calls a function of the loaded script with string arguments, in the order given.
    // Throws ScriptHostError ("Object are null" when nothing is loaded).
    void Call(const std::wstring& function, const VARIANT* args, unsigned count, VARIANT* result);
    bool Loaded() const { return static_cast<bool>(m_dispatch); }

private:
    void Close();

    CActiveScriptSite m_site;
    ComPtr<IActiveScript> m_engine;
    ComPtr<IActiveScriptParse32> m_parser;
    ComPtr<IDispatch> m_dispatch;
};

// Runs a script once: loads it and, when a function name is given, calls that function and
// stores its result (empty when there is no function or it returns nothing). Throws ScriptHostError.
void RunScript(const std::wstring& text, const std::wstring& function, const VARIANT* args, unsigned count, VARIANT* result);

// Calls one named function through a dispatch interface; args in their natural order (they are
// handed to Invoke reversed, without named arguments). result is cleared first, so it stays empty
// when the function returns nothing. Throws ScriptHostError.
void DispatchDriver(IDispatch* dispatch, const std::wstring& function, const VARIANT* args, unsigned count, VARIANT* result);

// Text of a script result: strings as they are, numbers and other simple values converted as
// VBScript's CStr would; empty for empty, null and objects.
std::wstring VariantText(const VARIANT& value);

}  // namespace kyr
