// Holds a pthread mutex for a scope; the log's mutexes are statically
// initialised pthread ones so that they work before any constructor runs.
#pragma once

#include <pthread.h>

class MutexHold {
public:
    explicit MutexHold(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexHold() { pthread_mutex_unlock(m_); }
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

private:
    pthread_mutex_t *m_;
};
