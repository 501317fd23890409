// The TF card vendor's SKF library, loaded at run time, and its 85 entry
// points.
#ifndef CITADEL_LOADSKF_LIB_H
#define CITADEL_LOADSKF_LIB_H

#include "citadel_skf.h"

// File name of the TF-card vendor library; found through the dynamic
// loader's ordinary search path.
#define CITADEL_VENDOR_LIBRARY "libSKF_sd_x86_64.so"

typedef struct tagSKF_Interface {
  void* s_hLibrary;
  BOOL (*ploadlibrary)(struct tagSKF_Interface* p);
  void (*pfreelibrary)(struct tagSKF_Interface* p);
#define CITADEL_SLOT(name) p##name name;
  SKF_PROVIDER_SLOTS(CITADEL_SLOT)
#undef CITADEL_SLOT
} SKF_Interface;

// Loads the vendor library and fills the slots: 1 when loaded (already or
// now), 0 when loading failed (the table stays empty).
BOOL sLoadLibrary(tagSKF_Interface* p);
// Unloads and empties the table; nothing happens when nothing is loaded or
// p is null.
void sFreeLibrary(tagSKF_Interface* p);
// The table once the vendor library is loaded (loading it if needed), null
// when loading failed.
SKF_Interface* GetInstance(void);

#endif
