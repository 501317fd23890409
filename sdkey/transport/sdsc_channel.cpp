// The command-file channel: sector reads and writes with their markers, the
// process-wide list of connected cards, frame numbers and the System V
// semaphores that serialise the channel across processes.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdio>

#include "sdsc_internal.h"

namespace {

// Record of one connected card: its path, open descriptor, device semaphore id, command-sector
// address and SCIO type. Nodes form a singly linked list headed by g_pDevInfo, read and changed
// only under sdsc_dev_info_mutex.
struct SDSCDevNode {
  std::string path;
  int handle = -1;
  int semid = -1;
  // Set only by saveDevSemKey. SDSCBeginTransaction needs it to reopen a semaphore set that
  // another process removed.
  int semKey = 0;
  bool hasSemKey = false;
  // Set by SDSCReleaseSem when others were waiting at release. SDSCReleaseDevNode then leaves the
  // semaphore in place.
  int waitFlag = 0;
  // Only its low four bits are handed out by SDSCGetSCIOType.
  uint64_t scioType = 0;
  uint64_t cmdAddress = 0;
  SDSCDevNode* next = nullptr;
};

bool g_bInitGlobalFlag = false;
uint32_t g_ulProcessID = 0;
int g_semid = -1;
// 1 when the last release of the global semaphore saw waiters. DestorySem then keeps the global
// set rather than remove it under them.
int g_bWaitSem = 0;
// Read through sliceUs, which raises values below 1000 to 1000.
uint32_t g_ulSliceValue = 2000;
// Advanced only by SDSCGetFrameNum, under the list mutex.
uint16_t g_ulFrameNum = 0;
SDSCDevNode* g_pDevInfo = nullptr;
std::string g_pszAllDevs;  // multi-string without its closing NUL
pthread_mutex_t sdsc_dev_info_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_initMutex = PTHREAD_MUTEX_INITIALIZER;

// Scoped lock on the device list; every list walk below runs inside one.
struct ListLock {
  ListLock() { pthread_mutex_lock(&sdsc_dev_info_mutex); }
  ~ListLock() { pthread_mutex_unlock(&sdsc_dev_info_mutex); }
};

// Caller must hold ListLock. Returns the first node with the handle, which is the most recently
// saved one, since saves push at the head.
SDSCDevNode* findNode(int handle) {
  for (SDSCDevNode* n = g_pDevInfo; n; n = n->next)
    if (n->handle == handle) return n;
  return nullptr;
}

// Totals kept for ioCounters: call counts rise on every attempt, sector counts only on full
// transfers.
std::atomic<uint64_t> g_sectorReads{0}, g_sectorWrites{0}, g_readCalls{0}, g_writeCalls{0};

// Linux leaves the union semun for semctl to the caller, so it is declared here.
union semun_arg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// SEM_UNDO has the kernel reverse the operation if the process exits while holding the semaphore.
// A wait interrupted by a signal is restarted.
int semOp(int id, short delta) {
  struct sembuf op;
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  while (semop(id, &op, 1) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

}  // namespace

namespace kestrel {

uint32_t processId() {
  if (!g_bInitGlobalFlag) SDSCInitGlobal();
  // A child forked after initialisation must not speak with its parent's
  // identity: answers are routed by it.
  uint32_t pid = uint32_t(getpid());
  if (pid != g_ulProcessID) g_ulProcessID = pid;
  return pid;
}

// For example, 2000 stays 2000 and 500 becomes 1000.
uint32_t sliceUs() { return g_ulSliceValue < 1000 ? 1000 : g_ulSliceValue; }

namespace {

// Whether this thread holds the machine-wide semaphore (it is not
// recursive, so at most once).
thread_local bool t_holdsGlobal = false;

void acquireGlobal() {
  if (!g_bInitGlobalFlag) SDSCInitGlobal();
  // Only a removed or invalid set (EIDRM, EINVAL) leads to reopening it under KEY_COS_SEM.
  if (SDSCWaitSem(g_semid) != SDSC_OK && (errno == EIDRM || errno == EINVAL)) {
    // Another process removed the set while we were not holding it: open
    // (or create) it again rather than run unlocked.
    pthread_mutex_lock(&g_initMutex);
    InitSem(KEY_COS_SEM, &g_semid);
    pthread_mutex_unlock(&g_initMutex);
    SDSCWaitSem(g_semid);
  }
}

// After a signal, nanosleep stores the time left in ts, so the loop sleeps just the remainder.
void napUs(unsigned us) {
  struct timespec ts;
  ts.tv_sec = us / 1000000;
  ts.tv_nsec = long(us % 1000000) * 1000;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Waiting on one card never blocks the others: a thread that holds the
// machine-wide semaphore gives it up while it sleeps between polls and
// retries. The card itself stays held through its device semaphore by every
// caller that needs a whole exchange to itself.
void sleepUs(unsigned us) {
  // A thread not holding the global semaphore just sleeps.
  if (!t_holdsGlobal) {
    napUs(us);
    return;
  }
  SDSCReleaseSem(g_semid);
  napUs(us);
  acquireGlobal();
}

// Pauses for 1 ms only when semctl reports at least one process waiting, giving that waiter a
// turn.
void yieldGlobal() {
  if (!t_holdsGlobal || g_semid < 0) return;
  semun_arg arg;
  arg.val = 0;
  if (semctl(g_semid, 0, GETNCNT, arg) > 0) sleepUs(1000);
}

// Looks up the key from IN_SDSCGetSemSeed; if that fails, nothing is held. An existing set is only
// opened. With `create`, a missing set is made exclusively and set to 1.
CardHold::CardHold(const std::string& deviceNode, bool create) {
  int key = 0;
  if (IN_SDSCGetSemSeed(deviceNode.c_str(), &key) != SDSC_OK) return;
  m_semid = semget(key_t(key), 1, 0);  // no set: no process has the card
  if (m_semid < 0 && create) {
    // Made here: removed again unless the card's record keeps it.
    m_semid = semget(key_t(key), 1, IPC_CREAT | IPC_EXCL | 0666);
    if (m_semid >= 0) {
      semun_arg arg;
      arg.val = 1;
      if (semctl(m_semid, 0, SETVAL, arg) == 0)
        m_created = true;
      else
        m_semid = -1;
    } else {
      // The exclusive create failed, so another process may have created the set in between;
      // InitSem opens it without resetting its value.
      InitSem(key, &m_semid);  // another process made it just now
    }
  }
  // A set that could not be opened or waited on leaves m_held false, and the destructor then
  // releases nothing.
  m_held = m_semid >= 0 && SDSCWaitSem(m_semid) == SDSC_OK;
}
// Releases first, then removes the set only if this hold created it and m_keep was not set.
CardHold::~CardHold() {
  if (m_held) SDSCReleaseSem(m_semid);
  if (m_created && !m_keep) {
    semun_arg arg;
    arg.val = 0;
    semctl(m_semid, 0, IPC_RMID, arg);
  }
}

GlobalSemHold::GlobalSemHold() {
  acquireGlobal();
  // The flag is set only after the wait succeeds, and cleared before release. That way sleepUs
  // never gives up a semaphore this thread does not hold.
  t_holdsGlobal = true;
}
GlobalSemHold::~GlobalSemHold() {
  t_holdsGlobal = false;
  SDSCReleaseSem(g_semid);
}

// Layout: flag at byte 0, code at 3, payload length big-endian at 4..5, frame number big-endian at
// 6..7, process id in host order at 8..11 and subcommand at 12.
RequestHeader makeHeader(uint8_t flag, uint8_t code, uint16_t payloadLen, uint16_t frame, uint8_t subcommand) {
  RequestHeader h;
  h.bytes[0] = flag;
  h.bytes[3] = code;
  putBe16(h.bytes + 4, payloadLen);
  putBe16(h.bytes + 6, frame);
  putHostU32(h.bytes + 8, processId());
  h.bytes[12] = subcommand;
  return h;
}

// Returns a copy made under the lock; an unknown handle gives an empty string.
std::string findDevicePath(int handle) {
  ListLock lock;
  SDSCDevNode* n = findNode(handle);
  return n ? n->path : std::string();
}

// An unknown handle is ignored, with no error reported.
void saveDevSemKey(int handle, int key) {
  ListLock lock;
  if (SDSCDevNode* n = findNode(handle)) {
    n->semKey = key;
    n->hasSemKey = true;
  }
}

// Each counter is loaded on its own, so the four values need not come from the same instant.
IoCounters ioCounters() {
  IoCounters c;
  c.sectorReads = g_sectorReads;
  c.sectorWrites = g_sectorWrites;
  c.readCalls = g_readCalls;
  c.writeCalls = g_writeCalls;
  return c;
}

}  // namespace kestrel

using namespace kestrel;

namespace {

// The write call is counted even when it fails; sectors are counted only when all of `size` was
// written.
int writeSectors(int handle, uint64_t offset, const uint8_t* image, size_t size) {
  if (lseek(handle, off_t(offset), SEEK_SET) == off_t(-1)) return SDSC_ERR_IO;
  ssize_t n = write(handle, image, size);
  g_writeCalls++;
  if (n != ssize_t(size)) return SDSC_ERR_IO;
  g_sectorWrites += size / kSector;
  return SDSC_OK;
}

}  // namespace

extern "C" {

// Pads to whole sectors. A length of exactly 512 is written as it stands. Any other length gets
// the request marker first, then the data, then the marker at the start of every following sector.
// For example, 600 bytes take 2 sectors, 1024 bytes written.
int SDSCWriteCommand(int handle, uint64_t offset, const uint8_t* data, uint32_t length) {
  if (handle < 0 || !data || length == 0) return SDSC_ERR_PARAM;
  size_t sectors = (length + kSector - 1) / kSector;
  AlignedBuffer buf(sectors * kSector);
  if (!buf) return SDSC_ERR_MEMORY;
  if (length == kSector) {
    // A whole sector handed over as it stands (putting back a saved sector).
    std::memcpy(buf.data(), data, kSector);
  } else {
    size_t room = sectors * kSector - kMarkerLen;
    std::memcpy(buf.data(), kRequestMarker, kMarkerLen);
    std::memcpy(buf.data() + kMarkerLen, data, length < room ? length : room);
    for (size_t s = 1; s < sectors; ++s) std::memcpy(buf.data() + s * kSector, kRequestMarker, kMarkerLen);
  }
  return writeSectors(handle, offset, buf.data(), buf.size());
}

// Writes the caller's bytes rounded up to whole sectors, with no markers added.
int SDSCWriteCommand_WXT(int handle, uint64_t offset, const uint8_t* data, uint32_t length) {
  if (handle < 0 || !data || length == 0) return SDSC_ERR_PARAM;
  size_t sectors = (length + kSector - 1) / kSector;
  AlignedBuffer buf(sectors * kSector);
  if (!buf) return SDSC_ERR_MEMORY;
  std::memcpy(buf.data(), data, length);
  return writeSectors(handle, offset, buf.data(), buf.size());
}

// Reads whole sectors but copies back only *length bytes. The marker check looks at the first
// sector only, and the buffer is filled even when it returns SDSC_ERR_NO_MARKER.
int SDSCReadCommand(int handle, uint64_t offset, int check, uint8_t* buffer, uint32_t* length) {
  if (handle < 0 || !buffer || !length || *length == 0) return SDSC_ERR_PARAM;
  size_t sectors = (*length + kSector - 1) / kSector;
  AlignedBuffer buf(sectors * kSector);
  if (!buf) return SDSC_ERR_MEMORY;
  if (lseek(handle, off_t(offset), SEEK_SET) == off_t(-1)) return SDSC_ERR_IO;
  ssize_t n = read(handle, buf.data(), buf.size());
  g_readCalls++;
  if (n != ssize_t(buf.size())) return SDSC_ERR_IO;
  g_sectorReads += sectors;
  std::memcpy(buffer, buf.data(), *length);
  if (check && !hasMarker(buf.data(), kResponseMarker)) return SDSC_ERR_NO_MARKER;
  return SDSC_OK;
}

int SDSCWinCreateFile(const char* path, int* handle) {
  if (!path || !handle) return SDSC_ERR_PARAM;
  // O_DIRECT requires aligned transfer buffers, which is why every read and write here goes
  // through an AlignedBuffer.
  int fd = open(path, O_RDWR | O_SYNC | O_DIRECT | O_CLOEXEC);
  if (fd < 0) {
    *handle = -1;
    return SDSC_ERR_IO;
  }
  *handle = fd;
  return SDSC_OK;
}

// Safe to call repeatedly: the mutex and flag make only the first call record the pid and open the
// global set.
int SDSCInitGlobal(void) {
  pthread_mutex_lock(&g_initMutex);
  if (!g_bInitGlobalFlag) {
    g_ulProcessID = uint32_t(getpid());
    InitSem(KEY_COS_SEM, &g_semid);
    g_bInitGlobalFlag = true;
  }
  pthread_mutex_unlock(&g_initMutex);
  return SDSC_OK;
}

// Clears the flag so the next processId or acquireGlobal initialises again. DestorySem may keep
// the set if a waiter was seen at the last release.
int SDSCDestroyGlobal(void) {
  pthread_mutex_lock(&g_initMutex);
  if (g_semid >= 0) DestorySem(g_semid);
  g_semid = -1;
  g_bInitGlobalFlag = false;
  pthread_mutex_unlock(&g_initMutex);
  return SDSC_OK;
}

int SDSCInitParams(void) { return SDSC_OK; }
int SDSCDestroyParams(void) { return SDSC_OK; }

// Pushes the node at the head of the list; the node takes no ownership of the semaphore beyond
// what SDSCReleaseDevNode later does with it.
int SDSCSaveDevInfo(const char* path, int handle, int semid, uint64_t cmdAddress) {
  if (!path || handle < 0 || cmdAddress == kBadAddress) return SDSC_ERR_PARAM;
  auto* node = new (std::nothrow) SDSCDevNode;
  if (!node) return SDSC_ERR_MEMORY;
  node->path = path;
  node->handle = handle;
  node->semid = semid;
  node->cmdAddress = cmdAddress;
  ListLock lock;
  node->next = g_pDevInfo;
  g_pDevInfo = node;
  return SDSC_OK;
}

// Either output may be null; a null one is simply not filled.
int SDSCGetDevInfo(int handle, uint64_t* scioType, uint64_t* cmdAddress) {
  ListLock lock;
  SDSCDevNode* n = findNode(handle);
  if (!n) return SDSC_ERR_PARAM;
  if (scioType) *scioType = n->scioType;
  if (cmdAddress) *cmdAddress = n->cmdAddress;
  return SDSC_OK;
}

int SDSCGetDevSCIOType(int handle, uint64_t* scioType) {
  if (!scioType) return SDSC_ERR_PARAM;
  return SDSCGetDevInfo(handle, scioType, nullptr);
}

int SDSCSaveDevSCIOType(int handle, uint64_t scioType) {
  ListLock lock;
  SDSCDevNode* n = findNode(handle);
  if (!n) return SDSC_ERR_PARAM;
  n->scioType = scioType;
  return SDSC_OK;
}

int SDSCGetDevSem(int handle, int* semid) {
  if (!semid) return SDSC_ERR_PARAM;
  ListLock lock;
  SDSCDevNode* n = findNode(handle);
  if (!n) return SDSC_ERR_PARAM;
  *semid = n->semid;
  return SDSC_OK;
}

// Matches by semaphore id and sets only the first node found.
int SDSCSaveDevWaitFlag(int semid, int flag) {
  ListLock lock;
  for (SDSCDevNode* n = g_pDevInfo; n; n = n->next) {
    if (n->semid == semid) {
      n->waitFlag = flag;
      return SDSC_OK;
    }
  }
  return SDSC_ERR_PARAM;
}

// Unlinks under the lock but removes the semaphore and frees the node outside it. The semaphore is
// kept when waitFlag shows a waiter at the last release.
int SDSCReleaseDevNode(int handle) {
  SDSCDevNode* victim = nullptr;
  {
    ListLock lock;
    for (SDSCDevNode** link = &g_pDevInfo; *link; link = &(*link)->next) {
      if ((*link)->handle == handle) {
        victim = *link;
        *link = victim->next;
        break;
      }
    }
  }
  if (!victim) return SDSC_ERR_PARAM;
  if (victim->semid >= 0 && victim->waitFlag == 0) DestorySem(victim->semid);
  delete victim;
  return SDSC_OK;
}

// Detaches the whole list at once. Every node's semaphore is then passed to DestorySem regardless
// of waitFlag, and no descriptor is closed.
int SDSCDestroyDevList(void) {
  SDSCDevNode* list;
  {
    ListLock lock;
    list = g_pDevInfo;
    g_pDevInfo = nullptr;
    g_pszAllDevs.clear();
  }
  while (list) {
    SDSCDevNode* next = list->next;
    if (list->semid != -1) DestorySem(list->semid);
    delete list;
    list = next;
  }
  return SDSC_OK;
}

// Each entry is kept with its NUL, and the +2 reserves room for the closing NUL that
// SDSCGetAllDevs adds. Copying stops at the first entry that would not fit; later entries are
// dropped even if shorter.
int SDSCSaveAllDevs(const char* devs) {
  ListLock lock;
  g_pszAllDevs.clear();
  if (!devs) return SDSC_OK;
  // Copy the multi-string, keeping whole entries within 4096 bytes in all.
  const char* p = devs;
  while (*p) {
    size_t len = std::strlen(p);
    if (g_pszAllDevs.size() + len + 2 > kMaxListLen) break;
    g_pszAllDevs.append(p, len + 1);
    p += len + 1;
  }
  return SDSC_OK;
}

// A null buffer only reports the needed size, with SDSC_OK. A buffer that is too short reports it
// with SDSC_ERR_BUFFER. The size counts the final NUL that closes the multi-string.
int SDSCGetAllDevs(char* buffer, uint32_t* length) {
  if (!length) return SDSC_ERR_PARAM;
  ListLock lock;
  uint32_t need = uint32_t(g_pszAllDevs.size() + 1);
  if (!buffer || *length < need) {
    *length = need;
    return buffer ? SDSC_ERR_BUFFER : SDSC_OK;
  }
  std::memcpy(buffer, g_pszAllDevs.data(), g_pszAllDevs.size());
  buffer[g_pszAllDevs.size()] = '\0';
  *length = need;
  return SDSC_OK;
}

// The first call returns 1; after 65535 the counter wraps to 0.
uint16_t SDSCGetFrameNum(void) {
  ListLock lock;
  g_ulFrameNum = uint16_t(g_ulFrameNum + 1);
  return g_ulFrameNum;
}

int SDSCGetSCIOType(int handle, uint64_t* scioType) {
  if (!scioType) return SDSC_ERR_PARAM;
  uint64_t t = 0;
  int rc = SDSCGetDevInfo(handle, &t, nullptr);
  if (rc == SDSC_OK) *scioType = t & 0x0F;
  return rc;
}

int SDSCGetVersion(char* buffer, uint32_t* length) {
  if (!length) return SDSC_ERR_PARAM;
  char text[] = "3_3_10_0";
  for (char& c : text)
    if (c == '_') c = '.';
  // sizeof counts the terminating NUL, so the copy below includes it.
  uint32_t need = sizeof text;
  // Same size protocol as SDSCGetAllDevs.
  if (!buffer || *length < need) {
    *length = need;
    return buffer ? SDSC_ERR_BUFFER : SDSC_OK;
  }
  std::memcpy(buffer, text, need);
  *length = need;
  return SDSC_OK;
}

// A new set starts at 1. If it already exists (EEXIST), it is opened without touching its value.
// Any other failure yields -1 both in *semid and as the return.
int InitSem(int key, int* semid) {
  int id = semget(key_t(key), 1, IPC_CREAT | IPC_EXCL | 0666);
  if (id >= 0) {
    semun_arg arg;
    arg.val = 1;
    if (semctl(id, 0, SETVAL, arg) != 0) id = -1;
  } else if (errno == EEXIST) {
    id = semget(key_t(key), 1, IPC_CREAT | 0666);
  }
  if (semid) *semid = id;
  return id;
}

int DestorySem(int semid) {
  if (semid < 0) return SDSC_ERR_PARAM;
  // The global set is kept while a waiter was seen at the last release, so that waiter is not left
  // on a removed set.
  if (semid == g_semid && g_bWaitSem == 1) return SDSC_OK;
  semun_arg arg;
  arg.val = 0;
  semctl(semid, 0, IPC_RMID, arg);
  return SDSC_OK;
}

int SDSCWaitSem(int semid) {
  // A negative id is treated as no semaphore: the wait succeeds at once without locking anything.
  if (semid < 0) return SDSC_OK;
  return semOp(semid, -1) == 0 ? SDSC_OK : SDSC_ERR_GENERAL;
}

int SDSCReleaseSem(int semid) {
  if (semid < 0) return SDSC_OK;
  semun_arg arg;
  arg.val = 0;
  // Waiters are counted before the post, since afterward one of them may already have taken it.
  int waiting = semctl(semid, 0, GETNCNT, arg);
  int flag = waiting > 0 ? 1 : 0;
  if (semid == g_semid)
    g_bWaitSem = flag;
  else
    SDSCSaveDevWaitFlag(semid, flag);
  return semOp(semid, +1) == 0 ? SDSC_OK : SDSC_ERR_GENERAL;
}

// Waits on the card's semaphore. If another process removed it, a new or existing set is opened
// under the saved key, stored in the node, and waited on.
int SDSCBeginTransaction(int handle) {
  if (handle < 0) return SDSC_ERR_PARAM;
  int semid = -1;
  if (SDSCGetDevSem(handle, &semid) != SDSC_OK) return SDSC_ERR_PARAM;
  int rc = SDSCWaitSem(semid);
  if (rc != SDSC_OK && (errno == EIDRM || errno == EINVAL)) {
    // The card's semaphore was removed by another process that disconnected
    // the same card; open it again under its key instead of failing.
    int key = 0;
    bool known = false;
    {
      ListLock lock;
      if (SDSCDevNode* n = findNode(handle)) {
        key = n->semKey;
        known = n->hasSemKey;
      }
    }
    // Without a key saved by saveDevSemKey, the set cannot be found again, so the failure is
    // returned.
    if (!known) return rc;
    int fresh = InitSem(key, nullptr);
    {
      ListLock lock;
      if (SDSCDevNode* n = findNode(handle)) n->semid = fresh;
    }
    rc = SDSCWaitSem(fresh);
  }
  return rc;
}

int SDSCEndTransaction(int handle) {
  if (handle < 0) return SDSC_ERR_PARAM;
  int semid = -1;
  if (SDSCGetDevSem(handle, &semid) != SDSC_OK) return SDSC_ERR_PARAM;
  // Releases the card's semaphore; any waiter seen is recorded in the node's waitFlag.
  return SDSCReleaseSem(semid);
}

int SDSCDisconnectDev(int handle) {
  if (handle < 0) return SDSC_ERR_PARAM;
  int rc = SDSCReleaseDevNode(handle);
  // Only descriptors this list handed out are closed.
  if (rc == SDSC_OK) close(handle);
  return rc;
}

}  // extern "C"
