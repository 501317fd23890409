/*
 * Provides a pthread mutex with a scoped lock, a log service that prefixes each message with local
 * time and a level tag and hands the line to WriteMsgToDevice, a file log that writes lines to a
 * file and moves on to a time-stamped file once it grows past a limit, and a server that forwards
 * each line to every service it owns. Formatting and writing both happen under the service's
 * output lock, so lines from several threads do not interleave. The two global file logs are built
 * from a level alone.
 */
#include "LogService.h"

#include <cassert>
#include <cstring>
#include <ctime>

CFileLog m_runlog(L_ALL);
CFileLog mlog(L_ALL);

CThreadMutex::CThreadMutex() { pthread_mutex_init(&m_mutex, nullptr); }
CThreadMutex::~CThreadMutex() { pthread_mutex_destroy(&m_mutex); }
int CThreadMutex::Lock() { return pthread_mutex_lock(&m_mutex); }
int CThreadMutex::Unlock() { return pthread_mutex_unlock(&m_mutex); }

// The lock is taken here and released in the destructor, so it covers the enclosing scope; a null
// lock is caught only by assert in debug builds.
CAutoLock::CAutoLock(IMutex* lock_) : m_lock(lock_) {
  assert(lock_);
  m_lock->Lock();
}
CAutoLock::~CAutoLock() { m_lock->Unlock(); }

int CLogService::setLogLevel_Ex(const char* levelName) {
  static const struct {
    const char* name;
    uint16_t level;
  } kLevels[] = {{"L_NONE", L_NONE}, {"L_WARN", L_WARN},   {"L_ERROR", L_ERROR},
                 {"L_TRACE", L_TRACE}, {"L_INFO", L_INFO}, {"L_DEBUG", L_DEBUG}};
  // A null or unrecognized name, "L_ALL" included, selects L_ALL, and the function always returns
  // 1.
  uint16_t level = L_ALL;
  for (const auto& entry : kLevels) {
    if (levelName && std::strcmp(levelName, entry.name) == 0) {
      level = entry.level;
      break;
    }
  }
  m_level = level;
  return 1;
}

// Any level not listed here is tagged [UNKNOWN].
static const char* tagFor(uint16_t level) {
  switch (level) {
    case L_WARN: return "[WARN ]";
    case L_ERROR: return "[ERROR]";
    case L_TRACE: return "[TRACE]";
    case L_INFO: return "[INFO ]";
    case L_DEBUG: return "[DEBUG]";
    default: return "[UNKNOWN]";
  }
}

// No level check happens here; hexdump calls isEnabledFor before it calls log.
void CLogService::log(uint16_t level, const char* format, va_list args) {
  CAutoLock guard(&m_outputLock);
  char stamp[64];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "[%F %T]", &local);

  // The message buffer ends in a forced newline and terminator, so an
  // over-long message is cut to MAX_MSG_SIZE - 2 characters plus newline.
  std::string message(MAX_MSG_SIZE, '\0');
  int n = vsnprintf(message.data(), MAX_MSG_SIZE, format, args);
  // A negative result from vsnprintf is treated as an empty message.
  if (n < 0) n = 0;
  // vsnprintf wrote at most MAX_MSG_SIZE - 1 characters; the last one kept becomes a newline, so a
  // cut message still ends its line.
  if (static_cast<size_t>(n) >= MAX_MSG_SIZE - 1) {
    message[MAX_MSG_SIZE - 2] = '\n';
    message[MAX_MSG_SIZE - 1] = '\0';
  }
  // Drops the unused zero bytes, and anything after an embedded NUL.
  message.resize(std::strlen(message.c_str()));

  std::string line;
  line.reserve(message.size() + 40);
  line += stamp;
  line += tagFor(level);
  line += message;
  // Timestamp and tag come first with no separator between them, and the writer adds the newline.
  WriteMsgToDevice(line.c_str());
}

void CLogService::log(uint16_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log(level, format, args);
  va_end(args);
}

