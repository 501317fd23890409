// Defines the seven vendor extension functions with empty bodies, so that the
// symbol names a C++ build of skf.h gives them can be read off the library.
// Built twice: with SKF_EXTENSIONS_CXX (type-encoded names) and without
// (plain C names).
#include "skf.h"

ULONG SKF_CUSTOM_ImportSymmKey(HCONTAINER, BYTE *, ULONG) { return SAR_OK; }
ULONG SKF_CUSTOM_ImportSessionKey(HCONTAINER, unsigned long, ULONG, BYTE *, ULONG, HANDLE *) { return SAR_OK; }
ULONG SKF_GenerateKey(HCONTAINER, ULONG, HANDLE *) { return SAR_OK; }
ULONG SKF_ECCExportSessionKeyByHandle(HANDLE, ECCPUBLICKEYBLOB *, ECCCIPHERBLOB *) { return SAR_OK; }
ULONG SKF_RSAExportSessionKeyByHandle(HANDLE, RSAPUBLICKEYBLOB *, BYTE *, ULONG *) { return SAR_OK; }
ULONG SKF_PrvKeyDecrypt(HCONTAINER, ULONG, ECCCIPHERBLOB *, BYTE *, ULONG *) { return SAR_OK; }
ULONG SKF_RSAPrvKeyDecrypt(HCONTAINER, ULONG, BYTE *, ULONG, BYTE *, ULONG *) { return SAR_OK; }
