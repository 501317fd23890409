/* INI reader and writer over an in-memory copy of a file.
 *
 * The caller owns the loaded buffer (exact file bytes, not NUL-terminated)
 * and passes it with its length to every call. Writers change the file on
 * disk and reload the buffer. A file is always replaced as a whole: the new
 * contents go to a temporary file in the same directory, which is flushed to
 * disk and renamed over the old one, so a crash leaves the old or the new
 * file, never a mixture. */
#ifndef HALCYON_INIRW_H
#define HALCYON_INIRW_H

#include <stddef.h>

#include <string>
#include <vector>

int iniFileLoad(const char* filename, char** fileContent, int* fileContentLen);
void iniFileFree(char* fileContent);

int iniGetValue(char* fileContent, int fileContentLen, const char* section, const char* key,
                char* value, int maxlen, const char* defvalue);
int iniGetString(char* fileContent, int fileContentLen, const char* section, const char* key,
                 char* value, int maxlen, const char* defvalue);
int iniGetInt(char* fileContent, int fileContentLen, const char* section, const char* key,
              int defvalue);
double iniGetDouble(char* fileContent, int fileContentLen, const char* section, const char* key,
                    double defvalue);

int iniSetString(char* fileName, char** fileContent, int* fileContentLen, const char* section,
                 const char* key, const char* value);
int iniSetInt(char* fileName, char** fileContent, int* fileContentLen, const char* section,
              const char* key, int value, int base);
int iniDelSection(char* fileName, char** fileContent, int* fileContentLen, const char* section);

int iniCheckSection(char* fileContent, int fileContentLen, const char* section);
int iniGetSectionList(char* fileContent, int fileContentLen, char sectionList[][32],
                      int* sectionCnt);

char* StrStrip(char* s);
int StriCmp(const char* s1, const char* s2);

/* The editing steps behind the writers, on a string instead of a file, so a
 * caller can make several changes and write the result once. Each returns
 * 1 when the text changed as asked and 0 when it refused (same cases as the
 * file writers). */
namespace ini {
int set(std::string& text, const char* section, const char* key, const char* value);
int del_section(std::string& text, const char* section);
/* Value lookup on a string; true when the key holds a non-empty value. */
bool get(const std::string& text, const char* section, const char* key, std::string* out);
bool has_section(const std::string& text, const char* section);
/* Every section header's name in file order, whatever its length. */
std::vector<std::string> section_names(const std::string& text);
/* Writes data as the new contents of path: temporary file in the same
 * directory, fsync, rename, directory fsync. The temporary file's name is
 * long enough never to count as a device name. Returns 0 on success, an
 * errno value otherwise. */
int write_atomic(const char* path, const void* data, size_t len, unsigned mode = 0600);
/* Reads a whole file; false when it cannot be opened or read. */
bool read_file(const char* path, std::string* out);
}  // namespace ini

#endif
