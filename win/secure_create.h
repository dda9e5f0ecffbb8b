#pragma once
// The signature check of component modules and the object creation built on it.
//
// Before the program creates an object of a component that other software installed (the
// product-detection components) it checks that the module implementing the component's class
// object is signed by an accepted publisher under an accepted root (crypt_api.h). One trust
// service per process loads crypt32 and psapi from the system folder on first use and serves
// every check under its lock, so any thread may call these.
#include <windows.h>
#include <objbase.h>

#include <string>

namespace kyr {

// {6058502E-6069-43F4-B733-128649A20BD5}: the class-object interface of the product-detection
// components. After IUnknown's three its one operation makes the instance.
extern const IID IID_IVdClassObject;
struct IVdClassObject : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, void** object) = 0;
};

// ERROR_SUCCESS or the error that stopped loading the libraries (remembered once loaded).
DWORD LoadTrustService();

// ERROR_INVALID_PARAMETER (87) for an empty path, ERROR_FILE_NOT_FOUND (2) when no file is
// there, ERROR_SUCCESS when the file is accepted, ERROR_ACCESS_DENIED (5) when it is not.
DWORD VerifyModule(const std::wstring& path);

// Verifies the module of this process whose image holds the address; ERROR_ACCESS_DENIED when
// no module holds it.
DWORD VerifyCodeAddress(const void* address);

// verify 0: CoCreateInstance. verify 1: the class object is asked for IVdClassObject, the module
// holding its code is verified, and only then is the instance made; a refused module gives
// E_ACCESSDENIED and nothing is created.
HRESULT CreateObjectSecurely(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object, int verify);

}  // namespace kyr
