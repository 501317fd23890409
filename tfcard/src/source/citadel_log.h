// Log tag and helpers of libCitadel.
#ifndef CITADEL_LOG_H
#define CITADEL_LOG_H

#include "elog.h"

// Every libCitadel log line goes through these macros under this one tag, so the tag alone
// separates them from other elog output.
#define CITADEL_LOG_TAG "TFLOG"
#define TLOG_E(...) elog_e(CITADEL_LOG_TAG, __VA_ARGS__)
#define TLOG_W(...) elog_w(CITADEL_LOG_TAG, __VA_ARGS__)
#define TLOG_I(...) elog_i(CITADEL_LOG_TAG, __VA_ARGS__)
#define TLOG_D(...) elog_d(CITADEL_LOG_TAG, __VA_ARGS__)
#define TLOG_V(...) elog_v(CITADEL_LOG_TAG, __VA_ARGS__)

#endif
