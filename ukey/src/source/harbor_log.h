// Log tag and helpers of libHarbor.
#ifndef HARBOR_LOG_H
#define HARBOR_LOG_H

#include "elog.h"

// Every libHarbor log line carries this tag; the macros below differ only in level, from error
// down to verbose.
#define HARBOR_LOG_TAG "UKEY"
#define HLOG_E(...) elog_e(HARBOR_LOG_TAG, __VA_ARGS__)
#define HLOG_W(...) elog_w(HARBOR_LOG_TAG, __VA_ARGS__)
#define HLOG_I(...) elog_i(HARBOR_LOG_TAG, __VA_ARGS__)
#define HLOG_D(...) elog_d(HARBOR_LOG_TAG, __VA_ARGS__)
#define HLOG_V(...) elog_v(HARBOR_LOG_TAG, __VA_ARGS__)

#endif
