/* Logger core: levels, formats, filters, line assembly and the hex dump. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* memmem */
#endif
#include "elog.h"
#include "elog_mutex.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#if defined(ELOG_WITH_CFG_FILE)
#include <cjson/cJSON.h>
#endif

// The logger's single shared state of switches, filters and formats. Its fields are read and
// written under the output lock, apart from init_ok, which init_lock guards.
static ElogLogger elog;

/* The one line buffer, used only under the output lock; the extra byte keeps
 * a terminating NUL behind a full 512-byte line. */
static char log_buf[ELOG_LINE_BUF_SIZE + 1];

/* Serialises initialisation against tear-down; always taken before the
 * output and file locks. */
static pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;

// A process-wide hook that is read once per failure into a local, so a concurrent reset cannot
// leave a null pointer between the test and the call.
ELOG_API ElogAssertHook elog_assert_hook = NULL;

// Line prefixes indexed by level. elog_find_lvl matches only their first character.
static const char *const level_output_info[ELOG_LVL_TOTAL_NUM] = {
    "A/", "E/", "W/", "I/", "D/", "V/",
};

/* A failed argument check reports itself and the checked function returns:
 * the hook decides what else happens, and without a hook the failure is
 * logged rather than stopping the host process. */
static void assert_failed(const char *expr, const char *func, long line)
{
    ElogAssertHook hook = elog_assert_hook;
    if (hook != NULL) {
        hook(expr, func, (size_t)line);
    } else {
        // The checks inside elog_output pass for these arguments (assert level, non-null tag), so
        // this report cannot trigger another assertion.
        elog_output(ELOG_LVL_ASSERT, "elog", __FILE__, func, line, "(%s) has assert failed at %s:%ld.",
                    expr, func, line);
    }
}

// The optional trailing argument is the value the checking function returns. It is left empty in
// void functions.
#define ELOG_CHECK(expr, text, ...)                    \
    do {                                               \
        if (!(expr)) {                                 \
            assert_failed(text, __func__, __LINE__);   \
            return __VA_ARGS__;                        \
        }                                              \
    } while (0)

namespace {
/* Holds the output lock (when output locking is on) for a scope. */
class OutputLock {
public:
    // The class is non-copyable, so each lock is released exactly once, when the scope ends.
    OutputLock() { elog_output_lock(); }
    ~OutputLock() { elog_output_unlock(); }
    OutputLock(const OutputLock &) = delete;
    OutputLock &operator=(const OutputLock &) = delete;
};
}  // namespace

ELOG_API void elog_assert_set_hook(ElogAssertHook hook)
{
    elog_assert_hook = hook;
}

/* ---- output lock ---------------------------------------------------------- */

ELOG_API void elog_output_lock(void)
{
    // When locking is off, the lock is only recorded, so that turning locking on in the middle of
    // the pair can take the port lock and let the coming unlock release it.
    if (elog.output_lock_enabled) {
        elog_port_output_lock();
        elog.output_is_locked_before_disable = true;
    } else {
        elog.output_is_locked_before_enable = true;
    }
}

ELOG_API void elog_output_unlock(void)
{
    if (elog.output_lock_enabled) {
        elog.output_is_locked_before_disable = false;
        elog_port_output_unlock();
    } else {
        elog.output_is_locked_before_enable = false;
    }
}

/* Switching the lock on or off between a lock and its unlock keeps the pair
 * balanced: the pending unlock then finds the port lock in the state it
 * expects. */
ELOG_API void elog_output_lock_enabled(bool enabled)
{
    if (enabled == elog.output_lock_enabled) {
        return;
    }
    if (enabled) {
        // A lock taken while locking was off has not locked the port yet. It is taken now because
        // the pending unlock will release it.
        if (elog.output_is_locked_before_enable) {
            elog_port_output_lock();
            elog.output_is_locked_before_disable = true;
        }
        elog.output_is_locked_before_enable = false;
        elog.output_lock_enabled = true;
    } else {
        // Read before the flags are cleared. A held port lock is released here, and the pending
        // unlock is treated as the unlock of a recorded, unlocked pair.
        bool was_locked = elog.output_is_locked_before_disable;
        elog.output_lock_enabled = false;
        elog.output_is_locked_before_disable = false;
        elog.output_is_locked_before_enable = was_locked;
        if (was_locked) {
            elog_port_output_unlock();
        }
    }
}

