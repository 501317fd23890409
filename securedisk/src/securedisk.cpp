// Public entry points of the secure-disk library.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "handle.h"
#include "skfcrypto/util.h"
#include "vaultdisk.h"
#include "vaultdisk_sm3.h"

#define VAULTDISK_API extern "C" __attribute__((visibility("default")))

namespace vaultdisk {
namespace {

constexpr std::uint32_t kStatusOpen = 0x800000;    // secure area open to transfers
constexpr std::uint32_t kStatusPinOk = 0x400000;   // last PIN operation succeeded
constexpr std::uint32_t kMutexFailed = static_cast<std::uint32_t>(-2);

// ---- per-handle mutex --------------------------------------------------

pthread_mutex_t* Create_Mutex() {
  auto* m = new (std::nothrow) pthread_mutex_t;
  if (m == nullptr) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

void Destroy_Mutex(pthread_mutex_t* m) {
  if (m == nullptr) return;
  pthread_mutex_destroy(m);
  delete m;
}

std::uint32_t Lock_Mutex(pthread_mutex_t* m) {
  return pthread_mutex_lock(m) == 0 ? 0 : kMutexFailed;
}

std::uint32_t Unlock_Mutex(pthread_mutex_t* m) {
  return pthread_mutex_unlock(m) == 0 ? 0 : kMutexFailed;
}

class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) : m_(m), rc_(Lock_Mutex(m)) {}
  ~Locked() {
    if (rc_ == 0) Unlock_Mutex(m_);
  }
  std::uint32_t result() const { return rc_; }

 private:
  pthread_mutex_t* m_;
  std::uint32_t rc_;
};

// ---- handles -----------------------------------------------------------

Handle* checked(void* p) {
  auto* h = static_cast<Handle*>(p);
  if (h == nullptr || h->magic != kHandleMagic) return nullptr;
  return h;
}

void release(Handle* h) {
  if (h->fd >= 0) close(h->fd);
  Destroy_Mutex(h->mutex);
  explicit_bzero(h, sizeof *h);  // also drops the magic: a stale pointer is refused
  std::free(h);
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// ---- PIN digests -------------------------------------------------------

// The mask is made once per handle from device random bytes; the device
// derives the same mask from what it handed out. Caller holds the mutex, so
// two first PIN calls on one handle cannot each make (and send) a different
// mask.
std::uint32_t make_mask(Handle* h) {
  if (h->mask_length != 0) return 0;
  // The length of the random request varies from 1 to 31 bytes. It comes
  // from the kernel rather than srand/rand, which would reseed the host
  // application's own generator behind its back.
  std::uint8_t pick = 30;
  (void)skfcrypto::random_bytes(&pick, 1);
  std::uint32_t length = std::uint32_t{pick} % 31 + 1;
  std::uint8_t random[32];
  std::uint32_t rc = UK_GetRandom(h->fd, random, length);
  if (rc != 0) return rc;
  SM3(random, length, h->mask);
  explicit_bzero(random, sizeof random);
  h->mask_length = length;
  return 0;
}

// Masked SM3 digest of a NUL-terminated text.
struct Digest {
  std::uint8_t bytes[kDigestSize];
  ~Digest() { explicit_bzero(bytes, sizeof bytes); }
};

void GetPIN(const Handle* h, const char* text, Digest& out) {
  SM3(text, std::strlen(text), out.bytes);
  for (std::size_t i = 0; i < kDigestSize; ++i) out.bytes[i] ^= h->mask[i];
}

// Runs one PIN-carrying command and judges it by the status that follows.
// The handle's mutex is held throughout so the status read belongs to this
// command and not to another thread's.
template <typename Send>
std::uint32_t pin_command(Handle* h, Send&& send_command, int* retries, int retries_byte,
                          std::uint32_t refused) {
  Locked lock(h->mutex);
  if (lock.result() != 0) return lock.result();
  std::uint32_t rc = make_mask(h);
  if (rc != 0) return rc;
  // A command the device did not take must not be judged by the status of
  // an earlier one.
  rc = send_command();
  if (rc != 0) return rc;
  std::uint32_t status = 0;
  rc = UK_GetStatus(h->fd, &status);
  if (rc != 0) return rc;
  if (status & kStatusPinOk) return 0;
  if (retries != nullptr) *retries = static_cast<int>((status >> (8 * (2 - retries_byte))) & 0xFF);
  return refused;
}

std::uint32_t transfer_checks(Handle* h, const void* buffer, unsigned int first, int count) {
  if (h == nullptr) return VAULTDISK_EHANDLE;
  if (buffer == nullptr) return VAULTDISK_ENULL;
  if (count == 0) return 0;
  if (count < 0 || count > VAULTDISK_MAX_SECTORS ||
      std::uint64_t{first} + static_cast<std::uint64_t>(count) > h->secure_capacity)
    return VAULTDISK_ERANGE;
  return 0;
}

// Select the secure unit, move the sectors, deselect; under the handle's
// mutex so no other transfer's selection comes between.
template <typename Move>
std::uint32_t secure_transfer(Handle* h, Move&& move) {
  Locked lock(h->mutex);
  if (lock.result() != 0) return lock.result();
  if ((h->lun & kLunConfirmed) == 0) {
    std::uint32_t status = 0;
    std::uint32_t rc = UK_GetStatus(h->fd, &status);
    if (rc != 0) return rc;
    if ((status & kStatusOpen) == 0) return VAULTDISK_ELOCKED;
    h->lun |= kLunConfirmed;
  }
  std::uint32_t rc = UK_SetLun(h->fd, static_cast<std::uint8_t>(h->lun & 7));
  if (rc != 0) return rc;
  rc = move();
  UK_SetLun(h->fd, 0xFF);
  return rc;
}

}  // namespace
}  // namespace vaultdisk

