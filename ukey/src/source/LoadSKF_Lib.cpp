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

BOOL SKF_Interface::LoadLib() {
  if (s_hLibrary != nullptr) return 1;
  void* handle = dlopen(HARBOR_VENDOR_LIBRARY, RTLD_NOW);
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
