/* Small settings reader shared by the SKF libraries.

   A settings file holds one "name = value" pair per line. Blank lines and
   lines starting with '#' or ';' are ignored, blanks around the name and the
   value are dropped, names are compared exactly. Only the names the caller
   asks for are taken; everything else in the file is ignored, so one file may
   serve several libraries.

   Values are never logged or printed here: several settings are secrets. */
#ifndef SKF_SETTINGS_H
#define SKF_SETTINGS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  const char* name;  /* setting name */
  char* value;       /* buffer holding the default on entry, the setting on return */
  size_t capacity;   /* size of value, terminator included */
} settings_entry;

/* Longest line considered; longer lines are skipped entirely. */
#define SETTINGS_LINE_MAX 512

/* Fills the entries named in the file at path. A value that is empty or does
   not fit its buffer leaves the entry's default in place. Returns the number
   of entries taken from the file, or -1 when the file cannot be opened (all
   defaults stay). */
int settings_load(const char* path, settings_entry* entries, size_t count);

/* Overwrites a buffer that held a secret so the compiler cannot drop it. */
void settings_wipe(void* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