/* ---- life cycle ------------------------------------------------------------- */

static void set_filter_lvl_locked(uint8_t level);

#if defined(ELOG_WITH_CFG_FILE)
// Returns the byte count and terminates the text, or -1 if the file cannot be opened, a read
// fails, the file is empty or it fills the whole buffer. With size 512, a 511-byte file returns
// 511 and a 512-byte file returns -1.
ELOG_API int elog_read_cfg_file(const char *path, char *buf, size_t size)
{
    if (path == NULL || buf == NULL || size == 0) {
        return -1;
    }
    FILE *fp = fopen(path, "r");
    if (fp == NULL) {
        return -1;
    }
    size_t total = 0;
    int result = -1;
    for (;;) {
        size_t room = size - total;
        size_t got = fread(buf + total, 1, room > 1024 ? 1024 : room, fp);
        if (got == 0) {
            if (!ferror(fp) && total > 0) {
                result = (int)total;
            }
            break;
        }
        total += got;
        if (total >= size) {
            break; /* no room left for the terminator: too long */
        }
    }
    fclose(fp);
    if (result >= 0) {
        buf[total] = '\0';
    }
    return result;
}

// A missing or out-of-range "level" keeps VERBOSE. Fractions are truncated, so 2.7 gives 2, and
// NaN fails both comparisons.
ELOG_API uint8_t elog_parse_cfg(const char *text)
{
    uint8_t level = ELOG_LVL_VERBOSE;
    if (text == NULL) {
        return level;
    }
    cJSON *root = cJSON_Parse(text);
    if (root == NULL) {
        return level;
    }
    const cJSON *item = cJSON_GetObjectItem(root, "level");
    /* Anything outside the defined levels counts as no setting at all. */
    if (cJSON_IsNumber(item) && item->valuedouble >= 0 && item->valuedouble < ELOG_LVL_TOTAL_NUM) {
        level = (uint8_t)item->valuedouble;
    }
    cJSON_Delete(root);
    return level;
}

/* "sync_every_line": true in "elog_cfg" restores one sync per log line. */
static bool cfg_sync_every_line(void)
{
    const char *dir = elog_port_get_cfg_path();
    char path[ELOG_PATH_MAX + sizeof(ELOG_CFG_FILE_NAME)];
    char text[ELOG_LINE_BUF_SIZE];
    if (dir == NULL || dir[0] == '\0') {
        return false;
    }
    // The file name is appended to dir with no separator added. A path truncated by snprintf
    // counts as a failure.
    int n = snprintf(path, sizeof(path), "%s%s", dir, ELOG_CFG_FILE_NAME);
    if (n < 0 || (size_t)n >= sizeof(path) || elog_read_cfg_file(path, text, sizeof(text)) < 0) {
        return false;
    }
    cJSON *root = cJSON_Parse(text);
    // Only a JSON true enables it. A missing key, another type or unparsable text all give false.
    bool each = root != NULL && cJSON_IsTrue(cJSON_GetObjectItem(root, "sync_every_line"));
    cJSON_Delete(root);
    return each;
}

// Each failure gives VERBOSE, the level that lets every line through the global filter.
ELOG_API uint8_t elog_get_lvl_from_cfg(void)
{
    const char *dir = elog_port_get_cfg_path();
    char path[ELOG_PATH_MAX + sizeof(ELOG_CFG_FILE_NAME)];
    char text[ELOG_LINE_BUF_SIZE];
    if (dir == NULL || dir[0] == '\0') {
        return ELOG_LVL_VERBOSE;
    }
    int n = snprintf(path, sizeof(path), "%s%s", dir, ELOG_CFG_FILE_NAME);
    if (n < 0 || (size_t)n >= sizeof(path)) {
        return ELOG_LVL_VERBOSE;
    }
    if (elog_read_cfg_file(path, text, sizeof(text)) < 0) {
        return ELOG_LVL_VERBOSE;
    }
    return elog_parse_cfg(text);
}
#endif

