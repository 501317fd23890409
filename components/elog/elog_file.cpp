/* The log file: "./log/<name>", appended line by line; once it has grown
 * beyond max_size it is rotated to <name>.0 and the older copies move up to
 * <name>.<max_rotate - 1>.
 *
 * Every line is handed to the kernel (fflush) before elog_file_write
 * returns, so a crash of the process loses nothing. Syncs to the device are
 * grouped: a helper thread syncs within ELOG_SYNC_INTERVAL_MS of the first
 * unsynced line, at once after an ASSERT or ERROR line (a burst of them
 * shares one sync), and every line is synced before the file is closed,
 * rotated, at elog_deinit and at exit. elog_file_set_sync_each_line(true)
 * restores one sync per line, inside elog_file_write.
 *
 * The size that decides rotation is counted, not asked of the file system
 * for every line: the bytes this process writes are added up, and the count
 * is refreshed from fstat at open and rotation and then every
 * ELOG_SIZE_CHECK_LINES lines or ELOG_SIZE_CHECK_MS, whichever comes first.
 * A file shared by several processes therefore rotates at most about that
 * many lines of the other writers late; nothing is lost by it. */
#include "elog.h"
#include "elog_mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

/* Taken after the output lock whenever both are held. */
static pthread_mutex_t file_lock = PTHREAD_MUTEX_INITIALIZER;

static FILE *log_fp;

/* Grouped syncs, all under file_lock. */
static pthread_cond_t sync_cond = PTHREAD_COND_INITIALIZER;
static bool sync_each_line;
static bool dirty;           /* lines written since the last sync */
static bool urgent;          /* an ASSERT or ERROR line waits for its sync */
static bool syncer_running;
static bool syncer_stop;
static pthread_t syncer;
static struct timespec dirty_since;
static bool exit_hook_set;
static unsigned sync_interval_ms = ELOG_SYNC_INTERVAL_MS;
static size_t file_max_size = ELOG_FILE_MAX_SIZE;
static int file_max_rotate = ELOG_FILE_MAX_ROTATE;
static char file_path[ELOG_PATH_MAX];
static char cfg_dir[ELOG_PATH_MAX];

/* Counted size of the open file, all under file_lock. */
#define ELOG_SIZE_CHECK_LINES 32
#define ELOG_SIZE_CHECK_MS 100
static size_t counted_size;
static unsigned lines_since_check;
static struct timespec last_check;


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

/* Syncs what was written so far; called with file_lock held. */
static void sync_locked(void)
{
    if (log_fp != NULL && dirty) {
        fsync(fileno(log_fp));
    }
    dirty = false;
    urgent = false;
}

static long ms_since(const struct timespec *then, const struct timespec *now)
{
    return (long)(now->tv_sec - then->tv_sec) * 1000L + (now->tv_nsec - then->tv_nsec) / 1000000L;
}

/* Takes the open file's size from the file system (other processes may
 * append to it as well); called with file_lock held. */
static void check_size_locked(const struct timespec *now)
{
    struct stat st;
    if (log_fp != NULL && fstat(fileno(log_fp), &st) == 0) {
        counted_size = (size_t)st.st_size;
    }
    lines_since_check = 0;
    last_check = *now;
}

static void check_size_now_locked(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    check_size_locked(&now);
}

static void close_file_locked(void)
{
    if (log_fp != NULL) {
        sync_locked();
        fclose(log_fp);
        log_fp = NULL;
    }
}

/* The helper thread: waits for unsynced lines, lets them gather for at most
 * the interval (less when an urgent line arrives) and syncs them through a
 * duplicate of the descriptor, so that writers are not held up meanwhile. */
static void *syncer_main(void *arg)
{
    (void)arg;
    pthread_mutex_lock(&file_lock);
    while (!syncer_stop) {
        if (!dirty) {
            pthread_cond_wait(&sync_cond, &file_lock);
            continue;
        }
        if (!urgent) {
            struct timespec due = dirty_since;
            due.tv_sec += sync_interval_ms / 1000;
            due.tv_nsec += (long)(sync_interval_ms % 1000) * 1000000L;
            due.tv_sec += due.tv_nsec / 1000000000L;
            due.tv_nsec %= 1000000000L;
            if (pthread_cond_timedwait(&sync_cond, &file_lock, &due) != ETIMEDOUT) {
                continue; /* woken: look again (urgent, stop, or spurious) */
            }
        }
        int fd = (log_fp != NULL && dirty) ? dup(fileno(log_fp)) : -1;
        dirty = false;
        urgent = false;
        pthread_mutex_unlock(&file_lock);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
        pthread_mutex_lock(&file_lock);
    }
    pthread_mutex_unlock(&file_lock);
    return NULL;
}

/* Stops the helper thread (after it has synced) and syncs the rest. */
static void stop_syncer(void)
{
    pthread_mutex_lock(&file_lock);
    bool running = syncer_running;
    syncer_stop = true;
    pthread_cond_signal(&sync_cond);
    pthread_mutex_unlock(&file_lock);
    if (running) {
        pthread_join(syncer, NULL);
    }
    pthread_mutex_lock(&file_lock);
    syncer_running = false;
    syncer_stop = false;
    sync_locked();
    pthread_mutex_unlock(&file_lock);
}

