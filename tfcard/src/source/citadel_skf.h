// The SKF header as libCitadel sees it: 16-bit BOOL, as the TF card's vendor
// library was built; every function, the seven extensions included, with C
// linkage.
#ifndef CITADEL_SKF_H
#define CITADEL_SKF_H

#ifndef SKF_BOOL16
#define SKF_BOOL16 1
#endif
#include "skf.h"

#endif