ELOG_API ElogErrCode elog_init(void)
{
    // init_lock is held throughout, and a repeated call returns ELOG_NO_ERR without running the
    // port initialisation again.
    MutexHold hold(&init_lock);
    if (elog.init_ok) {
        return ELOG_NO_ERR;
    }
    /* A log file that cannot be opened leaves the logger usable; its lines
     * are dropped. The result tells the caller. */
    ElogErrCode result = elog_port_init();

    // Turned on before the filter is written, so the writes under the guard below really hold the
    // port lock.
    elog_output_lock_enabled(true);
#if defined(ELOG_WITH_CFG_FILE)
    uint8_t level = elog_get_lvl_from_cfg();
    elog_file_set_sync_each_line(cfg_sync_every_line());
#else
    uint8_t level = ELOG_LVL_VERBOSE;
#endif
    {
        OutputLock guard;
        set_filter_lvl_locked(level);
        // Drops every per-tag level, so only the configured global level applies after init.
        memset(elog.filter.tag_lvl, 0, sizeof(elog.filter.tag_lvl));
    }
    elog.init_ok = true;
    return result;
}

ELOG_API void elog_deinit(void)
{
    MutexHold hold(&init_lock);
    if (elog.init_ok) {
        elog_port_deinit();
        // Filters and formats stay as they are until the next elog_init resets them.
        elog.init_ok = false;
    }
}

ELOG_API void elog_start(void)
{
    bool ok;
    {
        MutexHold hold(&init_lock);
        ok = elog.init_ok;
    }
    // The flag is read under init_lock and released before enabling output, because
    // elog_set_output_enabled takes the output lock. Before init, only the failure is reported.
    ELOG_CHECK(ok, "init_ok");
    elog_set_output_enabled(true);
}