using namespace vaultdisk;

VAULTDISK_API unsigned int SK_Open(const char* path, void** out) {
  if (path == nullptr) return VAULTDISK_ENULL;
  auto* h = static_cast<Handle*>(std::calloc(1, sizeof(Handle)));
  if (h == nullptr) return ENOMEM;
  h->magic = kHandleMagic;
  h->fd = -1;
  h->mutex = Create_Mutex();
  if (h->mutex == nullptr) {
    release(h);
    return ENOMEM;
  }
  h->fd = open(path, O_RDWR | O_CLOEXEC);
  if (h->fd < 0) {
    int err = errno;
    release(h);
    return static_cast<unsigned>(err);
  }
  std::uint8_t table[32];
  std::uint32_t rc;
  {
    Locked lock(h->mutex);
    rc = lock.result();
    if (rc == 0 && UK_GetCapacity(h->fd, table) != 0) rc = VAULTDISK_EOPEN_CAPACITY;
  }
  if (rc != 0) {
    release(h);
    return rc;
  }
  if (out == nullptr) {
    release(h);
    return 0;
  }
  unsigned units = table[0];
  if (units > 3) {
    release(h);
    return VAULTDISK_EUNITS;
  }
  for (unsigned i = 0; i < units; ++i) {
    std::uint32_t size = be32(&table[4 + 8 * i]);
    if (table[1 + i] == 1) {
      h->secure_capacity = size;
      h->lun = i;
    } else if (table[1 + i] == 2) {
      h->other_capacity = size;
    }
  }
  *out = h;
  return 0;
}

VAULTDISK_API unsigned int SK_Close(void* handle) {
  Handle* h = checked(handle);
  if (h == nullptr) return VAULTDISK_EHANDLE;
  release(h);
  return 0;
}

VAULTDISK_API unsigned int SK_GetDevice(int kind, char* name) {
  if (name == nullptr) return VAULTDISK_ENULL;
  const char* prefix = kind == VAULTDISK_KIND_SD ? "sd" : kind == VAULTDISK_KIND_SG ? "sg" : nullptr;
  if (prefix == nullptr) return VAULTDISK_ENODEVICE;
  DIR* dir = opendir("/dev");
  if (dir == nullptr) return static_cast<unsigned>(errno);
  unsigned int rc = VAULTDISK_ENODEVICE;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, prefix, 2) != 0) continue;
    // The caller's buffer holds VAULTDISK_NAME_MAX bytes; a longer path is
    // not a disk we could hand back.
    int n = std::snprintf(name, VAULTDISK_NAME_MAX, "/dev/%s", e->d_name);
    if (n < 0 || n >= VAULTDISK_NAME_MAX) {
      name[0] = '\0';
      continue;
    }
    if (SK_Open(name, nullptr) == 0) {
      rc = 0;
      break;
    }
    name[0] = '\0';
  }
  closedir(dir);
  return rc;
}

VAULTDISK_API unsigned int SK_GetCapacity(void* handle, unsigned int* sectors) {
  Handle* h = checked(handle);
  if (h == nullptr) return VAULTDISK_EHANDLE;
  if (sectors == nullptr) return VAULTDISK_ENULL;
  *sectors = h->secure_capacity;
  return 0;
}

