/* INI reader and writer: the line grammar, lookups and whole-file rewrites. */
#include "inirw.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cctype>

namespace {

/* Content lines longer than this are not understood and skipped. */
constexpr size_t kMaxContent = 1023;
// Caps the total entry count in iniGetSectionList, and entries the caller already had count toward
// it.
constexpr int kMaxSections = 256;

// Invalid covers both overlong content and content that has neither a bracketed form nor an '='.
enum class Kind { Empty, Section, Key, Invalid };

// Every field is an offset into the parsed buffer, in the order begin <= cbeg <= cend <= comment
// <= eol <= next.
struct Line {
    size_t begin = 0;    /* first byte of the line */
    size_t cbeg = 0;     /* content: [cbeg, cend) */
    size_t cend = 0;
    size_t comment = 0;  /* start of the comment, or the line end */
    size_t eol = 0;      /* position of the line-end character (or the data end) */
    size_t next = 0;     /* first byte of the following line */
    Kind kind = Kind::Empty;
};

bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
// A NUL byte ends a line as well, so text after an embedded NUL starts a new line.
bool is_eol(char c) { return c == '\n' || c == '\r' || c == '\0'; }

// Finds the line end first and then the comment start. A '#' or ';' inside single or double quotes
// does not start a comment, so key = "a;b" keeps its ';'. An unclosed quote means the rest of the
// line has no comment. For "a=1\r\n\r\nb", the first line has eol 3 and next 5, and the second
// line is empty with next 7.
Line get_line(const char* buf, size_t len, size_t pos) {
    Line l;
    l.begin = pos;
    size_t i = pos;
    while (i < len && !is_eol(buf[i])) i++;
    l.eol = i;
    size_t next = i;
    if (i < len) {
        char c = buf[i];
        next = i + 1;
        /* CR LF and LF CR are one line end; two equal ones are two. */
        if ((c == '\n' || c == '\r') && next < len) {
            char d = buf[next];
            if ((d == '\n' || d == '\r') && d != c) next++;
        }
    }
    l.next = next;

    bool in_single = false, in_double = false;
    size_t comment = l.eol;
    for (size_t j = pos; j < l.eol; j++) {
        char c = buf[j];
        if (c == '"' && !in_single) {
            in_double = !in_double;
        } else if (c == '\'' && !in_double) {
            in_single = !in_single;
        } else if ((c == '#' || c == ';') && !in_single && !in_double) {
            comment = j;
            break;
        }
    }
    l.comment = comment;
    size_t b = pos;
    while (b < comment && is_blank(buf[b])) b++;
    size_t e = comment;
    while (e > b && is_blank(buf[e - 1])) e--;
    l.cbeg = b;
    l.cend = e;
    if (e == b) {
        l.kind = Kind::Empty;
    } else if (e - b > kMaxContent) {
        l.kind = Kind::Invalid;
    } else if (buf[b] == '[' && buf[e - 1] == ']' && e - b >= 2) {
        l.kind = Kind::Section;
    } else if (memchr(buf + b, '=', e - b) != nullptr) {
        l.kind = Kind::Key;
    } else {
        l.kind = Kind::Invalid;
    }
    return l;
}

/* [*b, *e) stripped of blanks. */
void strip_range(const char* buf, size_t* b, size_t* e) {
    while (*b < *e && is_blank(buf[*b])) (*b)++;
    while (*e > *b && is_blank(buf[*e - 1])) (*e)--;
}

// Folds ASCII letters only, whatever the locale.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares a counted range with a NUL-terminated string, without regard to case.
bool ieq(const char* a, size_t alen, const char* b) {
    size_t blen = strlen(b);
    if (alen != blen) return false;
    for (size_t i = 0; i < alen; i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Needs a Section line, which has at least the two brackets; "[ Main ]" gives the range "Main".
void section_name(const char* buf, const Line& l, size_t* b, size_t* e) {
    *b = l.cbeg + 1;
    *e = l.cend - 1;
    strip_range(buf, b, e);
}

// Needs a Key line. It splits at the first '=', so "a = b = c" gives key "a" and value "b = c",
// and "=x" gives an empty key.
void key_value(const char* buf, const Line& l, size_t* kb, size_t* ke, size_t* vb, size_t* ve) {
    const char* eq = static_cast<const char*>(memchr(buf + l.cbeg, '=', l.cend - l.cbeg));
    size_t at = static_cast<size_t>(eq - buf);
    *kb = l.cbeg;
    *ke = at;
    strip_range(buf, kb, ke);
    *vb = at + 1;
    *ve = l.cend;
    strip_range(buf, vb, ve);
}

// header_begin and extent_end bound what del_section erases, and extent_end is also where set
// inserts a new key.
struct SectionPos {
    bool found = false;
    size_t header_begin = 0;  /* begin of the header line */
    size_t extent_end = 0;    /* first byte after the last key line (or header line) */
    bool key_found = false;
    Line key_line;            /* first key line of the wanted key, when asked */
};

/* Locates a section (null: the nameless section before the first header)
 * and, when key is given, its first key line of that name. */
SectionPos find_section(const char* buf, size_t len, const char* section, const char* key) {
    // A null section starts inside at offset 0 and ends at the first header. A named section
    // matches its first header without regard to case, and any later header ends the walk, so a
    // repeated section is never reached. Only key lines move extent_end, so blank and comment
    // lines after the last key fall outside it. When a key appears more than once, the first one
    // is used.
    SectionPos sp;
    bool in = false;
    if (section == nullptr) {
        in = true;
        sp.found = true;
        sp.header_begin = 0;
        sp.extent_end = 0;
    }
    size_t pos = 0;
    while (pos < len) {
        Line l = get_line(buf, len, pos);
        if (l.kind == Kind::Section) {
            if (in) break;
            size_t b, e;
            section_name(buf, l, &b, &e);
            if (section != nullptr && ieq(buf + b, e - b, section)) {
                in = true;
                sp.found = true;
                sp.header_begin = l.begin;
                sp.extent_end = l.next;
            }
        } else if (l.kind == Kind::Key && in) {
            sp.extent_end = l.next;
            if (key != nullptr && !sp.key_found) {
                size_t kb, ke, vb, ve;
                key_value(buf, l, &kb, &ke, &vb, &ve);
                if (ieq(buf + kb, ke - kb, key)) {
                    sp.key_found = true;
                    sp.key_line = l;
                }
            }
        }
        if (l.next <= pos) break; /* cannot happen; keeps the walk finite */
        pos = l.next;
    }
    return sp;
}

bool lookup(const char* buf, size_t len, const char* section, const char* key,
            std::string* out) {
    if (buf == nullptr || key == nullptr) return false;
    SectionPos sp = find_section(buf, len, section, key);
    if (!sp.key_found) return false;
    size_t kb, ke, vb, ve;
    key_value(buf, sp.key_line, &kb, &ke, &vb, &ve);
    if (ve == vb) return false; /* an empty value counts as absent */
    if (out) out->assign(buf + vb, ve - vb);
    return true;
}

// Truncates to maxlen - 1 bytes and terminates the string; maxlen 4 with "hello" gives "hel", and
// a maxlen of 0 or less writes nothing.
void copy_out(char* value, int maxlen, const char* src, size_t n) {
    if (value == nullptr || maxlen <= 0) return;
    size_t cap = static_cast<size_t>(maxlen) - 1;
    if (n > cap) n = cap;
    memcpy(value, src, n);
    value[n] = '\0';
}

// Counts a trailing NUL as a line end too, matching is_eol.
bool ends_with_eol(const std::string& t) { return !t.empty() && is_eol(t.back()); }

}  // namespace

namespace ini {

// A null section reads the keys that come before the first header.
bool get(const std::string& text, const char* section, const char* key, std::string* out) {
    return lookup(text.data(), text.size(), section, key, out);
}

// Unlike find_section, a null section here reports false.
bool has_section(const std::string& text, const char* section) {
    if (section == nullptr) return false;
    return find_section(text.data(), text.size(), section, nullptr).found;
}

// Returns 1 when text changed and 0 when nothing was done, and a null value deletes the key.
// Deleting erases the whole line, comment and line end included. Replacing rewrites only [begin,
// comment), so "a=1 ; x" set to 2 becomes "a = 2; x". A missing section is appended at the end
// with the key.
int set(std::string& text, const char* section, const char* key, const char* value) {
    if (key == nullptr) return 0;
    SectionPos sp = find_section(text.data(), text.size(), section, key);
    if (!sp.found) {
        if (value == nullptr) return 0;
        std::string add;
        /* A file that does not end with a line end would otherwise join the
         * new header to its last line and lose the section. */
        if (!text.empty() && !ends_with_eol(text)) add += '\n';
        add += '[';
        add += section;
        add += "]\n";
        add += key;
        add += " = ";
        add += value;
        add += '\n';
        text += add;
        return 1;
    }
    if (sp.key_found) {
        const Line& l = sp.key_line;
        if (value == nullptr) {
            text.erase(l.begin, l.next - l.begin);
            return 1;
        }
        std::string line = std::string(key) + " = " + value;
        /* The old line's comment (and its line end) stays. */
        text.replace(l.begin, l.comment - l.begin, line);
        return 1;
    }
    if (value == nullptr) return 0;
    std::string add;
    size_t at = sp.extent_end;
    // The last key line can end at the data end without a line end, so one is added first. An
    // empty headerless section has extent_end 0, so the key goes at the file start.
    if (at > 0 && !is_eol(text[at - 1])) add += '\n';
    add += key;
    add += " = ";
    add += value;
    add += '\n';
    text.insert(at, add);
    return 1;
}

// Erases from the header through the last key line of the first matching section. Blank and
// comment lines after that key stay, and the result is always 1.
int del_section(std::string& text, const char* section) {
    if (section == nullptr) return 1;
    SectionPos sp = find_section(text.data(), text.size(), section, nullptr);
    if (!sp.found) return 1;
    text.erase(sp.header_begin, sp.extent_end - sp.header_begin);
    return 1;
}

// The temporary file sits in the target's own directory, so rename replaces the target in one
// step. Its mode is set with fchmod, which the umask does not affect. On any error the temporary
// file is removed and errno is returned, while a failed directory fsync after the rename is
// ignored.
int write_atomic(const char* path, const void* data, size_t len, unsigned mode) {
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".")
                      : slash == 0                ? std::string("/")
                                                  : p.substr(0, slash);
    /* 34 characters: never taken for a device name, which is shorter than 32. */
    std::string tmpl = dir + "/.~halcyon-write-in-progress-XXXXXX";
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    if (fchmod(fd, mode) != 0) err = errno;
    const char* q = static_cast<const char*>(data);
    size_t left = len;
    // Loops over short writes and retries EINTR, stopping at the first other error.
    while (err == 0 && left > 0) {
        ssize_t n = write(fd, q, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        q += n;
        left -= static_cast<size_t>(n);
    }
    if (err == 0 && fsync(fd) != 0) err = errno;
    // A close error is recorded only when no earlier step failed.
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(tmpl.c_str(), path) != 0) err = errno;
    if (err != 0) {
        unlink(tmpl.c_str());
        return err;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

// Accepts regular files only, and *out is swapped in only after the whole file has been read, so
// it is untouched on failure.
bool read_file(const char* path, std::string* out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    std::string s;
    char chunk[8192];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (n == 0) break;
        s.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    out->swap(s);
    return true;
}

}  // namespace ini

// Frees any earlier *fileContent first, so callers must pass null or a malloc'd buffer. On every
// failure the outputs become null and 0. The buffer gets a NUL that the length does not include,
// and files over INT_MAX bytes are refused.
int iniFileLoad(const char* filename, char** fileContent, int* fileContentLen) {
    if (fileContent == nullptr || fileContentLen == nullptr) return 0;
    free(*fileContent);
    *fileContent = nullptr;
    *fileContentLen = 0;
    if (filename == nullptr) return 0;
    std::string s;
    if (!ini::read_file(filename, &s) || s.size() > static_cast<size_t>(INT_MAX)) return 0;
    char* buf = static_cast<char*>(malloc(s.size() + 1));
    if (buf == nullptr) return 0;
    memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    *fileContent = buf;
    *fileContentLen = static_cast<int>(s.size());
    return 1;
}

void iniFileFree(char* fileContent) { free(fileContent); }

// Returns 1 with the stored value, or 0 after writing the default or an empty string; an empty
// stored value takes the default path.
int iniGetValue(char* fileContent, int fileContentLen, const char* section, const char* key,
                char* value, int maxlen, const char* defvalue) {
    std::string v;
    bool found = fileContent != nullptr && fileContentLen >= 0 &&
                 lookup(fileContent, static_cast<size_t>(fileContentLen), section, key, &v);
    if (found) {
        copy_out(value, maxlen, v.data(), v.size());
        return 1;
    }
    if (fileContent == nullptr || key == nullptr || defvalue == nullptr)
        copy_out(value, maxlen, "", 0);
    else
        copy_out(value, maxlen, defvalue, strlen(defvalue));
    return 0;
}

// Removes one pair of matching outer quotes, so 'x' or "x" becomes x while a mixed pair stays.
// When the key is not found, iniGetValue repeats the lookup and fills in the default.
int iniGetString(char* fileContent, int fileContentLen, const char* section, const char* key,
                 char* value, int maxlen, const char* defvalue) {
    std::string v;
    bool found = fileContent != nullptr && fileContentLen >= 0 &&
                 lookup(fileContent, static_cast<size_t>(fileContentLen), section, key, &v);
    if (!found) return iniGetValue(fileContent, fileContentLen, section, key, value, maxlen, defvalue);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
        v = v.substr(1, v.size() - 2);
    else if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    copy_out(value, maxlen, v.data(), v.size());
    return 1;
}

int iniGetInt(char* fileContent, int fileContentLen, const char* section, const char* key,
              int defvalue) {
    // Values over 63 bytes are truncated before parsing.
    char text[64];
    if (!iniGetValue(fileContent, fileContentLen, section, key, text, sizeof text, nullptr))
        return defvalue;
    // Base 0 reads "0x10" as 16 and "010" as 8, and text that is not a number gives 0; where long
    // is wider than int, out-of-range values are clamped.
    long v = strtol(text, nullptr, 0);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double iniGetDouble(char* fileContent, int fileContentLen, const char* section, const char* key,
                    double defvalue) {
    char text[64];
    if (!iniGetValue(fileContent, fileContentLen, section, key, text, sizeof text, nullptr))
        return defvalue;
    // atof gives 0.0 for text that is not a number.
    return atof(text);
}

namespace {
// The result reports only the write; afterwards *fileContent holds whatever iniFileLoad reads back
// from disk.
int commit(char* fileName, char** fileContent, int* fileContentLen, const std::string& text) {
    if (ini::write_atomic(fileName, text.data(), text.size()) != 0) return 0;
    iniFileLoad(fileName, fileContent, fileContentLen);
    return 1;
}
}  // namespace

int iniSetString(char* fileName, char** fileContent, int* fileContentLen, const char* section,
                 const char* key, const char* value) {
    // Needs a buffer that is already loaded. Edits are made on a copy, so a failed edit or write
    // leaves the caller's buffer as it was.
    if (fileName == nullptr || fileContent == nullptr || *fileContent == nullptr ||
        fileContentLen == nullptr || *fileContentLen < 0)
        return 0;
    std::string text(*fileContent, static_cast<size_t>(*fileContentLen));
    if (!ini::set(text, section, key, value)) return 0;
    return commit(fileName, fileContent, fileContentLen, text);
}

// Octal and hex get the 0 and 0x prefixes that iniGetInt's base-0 parse expects: 8 is written as
// "010" in base 8 and "0x8" in base 16.
int iniSetInt(char* fileName, char** fileContent, int* fileContentLen, const char* section,
              const char* key, int value, int base) {
    char text[32];
    if (base == 8)
        snprintf(text, sizeof text, "0%o", static_cast<unsigned>(value));
    else if (base == 16)
        snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    else
        snprintf(text, sizeof text, "%d", value);
    return iniSetString(fileName, fileContent, fileContentLen, section, key, text);
}

int iniDelSection(char* fileName, char** fileContent, int* fileContentLen, const char* section) {
    if (fileName == nullptr || fileContent == nullptr || *fileContent == nullptr ||
        fileContentLen == nullptr || *fileContentLen < 0)
        return 0;
    std::string text(*fileContent, static_cast<size_t>(*fileContentLen));
    // An absent section returns 1 without writing the file.
    if (!ini::has_section(text, section)) return 1;
    ini::del_section(text, section);
    return commit(fileName, fileContent, fileContentLen, text);
}

int iniCheckSection(char* fileContent, int fileContentLen, const char* section) {
    if (fileContent == nullptr || fileContentLen < 0 || section == nullptr) return 0;
    return find_section(fileContent, static_cast<size_t>(fileContentLen), section, nullptr).found
               ? 1
               : 0;
}

// Appends after the caller's existing *sectionCnt entries and stops when the count reaches
// kMaxSections. Names of 32 bytes or more are skipped, and duplicates are kept. The result is 1
// only when this call added at least one name.
int iniGetSectionList(char* fileContent, int fileContentLen, char sectionList[][32],
                      int* sectionCnt) {
    if (fileContent == nullptr || fileContentLen < 0 || sectionList == nullptr ||
        sectionCnt == nullptr || *sectionCnt < 0)
        return 0;
    size_t len = static_cast<size_t>(fileContentLen);
    int added = 0;
    size_t pos = 0;
    while (pos < len && *sectionCnt < kMaxSections) {
        Line l = get_line(fileContent, len, pos);
        if (l.kind == Kind::Section) {
            size_t b, e;
            section_name(fileContent, l, &b, &e);
            if (e - b < 32) {
                memcpy(sectionList[*sectionCnt], fileContent + b, e - b);
                sectionList[*sectionCnt][e - b] = '\0';
                (*sectionCnt)++;
                added++;
            }
        }
        pos = l.next;
    }
    return added > 0 ? 1 : 0;
}

namespace ini {
// Unlike iniGetSectionList, there is no cap on the count or on name length, and duplicates are
// kept in file order.
std::vector<std::string> section_names(const std::string& text) {
    std::vector<std::string> names;
    const char* buf = text.data();
    size_t len = text.size(), pos = 0;
    while (pos < len) {
        Line l = get_line(buf, len, pos);
        if (l.kind == Kind::Section) {
            size_t b, e;
            section_name(buf, l, &b, &e);
            names.emplace_back(buf + b, e - b);
        }
        pos = l.next;
    }
    return names;
}
}  // namespace ini

// Works in place and returns s; memmove is needed because the source and destination ranges
// overlap.
char* StrStrip(char* s) {
    if (s == nullptr) return s;
    size_t n = strlen(s);
    size_t b = 0;
    while (b < n && is_blank(s[b])) b++;
    size_t e = n;
    while (e > b && is_blank(s[e - 1])) e--;
    memmove(s, s + b, e - b);
    s[e - b] = '\0';
    return s;
}

// Compares the folded bytes as unsigned char and returns only -1, 0 or 1.
int StriCmp(const char* s1, const char* s2) {
    for (;; s1++, s2++) {
        char a = fold(*s1), b = fold(*s2);
        if (a != b) return static_cast<unsigned char>(a) < static_cast<unsigned char>(b) ? -1 : 1;
        if (a == '\0') return 0;
    }
}
