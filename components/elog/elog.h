/*
 * elog: leveled, tagged log lines written to a size-rotated log file.
 *
 * One source, two builds:
 *   ELOG_WITH_CFG_FILE  the filter level is read from "log/elog_cfg" (JSON)
 *                       at initialisation; the time stamp carries year and
 *                       milliseconds.
 *   ELOG_SHORT_TIME     time stamp "MM-DD hh:mm:ss" instead.
 *   ELOG_EXPORT_API     the elog_* functions get default visibility so a
 *                       shared library linking this archive can export them.
 */
#ifndef ELOG_H
#define ELOG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ELOG_EXPORT_API)
#define ELOG_API __attribute__((visibility("default")))
#else
#define ELOG_API
#endif

/* levels */
#define ELOG_LVL_ASSERT  0
#define ELOG_LVL_ERROR   1
#define ELOG_LVL_WARN    2
#define ELOG_LVL_INFO    3
#define ELOG_LVL_DEBUG   4
#define ELOG_LVL_VERBOSE 5
#define ELOG_LVL_TOTAL_NUM 6

/* one formatted line, newline included, never exceeds this many bytes */
#define ELOG_LINE_BUF_SIZE 512
#define ELOG_FILTER_TAG_MAX_LEN 16
#define ELOG_FILTER_KW_MAX_LEN 16
#define ELOG_FILTER_TAG_LVL_MAX_NUM 5
#define ELOG_NEWLINE_SIGN "\n"

/* format items, one bit set per level */
typedef enum {
    ELOG_FMT_LVL = 1 << 0,
    ELOG_FMT_TAG = 1 << 1,
    ELOG_FMT_TIME = 1 << 2,
    ELOG_FMT_P_INFO = 1 << 3,
    ELOG_FMT_T_INFO = 1 << 4,
    ELOG_FMT_DIR = 1 << 5,
    ELOG_FMT_FUNC = 1 << 6,
    ELOG_FMT_LINE = 1 << 7,
} ElogFmtIndex;
#define ELOG_FMT_ALL 0xFF

typedef enum {
    ELOG_NO_ERR = 0,
    ELOG_ERR = 1,
} ElogErrCode;

typedef struct {
    uint8_t level;
    char tag[ELOG_FILTER_TAG_MAX_LEN + 1];
    bool tag_use_flag;
} ElogTagLvlFilter;

typedef struct {
    uint8_t level;
    char tag[ELOG_FILTER_TAG_MAX_LEN + 1];
    char keyword[ELOG_FILTER_KW_MAX_LEN + 1];
    ElogTagLvlFilter tag_lvl[ELOG_FILTER_TAG_LVL_MAX_NUM];
} ElogFilter;

typedef struct {
    ElogFilter filter;
    size_t enabled_fmt_set[ELOG_LVL_TOTAL_NUM];
    bool init_ok;
    bool output_enabled;
    bool output_lock_enabled;
    bool output_is_locked_before_enable;
    bool output_is_locked_before_disable;
} ElogLogger;

/* rotating log file; the file lives in the directory "./log/" */
#define ELOG_FILE_DIR "./log/"
#define ELOG_FILE_NAME "elog_file.log"
#define ELOG_FILE_MAX_SIZE (10 * 1024 * 1024)
#define ELOG_FILE_MAX_ROTATE 10
#define ELOG_CFG_FILE_NAME "elog_cfg"
#define ELOG_PATH_MAX 256

typedef struct {
    const char *name;  /* file name inside ELOG_FILE_DIR */
    size_t max_size;   /* the file is rotated once it has grown beyond this */
    int max_rotate;    /* number of rotated files kept (name.0 .. name.N-1) */
} ElogFileCfg;

typedef void (*ElogAssertHook)(const char *expr, const char *func, size_t line);

/* life cycle */
ELOG_API ElogErrCode elog_init(void);
ELOG_API void elog_deinit(void);
ELOG_API void elog_start(void);
#if defined(ELOG_WITH_CFG_FILE)
ELOG_API void elog_user_init(void);
#endif

/* output switch and formats */
ELOG_API void elog_set_output_enabled(bool enabled);
ELOG_API bool elog_get_output_enabled(void);
ELOG_API void elog_set_fmt(uint8_t level, size_t set);

/* filters */
ELOG_API void elog_set_filter(uint8_t level, const char *tag, const char *keyword);
ELOG_API void elog_set_filter_lvl(uint8_t level);
ELOG_API void elog_set_filter_tag(const char *tag);
ELOG_API void elog_set_filter_kw(const char *keyword);
ELOG_API void elog_set_filter_tag_lvl(const char *tag, uint8_t level);
ELOG_API uint8_t elog_get_filter_tag_lvl(const char *tag);

