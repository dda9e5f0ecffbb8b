/*
 * Connects to the ROOT\CIMV2 WMI namespace of a machine through an IWbemLocator and then runs WQL
 * queries and Win32_Process methods over that connection. It also maps a network share with
 * WNetAddConnection2W. Impl holds the IWbemServices proxy and a copy of the credentials, and
 * applies the same proxy blanket (packet privacy, impersonation) to the services proxy and to each
 * enumerator derived from it. QueryFirstRow, CreateProcess and TerminateProcess return false until
 * Connect has succeeded, and again after Disconnect or a failed Connect. ConnectShare works
 * without any of that state.
 */
#include <windows.h>
#include <wbemidl.h>
#include <winnetwk.h>

#include "base/log.h"
#include "remote/remote_transport.h"
#include "win/com.h"
#include "win/text.h"

namespace kyr {

namespace {

// A BSTR that holds a password: wiped before it is freed.
class SecretBstr {
public:
    explicit SecretBstr(const SecretText& text)
        : m_b(::SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()))) {}
    ~SecretBstr() {
        // SysStringByteLen counts the bytes without the terminator, so exactly the password
        // characters are wiped before the buffer is freed.
        if (m_b) ::SecureZeroMemory(m_b, ::SysStringByteLen(m_b));
        ::SysFreeString(m_b);
    }
    // Copying is deleted so the buffer is wiped and freed exactly once.
    SecretBstr(const SecretBstr&) = delete;
    SecretBstr& operator=(const SecretBstr&) = delete;
    BSTR get() const { return m_b; }

private:
    BSTR m_b;
};

// Returns true with an empty string for null or empty variants. Other types go through
// VariantChangeType to a BSTR, so a VT_I4 holding 42 becomes L"42". Returns false when that
// conversion fails.
bool VariantText(const VARIANT& value, std::wstring& text) {
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) {
        text.clear();
        return true;
    }
    UniqueVariant converted;
    if (FAILED(::VariantChangeType(converted.get(), const_cast<VARIANT*>(&value), 0, VT_BSTR))) return false;
    // The length is taken from SysStringLen, so embedded null characters survive the copy.
    text = converted.ref().bstrVal ? std::wstring(converted.ref().bstrVal, ::SysStringLen(converted.ref().bstrVal))
                                   : std::wstring();
    return true;
}

}  // namespace

struct CWmiRemoteTransport::Impl {
    ComPtr<IWbemServices> services;
    // The proxy keeps a pointer to the identity for as long as it is used: it lives here until
    // Disconnect, and its password buffer is wiped then.
    std::vector<wchar_t> user, domain, password;
    // User, Domain and Password point into the three vectors above, so those vectors must not be
    // resized while hasIdentity is true.
    COAUTHIDENTITY identity{};
    // When this is false, SetBlanket passes no identity and the proxy uses the process's own
    // credentials.
    bool hasIdentity = false;

    // WMI proxies do not inherit a blanket, so this is called for the services proxy and again for
    // every enumerator it returns.
    HRESULT SetBlanket(IUnknown* proxy) {
        return ::CoSetProxyBlanket(proxy, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, hasIdentity ? &identity : nullptr, EOAC_NONE);
    }
    // Releases the services proxy before the buffers it may reference are cleared, then resets
    // identity so it holds no pointer into freed storage.
    void Wipe() {
        services.reset();
        if (!password.empty()) ::SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
        password.clear();
        user.clear();
        domain.clear();
        identity = COAUTHIDENTITY{};
        hasIdentity = false;
    }
};

CWmiRemoteTransport::CWmiRemoteTransport() : m_impl(std::make_unique<Impl>()) {}

CWmiRemoteTransport::~CWmiRemoteTransport() { m_impl->Wipe(); }

void CWmiRemoteTransport::Disconnect() { m_impl->Wipe(); }

