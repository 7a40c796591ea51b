// A stand-in for the WebView2 runtime's client library, for the locator's tests: it exports the
// entry point the locator calls, remembers how it was called, and answers the handler at once
// with kStandInAnswer so the caller can tell it got through. Built twice: as
// webview2_client_standin.dll, and with ZORVA_NO_ENTRY as webview2_client_noentry.dll, a
// library without the entry point.
#include <windows.h>
#include <unknwn.h>

#include "app/webview2_api.h"

namespace {

constexpr HRESULT kStandInAnswer = static_cast<HRESULT>(0x80004004);  // E_ABORT

struct LastCall {
  LONG calls;
  BOOL checkRunningInstance;
  int runtimeType;
  BOOL hadOptions;
  wchar_t userDataFolder[512];
};
LastCall gLast;

}  // namespace

extern "C" {

#if !defined(ZORVA_NO_ENTRY)
__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    BOOL checkRunningInstance, int runtimeType, LPCWSTR userDataFolder, IUnknown* options,
    app::wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  gLast.calls++;
  gLast.checkRunningInstance = checkRunningInstance;
  gLast.runtimeType = runtimeType;
  gLast.hadOptions = options != nullptr;
  lstrcpynW(gLast.userDataFolder, userDataFolder ? userDataFolder : L"", 512);
  if (handler == nullptr) return E_POINTER;
  handler->Invoke(kStandInAnswer, nullptr);
  return S_OK;
}
#endif

// What the last call of the entry point brought; false before any.
__declspec(dllexport) BOOL StandInLastCall(BOOL* checkRunningInstance, int* runtimeType,
                                           BOOL* hadOptions, wchar_t* userDataFolder, int size) {
  if (gLast.calls == 0) return FALSE;
  *checkRunningInstance = gLast.checkRunningInstance;
  *runtimeType = gLast.runtimeType;
  *hadOptions = gLast.hadOptions;
  lstrcpynW(userDataFolder, gLast.userDataFolder, size);
  return TRUE;
}

}  // extern "C"
