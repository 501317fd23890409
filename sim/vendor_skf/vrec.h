/* Control interface of the recording vendor stand-in: the library exports the
   85 SKF entry points with C linkage, records every call (the object bytes of
   each argument, and the text behind char pointers) and returns scripted
   results. Tests reach these functions with dlsym on the loaded stand-in. */
#ifndef VREC_H
#define VREC_H

#include <stddef.h>

#ifndef SKF_BOOL16
#define SKF_BOOL16 1
#endif
#include "skf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VREC_MAX_ARGS 12
#define VREC_ARG_BYTES 64
#define VREC_TEXT 96

typedef struct {
  unsigned size;                        /* sizeof the argument */
  unsigned char bytes[VREC_ARG_BYTES];  /* its object representation */
  int has_text;                         /* a non-null char pointer */
  char text[VREC_TEXT];                 /* the string it pointed to at the call */
} vrec_arg;

typedef struct {
  char function[48];
  unsigned nargs;
  vrec_arg args[VREC_MAX_ARGS];
  ULONG result; /* what the stand-in returned */
} vrec_call;

/* Handles the stand-in hands out from SKF_ConnectDev and SKF_OpenApplication
   when they succeed. */
#define VREC_DEV_HANDLE ((DEVHANDLE)(uintptr_t)0xD0D0D0D0D0ull)
#define VREC_APP_HANDLE ((HAPPLICATION)(uintptr_t)0xA0A0A0A0A0ull)

/* Entry points that the partial build leaves out. */
#define VREC_PARTIAL_MISSING                                                          \
  "SKF_WaitForDevEvent", "SKF_Transmit", "SKF_GetDevInfo", "SKF_DigestInit", "SKF_CloseHandle", \
      "SKF_GenerateKey", "SKF_PrvKeyDecrypt"

typedef void (*pvrec_reset)(void);
typedef void (*pvrec_script)(const char* function, ULONG result);
typedef size_t (*pvrec_count)(void);
typedef int (*pvrec_get)(size_t index, vrec_call* out);

/* Forgets every recorded call and every scripted result (all return SAR_OK). */
void vrec_reset(void);
/* From now on `function` returns `result`. */
void vrec_script(const char* function, ULONG result);
size_t vrec_count(void);
/* Copies call number `index` (0 = oldest); -1 when there is none. */
int vrec_get(size_t index, vrec_call* out);

#ifdef __cplusplus
}
#endif

#endif
