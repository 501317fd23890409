// Line-oriented logging for the SD-key library: a service with a numeric
// level, a file log that rotates at 30 MiB and echoes to standard error, a
// server that fans lines out, and the small mutex helpers they use.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum : uint16_t {
  L_NONE = 0,
  L_WARN = 1,
  L_ERROR = 2,
  L_TRACE = 4,
  L_INFO = 8,
  L_DEBUG = 16,
  L_ALL = 32,
};

constexpr size_t MAX_MSG_SIZE = 15360;
constexpr long MAX_LOGFILE_SIZE = 31457280;

class IMutex {
 public:
  virtual ~IMutex() = default;
  virtual int Lock() = 0;
  virtual int Unlock() = 0;
};

class CThreadMutex : public IMutex {
 public:
  CThreadMutex();
  ~CThreadMutex() override;
  CThreadMutex(const CThreadMutex&) = delete;
  CThreadMutex& operator=(const CThreadMutex&) = delete;
  int Lock() override;
  int Unlock() override;

 private:
  pthread_mutex_t m_mutex;
};

class CAutoLock {
 public:
  explicit CAutoLock(IMutex* lock_);
  ~CAutoLock();
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  IMutex* m_lock;
};

class CLogService {
 public:
  explicit CLogService(uint16_t level = L_ALL) : m_level(level) {}
  virtual ~CLogService() = default;
  CLogService(const CLogService&) = delete;
  CLogService& operator=(const CLogService&) = delete;

  // Writes one finished line (without its trailing newline).
  virtual void WriteMsgToDevice(const char* line) = 0;

  int setLogLevel_Ex(const char* levelName);
  bool isEnabledFor(uint16_t level) const { return m_level >= level; }
  uint16_t level() const { return m_level; }

  void log(uint16_t level, const char* format, va_list args);
  void log(uint16_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void hexdump(const char* label, const void* data, size_t length, uint16_t level);

 protected:
  CThreadMutex m_outputLock;
  volatile uint16_t m_level;
};

class CFileLog : public CLogService {
 public:
  explicit CFileLog(uint16_t level = L_ALL) : CLogService(level) {}
  CFileLog(const char* path, const char* mode, uint16_t level);
  ~CFileLog() override;

  void WriteMsgToDevice(const char* line) override;
  bool open(const char* path, const char* mode);
  bool MakeAuxiliaryFile();
  bool isOpen() const { return m_file != nullptr; }
  // Name of the file lines currently go to (differs from the path after a
  // rotation).
  const std::string& currentFile() const { return m_current; }

 private:
  void closeFile();

  std::string m_path;
  std::string m_mode;
  std::string m_current;
  FILE* m_file = nullptr;
};

class CLogServer : public CLogService {
 public:
  explicit CLogServer(uint16_t level = L_ALL) : CLogService(level) {}
  ~CLogServer() override;
  void addService(CLogService* service);
  void WriteMsgToDevice(const char* line) override;

 private:
  std::vector<CLogService*> m_services;
};

// The library's log, opened on "./CardReader.log" by the first device listing.
extern CFileLog m_runlog;
extern CFileLog mlog;