#define KESTREL_LOG_AT(name, lvl)                  \
  void CLogService::name(const char* format, ...) { \
    va_list args;                                   \
    va_start(args, format);                         \
    log(lvl, format, args);                         \
    va_end(args);                                   \
  }
KESTREL_LOG_AT(trace, L_TRACE)
KESTREL_LOG_AT(debug, L_DEBUG)
KESTREL_LOG_AT(info, L_INFO)
KESTREL_LOG_AT(error, L_ERROR)
KESTREL_LOG_AT(warn, L_WARN)
#undef KESTREL_LOG_AT

void CLogService::hexdump(const char* label, const void* data, size_t length, uint16_t level) {
  if (!isEnabledFor(level)) return;
  static const char kHex[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string text(label ? label : "");
  // Keep the dump inside one message so it is never cut mid-byte.
  size_t room = (MAX_MSG_SIZE - 2 - text.size()) / 2;
  if (length > room) length = room;
  text.reserve(text.size() + 2 * length);
  for (size_t i = 0; i < length; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  // The text goes in as a %s argument, so percent signs in the label are not read as format
  // directives.
  log(level, "%s", text.c_str());
}

CFileLog::CFileLog(const char* path, const char* mode, uint16_t level) : CLogService(level) {
  open(path, mode);
}

CFileLog::~CFileLog() { closeFile(); }

void CFileLog::closeFile() {
  if (m_file) {
    fflush(m_file);
    fclose(m_file);
    m_file = nullptr;
  }
}

// Any open file is closed first; a null or empty path leaves no file and returns false, and the
// mode defaults to "a+".
bool CFileLog::open(const char* path, const char* mode) {
  closeFile();
  m_path = path ? path : "";
  m_mode = (mode && *mode) ? mode : "a+";
  m_current = m_path;
  if (m_path.empty()) return false;
  m_file = fopen(m_path.c_str(), m_mode.c_str());
  return m_file != nullptr;
}

// m_path is left unchanged, so each rotation takes its name from the configured path, while
// m_current names the file being written now.
bool CFileLog::MakeAuxiliaryFile() {
  closeFile();
  // The rotated name keeps the extension of the configured path; a path
  // whose last component has no dot gets the time stamp appended.
  std::string stem = m_path, ext;
  size_t slash = m_path.rfind('/');
  size_t dot = m_path.rfind('.');
  // Example: logs/run.txt becomes logs/run_YYYYMMDD_hhmmss.txt; in logs.d/run the only dot is
  // before the last slash, so the result is logs.d/run_YYYYMMDD_hhmmss.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem = m_path.substr(0, dot);
    ext = m_path.substr(dot);
  }
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "_%04u%02u%02u_%02u%02u%02u", unsigned(t.tm_year + 1900),
           unsigned(t.tm_mon + 1), unsigned(t.tm_mday), unsigned(t.tm_hour), unsigned(t.tm_min),
           unsigned(t.tm_sec));
  m_current = stem + stamp + ext;
  m_file = fopen(m_current.c_str(), m_mode.c_str());
  return m_file != nullptr;
}

void CFileLog::WriteMsgToDevice(const char* line) {
  // Nothing is written, not even to standard error, until a file is open.
  if (!m_file) return;
  // Once the write position passes the limit a new file is opened; if that fails the line is
  // dropped and m_file stays null, so every later line is dropped too until open is called again.
  if (ftell(m_file) > 0x1DFFFFF && !MakeAuxiliaryFile()) return;
  fprintf(m_file, "%s\n", line);
  fflush(m_file);
  // Each line is also echoed to standard error after the file write and flush.
  fprintf(stderr, "%s\n", line);
}

// The server owns every service added to it and deletes each on destruction, so a service must not
// be added twice or deleted elsewhere.
CLogServer::~CLogServer() {
  for (CLogService* service : m_services) delete service;
}

void CLogServer::addService(CLogService* service) {
  if (service) m_services.push_back(service);
}

// Forwards the finished line to each service in the order they were added.
void CLogServer::WriteMsgToDevice(const char* line) {
  for (CLogService* service : m_services) service->WriteMsgToDevice(line);
}