// Returns 0 on success, 1 when no locator can be created, 3 or 2 when ConnectServer fails, and 8
// when the blanket cannot be set.
int CWmiRemoteTransport::Connect(const std::wstring& machine, const std::wstring& login, const SecretText& password) {
    // Drops any earlier connection and credentials, so a failed reconnect leaves the object
    // disconnected.
    m_impl->Wipe();
    // The machine "srv01" gives \\srv01\ROOT\CIMV2; the testing mode uses the local namespace with
    // no prefix.
    const std::wstring space = m_localForTesting ? std::wstring(L"ROOT\\CIMV2") : Format(L"\\\\%s\\ROOT\\CIMV2", machine.c_str());
    WriteLog(InformationLog, L"Connecting to remote machine namespace %s machine %s login %s", space.c_str(),
             machine.c_str(), login.c_str());
    ComPtr<IWbemLocator> locator;
    HRESULT hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.put_void());
    if (FAILED(hr)) {
        WriteLog(ErrorLog, L"Failed to create CLSID_WbemLocator 0x%08lX", static_cast<unsigned long>(hr));
        return 1;
    }
    {
        UniqueBstr spaceBstr(space);
        UniqueBstr loginBstr(login);
        SecretBstr passwordBstr(password);
        // A connection to this machine's own namespace takes no credentials.
        hr = locator->ConnectServer(spaceBstr.get(), m_localForTesting ? nullptr : loginBstr.get(),
                                    m_localForTesting ? nullptr : passwordBstr.get(), nullptr, 0, nullptr, nullptr,
                                    m_impl->services.put());
    }
    if (FAILED(hr)) {
        WriteLog(ErrorLog, L"Failed to connect to remote server 0x%08lX", static_cast<unsigned long>(hr));
        // HRESULT 0x80070005 yields 3; every other failure yields 2.
        return static_cast<unsigned long>(hr) == 0x80070005ul ? 3 : 2;
    }
    // The identity is kept only for a remote connection; a local one keeps hasIdentity false.
    if (!m_localForTesting) {
        m_impl->user.assign(login.begin(), login.end());
        m_impl->user.push_back(L'\0');
        m_impl->domain.assign(machine.begin(), machine.end());
        m_impl->domain.push_back(L'\0');
        m_impl->password.reserve(password.size() + 1);
        // Copies size() + 1 characters, so the terminator from c_str() is included.
        m_impl->password.assign(password.c_str(), password.c_str() + password.size() + 1);
        m_impl->identity.User = reinterpret_cast<USHORT*>(m_impl->user.data());
        // The lengths in COAUTHIDENTITY exclude the terminators stored in the vectors.
        m_impl->identity.UserLength = static_cast<ULONG>(login.size());
        m_impl->identity.Domain = reinterpret_cast<USHORT*>(m_impl->domain.data());
        // The machine name is passed as the domain of the login.
        m_impl->identity.DomainLength = static_cast<ULONG>(machine.size());
        m_impl->identity.Password = reinterpret_cast<USHORT*>(m_impl->password.data());
        m_impl->identity.PasswordLength = static_cast<ULONG>(password.size());
        m_impl->identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
        m_impl->hasIdentity = true;
    }
    hr = m_impl->SetBlanket(m_impl->services.get());
    if (FAILED(hr)) {
        WriteLog(ErrorLog, L"Failed to set proxy blanket 0x%08lX", static_cast<unsigned long>(hr));
        // Clears services, so later calls fail fast instead of using a proxy without the blanket.
        m_impl->Wipe();
        return 8;
    }
    return 0;
}

bool CWmiRemoteTransport::QueryFirstRow(const std::wstring& wql, const std::vector<std::wstring>& fields,
                                        std::vector<std::wstring>& values, bool& found) {
    if (!m_impl->services) return false;
    WriteLog(InformationLog, L"Executing WQL %s", wql.c_str());
    ComPtr<IEnumWbemClassObject> rows;
    // Forward-only with immediate return yields an enumerator that cannot be rewound and that
    // delivers rows as they arrive.
    HRESULT hr = m_impl->services->ExecQuery(UniqueBstr(L"WQL").get(), UniqueBstr(wql).get(),
                                             WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, rows.put());
    if (FAILED(hr)) {
        WriteLog(ErrorLog, L"Failed to execute WQL %s 0x%08lX", wql.c_str(), static_cast<unsigned long>(hr));
        return false;
    }
    // The enumerator is its own proxy and needs the blanket before Next is called on it.
    hr = m_impl->SetBlanket(rows.get());
    if (FAILED(hr)) {
        WriteLog(ErrorLog, L"Failed to set proxy blanket from execute WQL 0x%08lX", static_cast<unsigned long>(hr));
        return false;
    }
    ComPtr<IWbemClassObject> row;
    ULONG returned = 0;
    hr = rows->Next(WBEM_INFINITE, 1, row.put(), &returned);
    // No row is a success: found becomes false and values is emptied.
    if (hr == WBEM_S_FALSE || (hr == S_OK && returned == 0)) {
        found = false;
        values.clear();
        return true;
    }
    if (hr != S_OK) {
        WriteLog(ErrorLog, L"Failed to access next object in execute WQL 0x%08lX", static_cast<unsigned long>(hr));
        return false;
    }
    // Results are gathered apart, so values is left untouched when any field fails; a single
    // failing field fails the whole call.
    std::vector<std::wstring> result;
    for (const auto& field : fields) {
        UniqueVariant value;
        std::wstring text;
        if (FAILED(row->Get(field.c_str(), 0, value.get(), nullptr, nullptr)) || !VariantText(value.ref(), text)) {
            WriteLog(ErrorLog, L"Failed to access field %s on WQL %s", field.c_str(), wql.c_str());
            return false;
        }
        result.push_back(std::move(text));
    }
    found = true;
    values = std::move(result);
    return true;
}

