/* Bounded copies used while a line is assembled in the line buffer. */
#include "elog.h"

#include <string.h>

/* Copies src to dst as long as the line (already cur_len bytes long) stays
 * within ELOG_LINE_BUF_SIZE; returns the number of bytes copied. No NUL is
 * written: the caller tracks the length. */
ELOG_API size_t elog_strcpy(size_t cur_len, char *dst, const char *src)
{
    if (dst == NULL || src == NULL || cur_len >= ELOG_LINE_BUF_SIZE) {
        return 0;
    }
    size_t room = ELOG_LINE_BUF_SIZE - cur_len;
    size_t n = 0;
    while (n < room && src[n] != '\0') {
        dst[n] = src[n];
        n++;
    }
    return n;
}

/* Copies one line of log into line: at most len bytes, stopping after the
 * first newline (which is copied) or at a NUL (which is not). Returns the
 * number of bytes copied. */
ELOG_API size_t elog_cpyln(char *line, const char *log, size_t len)
{
    if (line == NULL || log == NULL) {
        return 0;
    }
    size_t n = 0;
    while (n < len && log[n] != '\0') {
        line[n] = log[n];
        n++;
        if (line[n - 1] == '\n') {
            break;
        }
    }
    return n;
}

ELOG_API void *elog_memcpy(void *dst, const void *src, size_t count)
{
    if (dst == NULL || src == NULL) {
        return dst;
    }
    return memmove(dst, src, count);
}
