/* The C twin of function_refs.cpp: takes the address of every function skf.h
 * declares, compiled as C. With SKF_EXTENSIONS_CXX, as a C host of libHarbor
 * builds, the seven vendor extensions must be referred to under the C++
 * names libHarbor exports, everything else under its plain name. */
#include "skf.h"

typedef void (*AnyFunction)(void);
#define SKF_REF(fn) (AnyFunction)&fn,

extern const AnyFunction skf_header_function_refs_c[];
const AnyFunction skf_header_function_refs_c[] = {
    SKF_PROVIDER_SLOTS(SKF_REF)
    SKF_REF(SKF_GetContianerType)
    SKF_REF(SKF_ImportSessionKey2)
    SKF_REF(SKF_ResetPin)
    SKF_REF(GetDevWait)
    SKF_REF(SKF_SetUKeyPath)
    SKF_REF(SKF_SetLogLevel)
};
