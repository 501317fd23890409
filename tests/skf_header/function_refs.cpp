// Takes the address of every function skf.h declares, from C++. Linked into a
// shared library with the functions left undefined, its undefined symbols
// show the linkage each declaration has: plain names for everything, except
// the seven vendor extensions when SKF_EXTENSIONS_CXX is set.
#include "skf.h"

using AnyFunction = void (*)();
#define SKF_REF(fn) reinterpret_cast<AnyFunction>(&fn),

extern const AnyFunction skf_header_function_refs[];
const AnyFunction skf_header_function_refs[] = {
    SKF_PROVIDER_SLOTS(SKF_REF)
    SKF_REF(SKF_GetContianerType)
    SKF_REF(SKF_ImportSessionKey2)
    SKF_REF(SKF_ResetPin)
    SKF_REF(GetDevWait)
    SKF_REF(SKF_SetUKeyPath)
    SKF_REF(SKF_SetLogLevel)
};