#if defined(ELOG_WITH_CFG_FILE)
ELOG_API void elog_user_init(void)
{
    // stdout is made unbuffered, and the result of elog_init is ignored here.
    setvbuf(stdout, NULL, _IONBF, 0);
    elog_init();
    elog_set_fmt(ELOG_LVL_ASSERT, ELOG_FMT_ALL);
    elog_set_fmt(ELOG_LVL_ERROR, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
    elog_set_fmt(ELOG_LVL_WARN, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
    elog_set_fmt(ELOG_LVL_INFO, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
    elog_set_fmt(ELOG_LVL_DEBUG, ELOG_FMT_ALL & ~ELOG_FMT_FUNC);
    elog_set_fmt(ELOG_LVL_VERBOSE, ELOG_FMT_ALL & ~ELOG_FMT_FUNC);
    elog_start();
}
#endif

/* ---- switches, formats, filters ------------------------------------------------ */

ELOG_API void elog_set_output_enabled(bool enabled)
{
    ELOG_CHECK((enabled == false) || (enabled == true), "(enabled == false) || (enabled == true)");
    elog_output_lock();
    elog.output_enabled = enabled;
    elog_output_unlock();
}

ELOG_API bool elog_get_output_enabled(void)
{
    elog_output_lock();
    bool enabled = elog.output_enabled;
    elog_output_unlock();
    return enabled;
}

ELOG_API void elog_set_fmt(uint8_t level, size_t set)
{
    ELOG_CHECK(level <= ELOG_LVL_VERBOSE, "level <= ELOG_LVL_VERBOSE");
    elog_output_lock();
    // set is a bit mask of ELOG_FMT_* flags and applies only to lines of this level.
    elog.enabled_fmt_set[level] = set;
    elog_output_unlock();
}

// Truncates to dst_size - 1 characters, and a null src gives an empty string. For example,
// dst_size 4 with "abcdef" stores "abc". dst_size must be at least 1.
static void copy_bounded(char *dst, size_t dst_size, const char *src)
{
    size_t n = 0;
    if (src != NULL) {
        while (n + 1 < dst_size && src[n] != '\0') {
            dst[n] = src[n];
            n++;
        }
    }
    dst[n] = '\0';
}

// The caller holds the output lock.
static void set_filter_lvl_locked(uint8_t level)
{
    elog.filter.level = level;
}

ELOG_API void elog_set_filter_lvl(uint8_t level)
{
    ELOG_CHECK(level <= ELOG_LVL_VERBOSE, "level <= ELOG_LVL_VERBOSE");
    elog_output_lock();
    set_filter_lvl_locked(level);
    elog_output_unlock();
}

ELOG_API void elog_set_filter_tag(const char *tag)
{
    elog_output_lock();
    // A null or empty tag filter matches every tag, because strstr finds "" in any tag.
    copy_bounded(elog.filter.tag, sizeof(elog.filter.tag), tag);
    elog_output_unlock();
}

ELOG_API void elog_set_filter_kw(const char *keyword)
{
    elog_output_lock();
    // An empty keyword switches the keyword check in elog_output off.
    copy_bounded(elog.filter.keyword, sizeof(elog.filter.keyword), keyword);
    elog_output_unlock();
}

ELOG_API void elog_set_filter(uint8_t level, const char *tag, const char *keyword)
{
    // Each of the three setters locks on its own, so a line logged between them can see a partly
    // updated filter.
    elog_set_filter_lvl(level);
    elog_set_filter_tag(tag);
    elog_set_filter_kw(keyword);
}

static ElogTagLvlFilter *find_tag_lvl_locked(const char *tag)
{
    for (int i = 0; i < ELOG_FILTER_TAG_LVL_MAX_NUM; i++) {
        ElogTagLvlFilter *f = &elog.filter.tag_lvl[i];
        // The caller holds the output lock. At most ELOG_FILTER_TAG_MAX_LEN characters are
        // compared.
        if (f->tag_use_flag && strncmp(f->tag, tag, ELOG_FILTER_TAG_MAX_LEN) == 0) {
            return f;
        }
    }
    return NULL;
}

ELOG_API void elog_set_filter_tag_lvl(const char *tag, uint8_t level)
{
    ELOG_CHECK(level <= ELOG_LVL_VERBOSE, "level <= ELOG_LVL_VERBOSE");
    ELOG_CHECK(tag != NULL, "tag != ((void *)0)");
    elog_output_lock();
    ElogTagLvlFilter *f = find_tag_lvl_locked(tag);
    // VERBOSE lets everything through, so an entry set to it is removed rather than stored.
    if (level == ELOG_LVL_VERBOSE) {
        if (f != NULL) {
            memset(f, 0, sizeof(*f));
        }
    } else if (f != NULL) {
        f->level = level;
    } else {
        // A new tag takes the first free slot. When every slot is in use, the setting is silently
        // dropped.
        for (int i = 0; i < ELOG_FILTER_TAG_LVL_MAX_NUM; i++) {
            f = &elog.filter.tag_lvl[i];
            if (!f->tag_use_flag) {
                copy_bounded(f->tag, sizeof(f->tag), tag);
                f->level = level;
                f->tag_use_flag = true;
                break;
            }
        }
    }
    elog_output_unlock();
}

ELOG_API uint8_t elog_get_filter_tag_lvl(const char *tag)
{
    ELOG_CHECK(tag != NULL, "tag != ((void *)0)", ELOG_LVL_VERBOSE);
    elog_output_lock();
    const ElogTagLvlFilter *f = find_tag_lvl_locked(tag);
    // An unknown tag reports VERBOSE, meaning no per-tag limit.
    uint8_t level = f != NULL ? f->level : ELOG_LVL_VERBOSE;
    elog_output_unlock();
    return level;
}

/* ---- line assembly ------------------------------------------------------------- */

/* Appends formatted text to the line buffer without ever passing
 * ELOG_LINE_BUF_SIZE bytes; returns the new length. */
static size_t append_fmt(size_t len, const char *format, ...) __attribute__((format(printf, 2, 3)));
// log_buf holds ELOG_LINE_BUF_SIZE + 1 bytes, so vsnprintf stays inside it and the returned length
// is clamped. For example, with a size of 512, len 500 and 20 characters of output give 520,
// clamped to 512. On an encoding error the length stays as it was.
static size_t append_fmt(size_t len, const char *format, ...)
{
    if (len >= ELOG_LINE_BUF_SIZE) {
        return ELOG_LINE_BUF_SIZE;
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(log_buf + len, sizeof(log_buf) - len, format, args);
    va_end(args);
    if (n < 0) {
        return len;
    }
    len += (size_t)n;
    return len > ELOG_LINE_BUF_SIZE ? ELOG_LINE_BUF_SIZE : len;
}

static size_t append_str(size_t len, const char *s)
{
    // The count returned by elog_strcpy is added to the current length.
    return len + elog_strcpy(len, log_buf + len, s);
}

/* Ends the line with a newline that always fits and hands it to the port. */
static void emit_line(size_t len)
{
    // A newline at index SIZE - 1 and a NUL at SIZE always fit. For example, with a size of 512,
    // len 520 becomes 511, and 512 bytes are output.
    if (len > ELOG_LINE_BUF_SIZE - 1) {
        len = ELOG_LINE_BUF_SIZE - 1;
    }
    log_buf[len++] = '\n';
    log_buf[len] = '\0';
    elog_port_output(log_buf, len);
}

ELOG_API void elog_output(uint8_t level, const char *tag, const char *file, const char *func,
                          const long line, const char *format, ...)
{
    ELOG_CHECK(level <= ELOG_LVL_VERBOSE, "level <= ELOG_LVL_VERBOSE");
    ELOG_CHECK(tag != NULL, "tag != ((void *)0)");

    // Held from the filter checks until output, so filter changes cannot interleave and the shared
    // log_buf is not overwritten mid-line.
    OutputLock guard;
    // A higher number means more verbose, so levels above the filter are dropped.
    if (!elog.output_enabled || level > elog.filter.level) {
        return;
    }
    const ElogTagLvlFilter *tf = find_tag_lvl_locked(tag);
    // Both the global level and the per-tag level must pass, so a tag's level can only narrow what
    // is output.
    if (tf != NULL && level > tf->level) {
        return;
    }
    if (strstr(tag, elog.filter.tag) == NULL) {
        return;
    }

    size_t set = elog.enabled_fmt_set[level];
    size_t len = 0;
    if (set & ELOG_FMT_LVL) {
        len = append_str(len, level_output_info[level]);
    }
    if (set & ELOG_FMT_TAG) {
        len = append_str(len, tag);
        // Tags are padded to 8 characters and followed by one space. For example, "net" gets 5
        // padding spaces plus 1, while longer tags get just the single space.
        for (size_t tag_len = strlen(tag); tag_len < 8; tag_len++) {
            len = append_str(len, " ");
        }
        len = append_str(len, " ");
    }
    // Time, process and thread info share one bracket, with a space only between items that are
    // present.
    if (set & (ELOG_FMT_TIME | ELOG_FMT_P_INFO | ELOG_FMT_T_INFO)) {
        bool after_item = false;
        len = append_str(len, "[");
        if (set & ELOG_FMT_TIME) {
            len = append_str(len, elog_port_get_time());
            after_item = true;
        }
        if (set & ELOG_FMT_P_INFO) {
            len = append_str(len, after_item ? " " : "");
            len = append_str(len, elog_port_get_p_info());
            after_item = true;
        }
        if (set & ELOG_FMT_T_INFO) {
            len = append_str(len, after_item ? " " : "");
            len = append_str(len, elog_port_get_t_info());
        }
        len = append_str(len, "] ");
    }
    if (set & (ELOG_FMT_DIR | ELOG_FMT_FUNC | ELOG_FMT_LINE)) {
        bool after_item = false;
        len = append_str(len, "(");
        if ((set & ELOG_FMT_DIR) && file != NULL) {
            len = append_str(len, file);
            after_item = true;
        }
        if ((set & ELOG_FMT_FUNC) && func != NULL) {
            len = append_str(len, after_item ? " " : "");
            len = append_str(len, func);
            after_item = true;
        }
        // The line number follows ":" only when a file or function precedes it.
        if (set & ELOG_FMT_LINE) {
            len = append_str(len, after_item ? ":" : "");
            len = append_fmt(len, "%ld", line);
        }
        len = append_str(len, ")");
    }

    /* The message gets whatever is left after the prefix, one byte being
     * kept for the newline. */
    if (len > ELOG_LINE_BUF_SIZE - 1) {
        len = ELOG_LINE_BUF_SIZE - 1;
    }
    if (format != NULL) {
        va_list args;
        va_start(args, format);
        // vsnprintf returns the untruncated length, hence the clamp. For example, with a size of
        // 512, a prefix of 100 and a 600-character message give 700, clamped to 511. The NUL at
        // index 511 is replaced by the newline.
        int n = vsnprintf(log_buf + len, ELOG_LINE_BUF_SIZE - len, format, args);
        va_end(args);
        if (n > 0) {
            len += (size_t)n;
            if (len > ELOG_LINE_BUF_SIZE - 1) {
                len = ELOG_LINE_BUF_SIZE - 1;
            }
        }
    }

    size_t kw_len = strlen(elog.filter.keyword);
    // The keyword is searched for in the whole assembled line, prefix included. Lines that lack it
    // are dropped.
    if (kw_len > 0 && memmem(log_buf, len, elog.filter.keyword, kw_len) == NULL) {
        return;
    }
    emit_line(len);
}

// Raw text bypasses the level, tag and keyword filters and gets no newline. Only the output switch
// applies.
ELOG_API void elog_raw(const char *format, ...)
{
    if (format == NULL) {
        return;
    }
    elog_output_lock();
    if (elog.output_enabled) {
        va_list args;
        va_start(args, format);
        int n = vsnprintf(log_buf, sizeof(log_buf), format, args);
        va_end(args);
        if (n > 0) {
            // n is the untruncated length, but at most ELOG_LINE_BUF_SIZE bytes sit in log_buf.
            elog_port_output(log_buf, (size_t)n > ELOG_LINE_BUF_SIZE ? ELOG_LINE_BUF_SIZE : (size_t)n);
        }
    }
    elog_output_unlock();
}

ELOG_API void elog_hexdump(const char *name, uint8_t width, const void *buf, size_t size)
{
    if (name == NULL) {
        name = "";
    }
    // A width of 0 would never advance i, so it is rejected.
    if (width == 0 || (buf == NULL && size > 0)) {
        return;
    }
    const unsigned char *bytes = (const unsigned char *)buf;

    OutputLock guard;
    // Runs only when the global level is DEBUG or higher. The name is matched against the tag
    // filter, but the per-tag levels, the keyword and the format set are not consulted.
    if (!elog.output_enabled || elog.filter.level < ELOG_LVL_DEBUG || strstr(name, elog.filter.tag) == NULL) {
        return;
    }
    for (size_t i = 0; i < size; i += width) {
        // The range covers the full width even on a short last row. For example, width 16 and size
        // 20 give 0000-000F and then 0010-001F holding 4 bytes and 12 blank slots.
        size_t len = append_fmt(0, "D/HEX %s: %04zX-%04zX: ", name, i, i + width - 1);
        for (size_t j = 0; j < width; j++) {
            if (i + j < size) {
                len = append_fmt(len, "%02X ", bytes[i + j]);
            } else {
                len = append_str(len, "   ");
            }
            // An extra space follows every 8 bytes.
            if ((j + 1) % 8 == 0) {
                len = append_str(len, " ");
            }
        }
        len = append_str(len, "  ");
        // The character column shows printable ASCII and '.' for anything else, and stops at the
        // end of the buffer.
        for (size_t j = 0; j < width && i + j < size && len < ELOG_LINE_BUF_SIZE; j++) {
            unsigned char c = bytes[i + j];
            log_buf[len++] = (c >= 0x20 && c <= 0x7E) ? (char)c : '.';
        }
        emit_line(len);
        // The last row ends the loop. A size of 0 prints nothing.
        if (size - i <= width) {
            break; /* also keeps i + width from wrapping */
        }
    }
}

/* ---- reading formatted lines back ------------------------------------------- */

ELOG_API int8_t elog_find_lvl(const char *log)
{
    ELOG_CHECK(log != NULL, "log", -1);
    // A formatted line starts with a level letter and "/". Only that letter is compared.
    if (log[0] == '\0' || log[1] != '/') {
        return -1;
    }
    for (int8_t level = 0; level < ELOG_LVL_TOTAL_NUM; level++) {
        if (log[0] == level_output_info[level][0]) {
            return level;
        }
    }
    return -1;
}

ELOG_API const char *elog_find_tag(const char *log, uint8_t lvl, size_t *tag_len)
{
    ELOG_CHECK(log != NULL, "log", NULL);
    ELOG_CHECK(lvl <= ELOG_LVL_VERBOSE, "level <= ELOG_LVL_VERBOSE", NULL);
    // The current format set for lvl decides whether the line has a level prefix and a tag, so a
    // line written under different formats parses wrongly.
    size_t set = elog.enabled_fmt_set[lvl];
    if (!(set & ELOG_FMT_TAG)) {
        return NULL;
    }
    const char *start = log;
    if (set & ELOG_FMT_LVL) {
        if (strlen(log) < 2) {
            return NULL;
        }
        start += 2;
    }
    // Padding spaces follow the tag, so the first space ends it. The returned pointer points into
    // log and is not NUL-terminated.
    const char *end = strchr(start, ' ');
    if (end == NULL) {
        return NULL;
    }
    if (tag_len != NULL) {
        *tag_len = (size_t)(end - start);
    }
    return start;
}
