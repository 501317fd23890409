/*
 * Reads "name = value" lines with fgets into a fixed line buffer, copies each value whose name
 * matches a caller entry and fits that entry's buffer, and wipes the line buffer before returning
 * how many values it took, or -1 when path is null or the file cannot be opened.
 */
#include "settings.h"

#include <stdio.h>
#include <string.h>

static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

static char* trim(char* s) {
  while (*s && is_blank(*s)) s++;
  size_t n = strlen(s);
  while (n > 0 && is_blank(s[n - 1])) s[--n] = '\0';
  return s;
}

void settings_wipe(void* buffer, size_t size) {
  volatile unsigned char* p = (volatile unsigned char*)buffer;
  while (size--) *p++ = 0;
}

int settings_load(const char* path, settings_entry* entries, size_t count) {
  if (path == NULL) return -1;
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  char line[SETTINGS_LINE_MAX];
  int taken = 0;
  int skipping = 0; /* inside the tail of an over-long line */
  while (fgets(line, sizeof line, f) != NULL) {
    size_t len = strlen(line);
    int complete = len > 0 && line[len - 1] == '\n';
    /* A chunk without a newline before end of file means the line overflowed the buffer; that
       chunk and each following one up to the one ending in '\n' are dropped, so a 600-character
       line is skipped whole. */
    if (skipping || (!complete && !feof(f))) {
      skipping = !complete;
      continue;
    }
    char* text = trim(line);
    if (*text == '\0' || *text == '#' || *text == ';') continue;
    char* eq = strchr(text, '=');
    if (eq == NULL) continue;
    *eq = '\0';
    const char* name = trim(text);
    const char* value = trim(eq + 1);
    for (size_t i = 0; i < count; i++) {
      settings_entry* e = &entries[i];
      if (e->name == NULL || strcmp(e->name, name) != 0) continue;
      size_t vlen = strlen(value);
      /* An empty value keeps the default, and so does one that is too long: a capacity of 8 takes
         at most 7 characters plus the terminator. */
      if (vlen == 0 || e->value == NULL || vlen >= e->capacity) break;
      memcpy(e->value, value, vlen + 1);
      taken++;
      break;
    }
  }
  settings_wipe(line, sizeof line);
  fclose(f);
  return taken;
}
