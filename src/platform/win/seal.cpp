// Sealing for the current user with DPAPI: Windows keeps the key with the user's logon
// credentials, so a token file copied to another account or machine does not open.
#include <windows.h>
// after windows.h
#include <dpapi.h>

#include "platform/platform.h"

namespace platform {
namespace {

struct LocalBlob {
  DATA_BLOB b{};
  ~LocalBlob() {
    if (b.pbData != nullptr) LocalFree(b.pbData);
  }
};

DATA_BLOB in(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

}  // namespace

base::Result<std::string> Seal(std::string_view plain) {
  DATA_BLOB src = in(plain);
  LocalBlob out;
  if (!CryptProtectData(&src, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out.b)) {
    // The player sees this text; Windows' own code would tell them nothing more.
    return base::Fail("windows data protection failed");
  }
  return std::string(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData);
}

base::Result<std::string> Unseal(std::string_view sealed) {
  if (sealed.empty()) return base::Fail("not a sealed secret");
  DATA_BLOB src = in(sealed);
  LocalBlob out;
  if (!CryptUnprotectData(&src, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.b)) {
    return base::Fail("windows data protection failed");
  }
  return std::string(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData);
}

}  // namespace platform
