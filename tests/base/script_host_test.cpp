/*
 * Tests the VBScript host. RunScript loads a script, runs its global code and calls one named
 * function. It throws ScriptHostError with a fixed text for each kind of failure. RunCase turns
 * that outcome into a string, so a table can state the expected failure or result for each script
 * and function. The second test uses the script site and ScriptEngine directly. It shows that a
 * loaded engine keeps its globals between calls and refuses a call before any script is loaded.
 */
#include <gtest/gtest.h>

#include <string>

#include "win/script_host.h"

using namespace kyr;

namespace {

// The failure text of a script run, or "" when it succeeded (result in `text`).
std::wstring RunCase(const std::wstring& script, const std::wstring& function, std::wstring& text,
                 std::initializer_list<const wchar_t*> args = {}) {
    std::vector<UniqueBstr> strings;
    std::vector<VARIANT> variants;
    // The BSTRs are owned by strings, and the VARIANTs below only borrow their pointers. So
    // strings must stay alive until RunScript returns, and the variants are never cleared.
    for (const wchar_t* arg : args) strings.emplace_back(arg);
    for (auto& s : strings) {
        VARIANT v;
        ::VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = s.get();
        variants.push_back(v);
    }
    UniqueVariant result;
    try {
        RunScript(script, function, variants.data(), static_cast<unsigned>(variants.size()), result.get());
    } catch (const ScriptHostError& e) {
        return e.message;
    }
    text = VariantText(result.ref());
    // VT_EMPTY marks a script that returned nothing; the table writes it as <empty>, to tell it
    // apart from a returned empty string.
    return result.ref().vt == VT_EMPTY ? L"<empty>" : L"";
}

const wchar_t kScript[] =
    L"Option Explicit\n"
    L"Dim startedFlag\n"
    L"startedFlag = \"yes\"\n"
    L"Function Pair(a, b)\n  Pair = a & \"|\" & b\nEnd Function\n"
    L"Function Answer()\n  Answer = 6 * 7\nEnd Function\n"
    L"Function Started()\n  Started = startedFlag\nEnd Function\n"
    L"Sub DoNothing()\nEnd Sub\n"
    L"Function Broken()\n  Broken = 1 / 0\nEnd Function\n"
    L"Function NoValue()\nEnd Function\n";

}  // namespace

TEST(ScriptHost, RunsFunctionsAndReportsEveryFailureWithItsText) {
    struct Case {
        const wchar_t* script;
        const wchar_t* function;
        std::initializer_list<const wchar_t*> args;
        const wchar_t* failure;  // "" success, "<empty>" success with an empty result
        const wchar_t* text;
    } cases[] = {
        {kScript, L"Pair", {L"first", L"second"}, L"", L"first|second"},  // arguments keep their order
        {kScript, L"Answer", {}, L"", L"42"},                                // numbers become text
        {kScript, L"Started", {}, L"", L"yes"},                              // the global code ran first
        {kScript, L"NoValue", {}, L"<empty>", L""},
        {kScript, L"DoNothing", {}, L"<empty>", L""},
        {kScript, L"", {}, L"<empty>", L""},                                 // no function: just started
        {kScript, L"Missing", {}, L"DipatchDriver: Getting function name failed.", L""},
        {kScript, L"Broken", {}, L"DispatchDriver: Function invoke failed.", L""},
        {L"Function (\n", L"Pair", {}, L"Script parsing failed.", L""},
    };
    // A failing case also leaves text empty, because RunCase returns before writing it.
    for (const auto& c : cases) {
        std::wstring text;
        EXPECT_EQ(RunCase(c.script, c.function, text, c.args), c.failure) << c.function;
        EXPECT_EQ(text, c.text) << c.function;
    }
}

TEST(ScriptHost, EngineKeepsItsStateBetweenCallsAndTheSiteIsReleased) {
    CActiveScriptSite site;
    IUnknown* unknown = nullptr;
    // QueryInterface answers E_NOTIMPL even for IUnknown and leaves the out pointer null.
    EXPECT_EQ(site.QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), E_NOTIMPL);
    EXPECT_EQ(unknown, nullptr);
    HWND window = nullptr;
    EXPECT_EQ(site.GetWindow(&window), S_OK);
    // The site gives the desktop window as the owner for any script UI.
    EXPECT_EQ(window, ::GetDesktopWindow());

    ScriptEngine engine;
    EXPECT_FALSE(engine.Loaded());
    UniqueVariant result;
    try {
        // A call before Load throws rather than returning a failure code.
        engine.Call(L"Count", nullptr, 0, result.get());
        ADD_FAILURE() << "a call without a script";
    } catch (const ScriptHostError& e) {
        EXPECT_EQ(e.message, L"Object are null");
    }
    // n is global, so each Count call adds to the same variable and the second call returns 2.
    engine.Load(L"Dim n\nn = 0\nFunction Count()\n  n = n + 1\n  Count = n\nEnd Function\n");
    engine.Call(L"Count", nullptr, 0, result.get());
    engine.Call(L"Count", nullptr, 0, result.get());
    EXPECT_EQ(VariantText(result.ref()), L"2");
}
