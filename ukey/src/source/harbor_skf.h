// The SKF header as libHarbor sees it: 16-bit BOOL (as the vendor library
// was built) and the seven vendor extensions with C++ linkage, the names its
// callers link against.
#ifndef HARBOR_SKF_H
#define HARBOR_SKF_H

#ifndef SKF_BOOL16
#define SKF_BOOL16 1
#endif
#ifndef SKF_EXTENSIONS_CXX
#define SKF_EXTENSIONS_CXX 1
#endif
#include "skf.h"

#endif
