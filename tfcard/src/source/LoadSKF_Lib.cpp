#include "LoadSKF_Lib.h"

#include <dlfcn.h>

#include <cstdint>

#include "citadel_log.h"

namespace {

// The vendor library's calls to its own SKF functions must stay inside it,
// not land in libCitadel's exports of the same names. Sanitizer runtimes
// refuse deep binding; the stand-ins used there bind symbolically instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

}  // namespace

BOOL sLoadLibrary(tagSKF_Interface* p) {
  if (p == nullptr) return 0;
  if (p->s_hLibrary != nullptr) return 1;
  void* handle = dlopen(CITADEL_VENDOR_LIBRARY, kOpenFlags);
  const char* err = dlerror();
  TLOG_I("load libSKF_sd_x86_64 lib:handle:%0lx,err:%s\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)),
         err != nullptr ? err : "none");
  if (handle == nullptr) {
    TLOG_E("SKF library load failed:%s", err != nullptr ? err : "unknown");
    return 0;
  }
  // A name the vendor lacks leaves its slot empty; callers of an empty slot
  // answer SAR_NOTSUPPORTYETERR.
#define CITADEL_LOOKUP(name) p->name = reinterpret_cast<p##name>(dlsym(handle, #name));
  SKF_PROVIDER_SLOTS(CITADEL_LOOKUP)
#undef CITADEL_LOOKUP
  p->s_hLibrary = handle;
  return 1;
}

void sFreeLibrary(tagSKF_Interface* p) {
  if (p == nullptr || p->s_hLibrary == nullptr) return;
  TLOG_I("Free SKF library start!");
  dlclose(p->s_hLibrary);
  TLOG_I("Free SKF library success!");
  p->s_hLibrary = nullptr;
#define CITADEL_CLEAR(name) p->name = nullptr;
  SKF_PROVIDER_SLOTS(CITADEL_CLEAR)
#undef CITADEL_CLEAR
}

SKF_Interface* GetInstance(void) {
  static SKF_Interface instance{};
  if (instance.s_hLibrary != nullptr) return &instance;
  instance.ploadlibrary = sLoadLibrary;
  instance.pfreelibrary = sFreeLibrary;
  return instance.ploadlibrary(&instance) ? &instance : nullptr;
}