/* emitting */
ELOG_API void elog_output(uint8_t level, const char *tag, const char *file, const char *func,
                          const long line, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
ELOG_API void elog_raw(const char *format, ...) __attribute__((format(printf, 1, 2)));
ELOG_API void elog_hexdump(const char *name, uint8_t width, const void *buf, size_t size);

/* output lock */
ELOG_API void elog_output_lock(void);
ELOG_API void elog_output_unlock(void);
ELOG_API void elog_output_lock_enabled(bool enabled);

/* assertion hook: called with the failed expression, function and line */
ELOG_API extern ElogAssertHook elog_assert_hook;
ELOG_API void elog_assert_set_hook(ElogAssertHook hook);

/* parsing formatted lines back: level from the prefix letter (-1 if none),
 * tag position and length (NULL if the level's format carries no tag) */
ELOG_API int8_t elog_find_lvl(const char *log);
ELOG_API const char *elog_find_tag(const char *log, uint8_t lvl, size_t *tag_len);

/* bounded copies used by the formatter */
ELOG_API size_t elog_strcpy(size_t cur_len, char *dst, const char *src);
ELOG_API size_t elog_cpyln(char *line, const char *log, size_t len);
ELOG_API void *elog_memcpy(void *dst, const void *src, size_t count);

/* platform side */
ELOG_API ElogErrCode elog_port_init(void);
ELOG_API void elog_port_deinit(void);
ELOG_API void elog_port_output(const char *log, size_t size);
ELOG_API void elog_port_output_lock(void);
ELOG_API void elog_port_output_unlock(void);
ELOG_API const char *elog_port_get_time(void);
ELOG_API const char *elog_port_get_p_info(void);
ELOG_API const char *elog_port_get_t_info(void);
ELOG_API const char *elog_port_get_cfg_path(void);

/* rotating file output */
ELOG_API ElogErrCode elog_file_init(void);
ELOG_API ElogErrCode elog_file_config(const ElogFileCfg *cfg);
ELOG_API void elog_file_write(const char *log, size_t size);
ELOG_API void elog_file_deinit(void);
ELOG_API const char *elog_file_get_cfg_path(void);
ELOG_API int elog_createDir(const char *path);
/* Syncs of the log file to the device. Every line reaches the kernel before
 * elog_output returns (it survives a crash of the process); it reaches the
 * device within ELOG_SYNC_INTERVAL_MS, at once after an ASSERT or ERROR line
 * (a burst shares one sync), and before the file is rotated or closed, at
 * elog_deinit and at exit. With each_line, every line is synced before
 * elog_output returns, at the cost of one sync per line. Not exported. */
#define ELOG_SYNC_INTERVAL_MS 100
void elog_file_set_sync_each_line(bool each_line);
/* the grouping interval (ELOG_SYNC_INTERVAL_MS unless set); not exported */
void elog_file_set_sync_interval(unsigned ms);

#if defined(ELOG_WITH_CFG_FILE)
/* level from "elog_cfg": ELOG_LVL_VERBOSE unless the file holds a JSON object
 * whose member "level" is a number from 0 to 5 */
ELOG_API uint8_t elog_get_lvl_from_cfg(void);
/* reads a whole file of fewer than size bytes into buf (NUL-terminated);
 * returns its length, or -1 when it cannot be read, is empty or too long */
ELOG_API int elog_read_cfg_file(const char *path, char *buf, size_t size);
ELOG_API uint8_t elog_parse_cfg(const char *text);
#endif

/* calling macros */
#define elog_assert(tag, ...) \
    elog_output(ELOG_LVL_ASSERT, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_a(tag, ...) elog_output(ELOG_LVL_ASSERT, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_e(tag, ...) elog_output(ELOG_LVL_ERROR, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_w(tag, ...) elog_output(ELOG_LVL_WARN, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_i(tag, ...) elog_output(ELOG_LVL_INFO, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_d(tag, ...) elog_output(ELOG_LVL_DEBUG, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_v(tag, ...) elog_output(ELOG_LVL_VERBOSE, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)

/* with LOG_TAG defined by the including file */
#define log_a(...) elog_a(LOG_TAG, __VA_ARGS__)
#define log_e(...) elog_e(LOG_TAG, __VA_ARGS__)
#define log_w(...) elog_w(LOG_TAG, __VA_ARGS__)
#define log_i(...) elog_i(LOG_TAG, __VA_ARGS__)
#define log_d(...) elog_d(LOG_TAG, __VA_ARGS__)
#define log_v(...) elog_v(LOG_TAG, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* ELOG_H */
