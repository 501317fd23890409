/* The log file: "./log/<name>", appended line by line, each line flushed and
 * synced; once it has grown beyond max_size it is rotated to <name>.0 and the
 * older copies move up to <name>.<max_rotate - 1>. */
#include "elog.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* Taken after the output lock whenever both are held. */
static pthread_mutex_t file_lock = PTHREAD_MUTEX_INITIALIZER;

static FILE *log_fp;
static size_t file_max_size = ELOG_FILE_MAX_SIZE;
static int file_max_rotate = ELOG_FILE_MAX_ROTATE;
static char file_path[ELOG_PATH_MAX];
static char cfg_dir[ELOG_PATH_MAX];

static bool is_directory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Creates every missing component of path with mode 0755. */
ELOG_API int elog_createDir(const char *path)
{
    char buf[ELOG_PATH_MAX];
    if (path == NULL || path[0] == '\0') {
        return -1;
    }
    size_t len = strlen(path);
    if (len >= sizeof(buf)) {
        return -1;
    }
    memcpy(buf, path, len + 1);
    for (size_t i = 1; i <= len; i++) {
        if (buf[i] != '/' && buf[i] != '\0') {
            continue;
        }
        char saved = buf[i];
        buf[i] = '\0';
        if (!is_directory(buf) && mkdir(buf, 0755) != 0 && !(errno == EEXIST && is_directory(buf))) {
            printf("log story directory: %s create failed\n", buf);
            return -1;
        }
        buf[i] = saved;
    }
    return 0;
}

static void close_file_locked(void)
{
    if (log_fp != NULL) {
        fclose(log_fp);
        log_fp = NULL;
    }
}

ELOG_API ElogErrCode elog_file_config(const ElogFileCfg *cfg)
{
    ElogErrCode result = ELOG_NO_ERR;
    pthread_mutex_lock(&file_lock);
    close_file_locked();
    file_path[0] = '\0';

    if (cfg == NULL || cfg->name == NULL || cfg->name[0] == '\0') {
        result = ELOG_ERR;
        goto out;
    }
    int n = snprintf(file_path, sizeof(file_path), "%s%s", ELOG_FILE_DIR, cfg->name);
    if (n < 0 || (size_t)n >= sizeof(file_path)) {
        file_path[0] = '\0';
        result = ELOG_ERR;
        goto out;
    }
    file_max_size = cfg->max_size;
    file_max_rotate = cfg->max_rotate < 0 ? 0 : cfg->max_rotate;
    snprintf(cfg_dir, sizeof(cfg_dir), "%s", ELOG_FILE_DIR);

    if (!is_directory(ELOG_FILE_DIR)) {
        printf("store log file path not exist ,now start create:%s\n", ELOG_FILE_DIR);
        elog_createDir(ELOG_FILE_DIR);
        if (!is_directory(ELOG_FILE_DIR)) {
            /* A host process must not die because its log cannot be kept:
             * file output stays off and lines are dropped. */
            fprintf(stderr, "Auto create store log file path:%s failed, log file output disabled\n",
                    ELOG_FILE_DIR);
            result = ELOG_ERR;
            goto out;
        }
        printf("store log file path create success %s\n", ELOG_FILE_DIR);
    } else {
        printf("elog file path already exist,no need to create,log name:%s\n", file_path);
    }

    log_fp = fopen(file_path, "a+");
    if (log_fp != NULL) {
        printf("elog_file_config : fopen success,file :%s\n", file_path);
    } else {
        printf("elog_file_config : fopen err ,file:%s\n", file_path);
        result = ELOG_ERR;
    }
out:
    pthread_mutex_unlock(&file_lock);
    return result;
}

ELOG_API ElogErrCode elog_file_init(void)
{
    const ElogFileCfg cfg = {
        .name = ELOG_FILE_NAME,
        .max_size = ELOG_FILE_MAX_SIZE,
        .max_rotate = ELOG_FILE_MAX_ROTATE,
    };
    return elog_file_config(&cfg);
}

/* name.(n-1) -> name.n for n = max_rotate-1 .. 1, then name -> name.0. */
static void rotate_locked(void)
{
    char older[ELOG_PATH_MAX + 16];
    char newer[ELOG_PATH_MAX + 16];
    if (file_max_rotate <= 0) {
        remove(file_path);
        return;
    }
    for (int n = file_max_rotate - 1; n >= 1; n--) {
        snprintf(older, sizeof(older), "%s.%d", file_path, n - 1);
        snprintf(newer, sizeof(newer), "%s.%d", file_path, n);
        rename(older, newer); /* a missing older copy is not an error */
    }
    snprintf(newer, sizeof(newer), "%s.0", file_path);
    rename(file_path, newer);
}

ELOG_API void elog_file_write(const char *log, size_t size)
{
    if (log == NULL || size == 0) {
        return;
    }
    pthread_mutex_lock(&file_lock);
    if (log_fp == NULL) {
        goto out;
    }
    struct stat open_st;
    if (fstat(fileno(log_fp), &open_st) == 0 && (size_t)open_st.st_size > file_max_size) {
        /* Another process sharing the file may have rotated it already; then
         * the name refers to a fresh file and only the reopen is needed. */
        struct stat disk_st;
        if (stat(file_path, &disk_st) == 0 && (size_t)disk_st.st_size > file_max_size) {
            rotate_locked();
        }
        FILE *fresh = fopen(file_path, "a+");
        if (fresh == NULL) {
            goto out;
        }
        fclose(log_fp);
        log_fp = fresh;
    }
    fwrite(log, 1, size, log_fp);
    fflush(log_fp);
    fsync(fileno(log_fp));
out:
    pthread_mutex_unlock(&file_lock);
}

ELOG_API void elog_file_deinit(void)
{
    pthread_mutex_lock(&file_lock);
    close_file_locked();
    pthread_mutex_unlock(&file_lock);
}

ELOG_API const char *elog_file_get_cfg_path(void)
{
    return cfg_dir;
}