VAULTDISK_API unsigned int SK_Read(void* handle, unsigned int first, unsigned char* buffer,
                                   int count) {
  Handle* h = checked(handle);
  std::uint32_t rc = transfer_checks(h, buffer, first, count);
  if (rc != 0 || count == 0) return rc;
  return secure_transfer(h, [&] { return UK_Read(h->fd, first, buffer, count); });
}

VAULTDISK_API unsigned int SK_Write(void* handle, unsigned int first, const unsigned char* buffer,
                                    int count) {
  Handle* h = checked(handle);
  std::uint32_t rc = transfer_checks(h, buffer, first, count);
  if (rc != 0 || count == 0) return rc;
  return secure_transfer(h, [&] { return UK_Write(h->fd, first, buffer, count); });
}

VAULTDISK_API unsigned int SK_Login(void* handle, const char* pin, int* retries) {
  Handle* h = checked(handle);
  if (h == nullptr) return VAULTDISK_EHANDLE;
  if (pin == nullptr) return VAULTDISK_ENULL;
  return pin_command(
      h,
      [&] {
        // A login attempt changes the device's login state whatever its
        // outcome (a refused PIN closes the area): confirm it afresh at the
        // next transfer.
        h->lun &= ~kLunConfirmed;
        Digest d;
        GetPIN(h, pin, d);
        return UK_Login(h->fd, d.bytes);
      },
      retries, 1, VAULTDISK_EPIN);
}

VAULTDISK_API unsigned int SK_Logout(void* handle) {
  Handle* h = checked(handle);
  if (h == nullptr) return VAULTDISK_EHANDLE;
  Locked lock(h->mutex);
  if (lock.result() != 0) return lock.result();
  // Forget the confirmed login whatever the device says, so the next
  // transfer asks the device again.
  h->lun &= ~kLunConfirmed;
  return UK_Logout(h->fd);
}

VAULTDISK_API unsigned int SK_ChangePIN(void* handle, const char* old_pin, const char* new_pin,
                                        int* retries) {
  Handle* h = checked(handle);
  if (h == nullptr) return VAULTDISK_EHANDLE;
  if (old_pin == nullptr || new_pin == nullptr) return VAULTDISK_ENULL;
  return pin_command(
      h,
      [&] {
        Digest o, n;
        GetPIN(h, old_pin, o);
        GetPIN(h, new_pin, n);
        return UK_ChangePIN(h->fd, o.bytes, n.bytes);
      },
      retries, 1, VAULTDISK_EPIN);
}

VAULTDISK_API unsigned int SK_SetQuestion(void* handle, const char* pin, const char* question,
                                          const char* answer, int* retries) {
  Handle* h = checked(handle);
  if (h == nullptr) return VAULTDISK_EHANDLE;
  if (pin == nullptr || question == nullptr || answer == nullptr) return VAULTDISK_ENULL;
  std::size_t length = std::strlen(question);
  if (length >= VAULTDISK_QUESTION_MAX) return VAULTDISK_EQUESTION;
  return pin_command(
      h,
      [&] {
        Digest p, a;
        GetPIN(h, pin, p);
        GetPIN(h, answer, a);
        return UK_SetQuestion(h->fd, p.bytes, a.bytes, question,
                              static_cast<std::uint32_t>(length + 1));
      },
      retries, 1, VAULTDISK_EPIN);
}

VAULTDISK_API unsigned int SK_GetQuestion(void* handle, char* question) {
  Handle* h = checked(handle);
  if (h == nullptr) return VAULTDISK_EHANDLE;
  if (question == nullptr) return VAULTDISK_ENULL;
  std::uint8_t answer[kCommandData];
  std::uint32_t rc = UK_GetQuestion(h->fd, answer);
  if (rc != 0) return rc;
  // Never more than the question field holds, whatever the device sends.
  const char* text = reinterpret_cast<const char*>(answer + 4);
  std::size_t length = strnlen(text, VAULTDISK_QUESTION_MAX - 1);
  std::memcpy(question, text, length);
  question[length] = '\0';
  return 0;
}

VAULTDISK_API unsigned int SK_UnlockPIN(void* handle, const char* first, const char* second,
                                        int* retries) {
  Handle* h = checked(handle);
  if (h == nullptr) return VAULTDISK_EHANDLE;
  if (first == nullptr || second == nullptr) return VAULTDISK_ENULL;
  return pin_command(
      h,
      [&] {
        Digest a, b;
        GetPIN(h, first, a);
        GetPIN(h, second, b);
        return UK_UnlockPin(h->fd, a.bytes, b.bytes);
      },
      retries, 2, VAULTDISK_EUNLOCK);
}
