#include "LoadSKF_Lib.h"

#include <dlfcn.h>

#include "harbor_log.h"

// Static initialisation order within this file is declaration order: the
// instance exists before mDelete's constructor runs.
SKF_Interface* SKF_Interface::m_pInstance = new SKF_Interface();
SKF_Interface::CDestroy SKF_Interface::mDelete;

SKF_Interface::CDestroy::CDestroy() { elog_user_init(); }

SKF_Interface::CDestroy::~CDestroy() {
  if (m_pInstance != nullptr) {
    m_pInstance->FreeLib();
    delete m_pInstance;
    m_pInstance = nullptr;
  }
  elog_deinit();
}

SKF_Interface* SKF_Interface::GetInstance() { return m_pInstance; }

namespace {

// The vendor library's calls to its own SKF functions must stay inside it:
// resolved to this library's exports of the same names, they would take the
// API lock that the forwarding call already holds. The sanitizer runtimes
// refuse RTLD_DEEPBIND (they interpose the C library themselves), so
// sanitised test builds load without it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kVendorOpenFlags = RTLD_NOW;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kVendorOpenFlags = RTLD_NOW;
#else
constexpr int kVendorOpenFlags = RTLD_NOW | RTLD_DEEPBIND;
#endif
#else
constexpr int kVendorOpenFlags = RTLD_NOW | RTLD_DEEPBIND;
#endif

}  // namespace

BOOL SKF_Interface::LoadLib() {
  if (s_hLibrary != nullptr) return 1;
  void* handle = dlopen(HARBOR_VENDOR_LIBRARY, kVendorOpenFlags);
  const char* err = dlerror();
  HLOG_I("load libSKF_kx_x86_64 lib:handle:%lx,err:%s", (unsigned long)(uintptr_t)handle,
         err != nullptr ? err : "none");
  if (handle == nullptr) {
    HLOG_E("library load failed:%s", err != nullptr ? err : "unknown");
    return 0;
  }
  // A name the vendor lacks leaves its slot empty; callers of an empty slot
  // answer SAR_NOTSUPPORTYETERR.
#define HARBOR_LOOKUP(name) name = reinterpret_cast<p##name>(dlsym(handle, #name));
  SKF_PROVIDER_SLOTS(HARBOR_LOOKUP)
#undef HARBOR_LOOKUP
  s_hLibrary = handle;
  return 1;
}

void SKF_Interface::FreeLib() {
  if (s_hLibrary == nullptr) return;
  dlclose(s_hLibrary);
  s_hLibrary = nullptr;
#define HARBOR_CLEAR(name) name = nullptr;
  SKF_PROVIDER_SLOTS(HARBOR_CLEAR)
#undef HARBOR_CLEAR
}
