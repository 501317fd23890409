// The vendor's SKF library, loaded at run time, and its 85 entry points.
#ifndef HARBOR_LOADSKF_LIB_H
#define HARBOR_LOADSKF_LIB_H

#include "harbor_skf.h"

// File name of the USB-key vendor library; found through the dynamic
// loader's ordinary search path.
#define HARBOR_VENDOR_LIBRARY "libSKF_kx_x86_64.so"

class SKF_Interface {
 public:
  // The one instance; it exists from library load to library unload.
  static SKF_Interface* GetInstance();

  // Loads the vendor library and fills the slots: 1 when loaded (already or
  // now), 0 when loading failed (the table stays empty).
  BOOL LoadLib();
  // Unloads the vendor library and empties the table; nothing happens when
  // nothing is loaded.
  void FreeLib();

  void* s_hLibrary = nullptr;
#define HARBOR_SLOT(name) p##name name = nullptr;
  SKF_PROVIDER_SLOTS(HARBOR_SLOT)
#undef HARBOR_SLOT

 private:
  SKF_Interface() = default;
  SKF_Interface(const SKF_Interface&) = delete;
  SKF_Interface& operator=(const SKF_Interface&) = delete;

  static SKF_Interface* m_pInstance;

  // Brackets the library's life: creates the log at load, unloads the vendor
  // library and closes the log at unload.
  class CDestroy {
   public:
    CDestroy();
    ~CDestroy();
  };
  static CDestroy mDelete;
};

#endif
