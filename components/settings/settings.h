/* Small settings reader shared by the SKF libraries.

   A settings file holds one "name = value" pair per line. Blank lines and
   lines starting with '#' or ';' are ignored; outside quotes a '#' or ';'
   starts a comment anywhere in a line. Blanks around the name and the value
   are dropped; a value may be enclosed in double or single quotes (which are
   not part of it, and inside which '#' and ';' are ordinary characters). A
   UTF-8 byte-order mark at the start of the file is skipped. Names are
   compared exactly. Only the names the caller asks for are taken; everything
   else in the file is ignored, so one file may serve several libraries.

   A malformed line (no '=', no name, a blank inside the name, an
   unterminated quote, text after a closing quote, a NUL byte, more than
   SETTINGS_LINE_MAX - 1 characters, or a value too long for its setting) is
   not taken and is reported with its reason.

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

/* Longest line considered (its newline included); longer lines are skipped
   entirely. */
#define SETTINGS_LINE_MAX 512

/* Fills the entries named in the file at path. A value that is empty or does
   not fit its buffer leaves the entry's default in place. Returns the number
   of entries taken from the file, or -1 when the file cannot be opened (all
   defaults stay). */
int settings_load(const char* path, settings_entry* entries, size_t count);

/* Called for every malformed line with its number (counted from 1; 0 for
   the file as a whole) and a reason that never quotes the line. */
typedef void (*settings_report_fn)(void* context, unsigned line, const char* reason);

/* settings_load that also reports each malformed line through `report`
   (which may be null). */
int settings_load_report(const char* path, settings_entry* entries, size_t count,
                         settings_report_fn report, void* context);

/* Overwrites a buffer that held a secret so the compiler cannot drop it. */
void settings_wipe(void* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
