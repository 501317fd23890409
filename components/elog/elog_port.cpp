/* Default platform side of the log: file output, the output lock, and the
 * time, process and thread texts. The definitions are weak so that a library
 * linking this archive can supply its own port. */
#include "elog.h"

#include <pthread.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define ELOG_PORT_WEAK __attribute__((weak))

static pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;

/* The texts below are only produced while the output lock is held. They are
 * sized for any value of their fields, so no identifier is ever cut. */
static char time_text[96];
static char p_info_text[16];
static char t_info_text[32];

ELOG_API ELOG_PORT_WEAK ElogErrCode elog_port_init(void)
{
    return elog_file_init();
}

ELOG_API ELOG_PORT_WEAK void elog_port_deinit(void)
{
    elog_file_deinit();
}

ELOG_API ELOG_PORT_WEAK void elog_port_output(const char *log, size_t size)
{
    elog_file_write(log, size);
}

ELOG_API ELOG_PORT_WEAK void elog_port_output_lock(void)
{
    pthread_mutex_lock(&output_lock);
}

ELOG_API ELOG_PORT_WEAK void elog_port_output_unlock(void)
{
    pthread_mutex_unlock(&output_lock);
}

ELOG_API ELOG_PORT_WEAK const char *elog_port_get_time(void)
{
    struct timeval tv;
    struct tm tm;
    gettimeofday(&tv, NULL);
    time_t secs = tv.tv_sec;
    if (localtime_r(&secs, &tm) == NULL) {
        time_text[0] = '\0';
        return time_text;
    }
#if defined(ELOG_SHORT_TIME)
    snprintf(time_text, sizeof(time_text), "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
#else
    snprintf(time_text, sizeof(time_text), "%4d-%02d-%02d %02d:%02d:%02d:%03ld", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (long)(tv.tv_usec / 1000));
#endif
    return time_text;
}

/* The process and thread ids are asked of the kernel once, not for every
 * line: the pid per process, the thread id per thread. A child made by fork
 * has a new pid, and its one thread a new thread id; the fork handler clears
 * both there (fork copies only the calling thread, whose cached id is the
 * only one the child has). 0 means "not known yet". The pid is read and
 * written through the compiler's atomic builtins rather than std::atomic:
 * unoptimised builds emit std::atomic's member templates as weak symbols of
 * default visibility, which would leak from the libraries that must export
 * nothing of the log. */
static int cached_pid;
static thread_local long cached_tid;
static pthread_once_t fork_hook_once = PTHREAD_ONCE_INIT;

static void forget_ids_in_child(void)
{
    __atomic_store_n(&cached_pid, 0, __ATOMIC_RELAXED);
    cached_tid = 0;
}

static void install_fork_hook(void)
{
    pthread_atfork(NULL, NULL, forget_ids_in_child);
}

ELOG_API ELOG_PORT_WEAK const char *elog_port_get_p_info(void)
{
    pthread_once(&fork_hook_once, install_fork_hook);
    int pid = __atomic_load_n(&cached_pid, __ATOMIC_RELAXED);
    if (pid == 0) {
        pid = (int)getpid();
        __atomic_store_n(&cached_pid, pid, __ATOMIC_RELAXED);
    }
    snprintf(p_info_text, sizeof(p_info_text), "pid:%04d", pid);
    return p_info_text;
}

/* The kernel's thread id: unlike the pthread handle (an address) it tells
 * threads apart in a short field and matches what ps and gdb show. */
ELOG_API ELOG_PORT_WEAK const char *elog_port_get_t_info(void)
{
    pthread_once(&fork_hook_once, install_fork_hook);
    if (cached_tid == 0) {
        cached_tid = (long)syscall(SYS_gettid);
    }
    snprintf(t_info_text, sizeof(t_info_text), "tid:%04ld", cached_tid);
    return t_info_text;
}

ELOG_API ELOG_PORT_WEAK const char *elog_port_get_cfg_path(void)
{
    return elog_file_get_cfg_path();
}