static void at_exit_sync(void)
{
    stop_syncer();
}

/* fork copies only the calling thread. The output lock and then the file
 * lock (their usual order) are taken around it, so the child never inherits
 * either held by a thread it does not have (its first log line would wait
 * forever); the child has no helper thread and starts its own when it logs. */
static void before_fork(void)
{
    elog_port_output_lock();
    pthread_mutex_lock(&file_lock);
}

static void after_fork_in_parent(void)
{
    pthread_mutex_unlock(&file_lock);
    elog_port_output_unlock();
}

static void after_fork_in_child(void)
{
    syncer_running = false;
    syncer_stop = false;
    /* The helper may have been waiting on it in the parent. */
    sync_cond = PTHREAD_COND_INITIALIZER;
    pthread_mutex_unlock(&file_lock);
    elog_port_output_unlock();
}

static void start_syncer_locked(void)
{
    if (!exit_hook_set) {
        /* In a shared library this runs when the library is unloaded too. */
        atexit(at_exit_sync);
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        exit_hook_set = true;
    }
    syncer_running = pthread_create(&syncer, NULL, syncer_main, NULL) == 0;
}

void elog_file_set_sync_interval(unsigned ms)
{
    MutexHold hold(&file_lock);
    sync_interval_ms = ms;
    pthread_cond_signal(&sync_cond);
}

void elog_file_set_sync_each_line(bool each_line)
{
    MutexHold hold(&file_lock);
    sync_each_line = each_line;
    if (each_line) {
        sync_locked();
    }
}

ELOG_API ElogErrCode elog_file_config(const ElogFileCfg *cfg)
{
    ElogErrCode result = ELOG_NO_ERR;
    MutexHold hold(&file_lock);
    close_file_locked();
    file_path[0] = '\0';

    if (cfg == NULL || cfg->name == NULL || cfg->name[0] == '\0') {
        result = ELOG_ERR;
        return result;
    }
    int n = snprintf(file_path, sizeof(file_path), "%s%s", ELOG_FILE_DIR, cfg->name);
    if (n < 0 || (size_t)n >= sizeof(file_path)) {
        file_path[0] = '\0';
        result = ELOG_ERR;
        return result;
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
            return result;
        }
        printf("store log file path create success %s\n", ELOG_FILE_DIR);
    } else {
        printf("elog file path already exist,no need to create,log name:%s\n", file_path);
    }

    log_fp = fopen(file_path, "a+");
    if (log_fp != NULL) {
        check_size_now_locked();
        printf("elog_file_config : fopen success,file :%s\n", file_path);
    } else {
        printf("elog_file_config : fopen err ,file:%s\n", file_path);
        result = ELOG_ERR;
    }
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
    MutexHold hold(&file_lock);
    if (log_fp == NULL) {
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (++lines_since_check >= ELOG_SIZE_CHECK_LINES || ms_since(&last_check, &now) >= ELOG_SIZE_CHECK_MS) {
        check_size_locked(&now);
    }
    if (counted_size > file_max_size) {
        /* Another process sharing the file may have rotated it already; then
         * the name refers to a fresh file and only the reopen is needed. The
         * look and the renames are one step for all processes (a lock on
         * the directory), so two of them never rotate the same file twice
         * or rename the older copies over each other. */
        int dir_fd = open(cfg_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd >= 0) {
            while (flock(dir_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        struct stat disk_st;
        if (stat(file_path, &disk_st) == 0 && (size_t)disk_st.st_size > file_max_size) {
            rotate_locked();
        }
        FILE *fresh = fopen(file_path, "a+");
        if (dir_fd >= 0) {
            close(dir_fd); /* releases the lock */
        }
        if (fresh == NULL) {
            return;
        }
        sync_locked();
        fclose(log_fp);
        log_fp = fresh;
        check_size_locked(&now);
    }
    counted_size += fwrite(log, 1, size, log_fp);
    fflush(log_fp);
    if (sync_each_line) {
        fsync(fileno(log_fp));
        return;
    }
    bool first_unsynced = !dirty;
    if (first_unsynced) {
        clock_gettime(CLOCK_REALTIME, &dirty_since);
        dirty = true;
    }
    int level = elog_find_lvl(log);
    if (level == ELOG_LVL_ASSERT || level == ELOG_LVL_ERROR) {
        urgent = true;
    }
    if (!syncer_running) {
        start_syncer_locked();
    }
    if (!syncer_running) {
        sync_locked(); /* no thread to be had: sync here */
    } else if (urgent || first_unsynced) {
        /* The helper waits without a deadline while nothing is unsynced. */
        pthread_cond_signal(&sync_cond);
    }
}

ELOG_API void elog_file_deinit(void)
{
    stop_syncer();
    MutexHold hold(&file_lock);
    close_file_locked();
}

ELOG_API const char *elog_file_get_cfg_path(void)
{
    return cfg_dir;
}