bool CWmiRemoteTransport::CreateProcess(const std::wstring& commandLine) {
    if (!m_impl->services) return false;
    const wchar_t* failure = nullptr;
    HRESULT hr = S_OK;
    ComPtr<IWbemClassObject> processClass, signature, input, output;
    UniqueBstr className(L"Win32_Process");
    // The one-pass loop lets each step break to the single logging path below, with failure naming
    // the step.
    do {
        hr = m_impl->services->GetObject(className.get(), 0, nullptr, processClass.put(), nullptr);
        if (FAILED(hr)) { failure = L"Failed to create Win32_Process object"; break; }
        hr = processClass->GetMethod(L"Create", 0, signature.put(), nullptr);
        if (FAILED(hr) || !signature) { failure = L"Failed to create Win32_Process::Create method"; break; }
        hr = signature->SpawnInstance(0, input.put());
        if (FAILED(hr)) { failure = L"Failed to spawn Win32_process::create method"; break; }
        UniqueVariant line;
        line.get()->vt = VT_BSTR;
        line.get()->bstrVal = ::SysAllocStringLen(commandLine.data(), static_cast<UINT>(commandLine.size()));
        hr = input->Put(L"CommandLine", 0, line.get(), 0);
        if (FAILED(hr)) { failure = L"Failed to put property CommandLine on Win32_Process::Create method"; break; }
        hr = m_impl->services->ExecMethod(className.get(), UniqueBstr(L"Create").get(), 0, nullptr, input.get(),
                                          output.put(), nullptr);
        if (FAILED(hr)) { failure = L"Failed to launch remote process"; break; }
        UniqueVariant returned;
        // ExecMethod can succeed while Create itself reports a nonzero VT_I4 ReturnValue. That
        // code is moved into hr so it gets logged. A missing output, or a ReturnValue of another
        // type, counts as success.
        if (output && SUCCEEDED(output->Get(L"ReturnValue", 0, returned.get(), nullptr, nullptr)) &&
            returned.ref().vt == VT_I4 && returned.ref().lVal != 0) {
            hr = returned.ref().lVal;
            failure = L"Failed to launch remote process";
            break;
        }
    } while (false);
    if (failure) {
        WriteLog(ErrorLog, L"%s 0x%08lX", failure, static_cast<unsigned long>(hr));
        WriteLog(ErrorLog, L"Failed to launch remote process %s %d", commandLine.c_str(), static_cast<int>(hr));
        return false;
    }
    return true;
}

bool CWmiRemoteTransport::TerminateProcess(uint32_t processId, uint32_t reason) {
    if (!m_impl->services) return false;
    // Terminate is run on the instance path, so process 1234 gives Win32_Process.Handle="1234".
    const std::wstring path = Format(L"Win32_Process.Handle=\"%u\"", static_cast<unsigned>(processId));
    ComPtr<IWbemClassObject> processClass, signature, input, output;
    // Holds the name of the current stage, so the log shows which step failed.
    const wchar_t* step = L"class Win32_Process";
    HRESULT hr = m_impl->services->GetObject(UniqueBstr(L"Win32_Process").get(), 0, nullptr, processClass.put(), nullptr);
    if (SUCCEEDED(hr)) {
        step = L"method Terminate";
        hr = processClass->GetMethod(L"Terminate", 0, signature.put(), nullptr);
        // A success without a signature becomes WBEM_E_NOT_FOUND, so SpawnInstance is never called
        // on null.
        if (SUCCEEDED(hr) && !signature) hr = WBEM_E_NOT_FOUND;
    }
    if (SUCCEEDED(hr)) {
        step = L"input of Terminate";
        hr = signature->SpawnInstance(0, input.put());
    }
    if (SUCCEEDED(hr)) {
        step = L"Reason";
        UniqueVariant value;
        value.get()->vt = VT_I4;
        // Values above 0x7FFFFFFF become negative LONGs.
        value.get()->lVal = static_cast<LONG>(reason);
        hr = input->Put(L"Reason", 0, value.get(), 0);
    }
    if (SUCCEEDED(hr)) {
        step = L"Terminate";
        hr = m_impl->services->ExecMethod(UniqueBstr(path).get(), UniqueBstr(L"Terminate").get(), 0, nullptr,
                                          input.get(), output.put(), nullptr);
    }
    if (FAILED(hr)) {
        WriteLog(ErrorLog, L"Failed to terminate remote process %s %d (%s)", path.c_str(), static_cast<int>(hr), step);
        return false;
    }
    return true;
}

// Returns the Win32 error from WNetAddConnection2W, NO_ERROR on success, and logs any failure.
DWORD CWmiRemoteTransport::ConnectShare(const std::wstring& share, const std::wstring& login, const SecretText& password) {
    WriteLog(InformationLog, L"Attempting connection to remote machine %s login %s", share.c_str(), login.c_str());
    // A mutable copy is made because lpRemoteName is a non-const pointer.
    std::wstring remoteName = share;
    // With no local name, the share is connected without a drive letter.
    NETRESOURCEW resource{};
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpRemoteName = remoteName.data();
    // A flag value of 0 makes the connection non-persistent.
    const DWORD error = ::WNetAddConnection2W(&resource, password.c_str(), login.c_str(), 0);
    if (error != NO_ERROR) {
        WriteLog(ErrorLog, L"Failed to access remote temp folder %s Error %u", share.c_str(), static_cast<unsigned>(error));
    }
    return error;
}

}  // namespace kyr
