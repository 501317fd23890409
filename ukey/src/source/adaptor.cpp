#include "adaptor.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "harbor_log.h"
#include "harbor_settings.h"
#include "vaultdisk.h"

namespace {

void* g_hDevHandle = nullptr;
// Whether this library logged the handle in (rather than finding the area
// already open); only then does closing log out.
bool g_own_login = false;
// Tries that must remain after the first PIN is refused for the second to
// be tried: its refusal then still leaves two.
constexpr int kSecondPinMinimum = 3;

constexpr int kDeviceKind = 2;        // block-device nodes /dev/sd*
constexpr unsigned kGuardBytes = 32;  // leading bytes of sector 0 that must be zero

}  // namespace

int hal_device_init(void) { return 0; }

int hal_device_deinit(void) { return 0; }

namespace {

// Logs in with the configured PINs. The second PIN is tried only while a
// refusal of it would still leave the key two tries: wrong PINs in the
// settings file must not lock the key for good.
int login(const HarborSettings& settings, int* left) {
  int& retry = *left;
  retry = -1;
  unsigned int rc = SK_Login(g_hDevHandle, settings.securedisk_pin1, &retry);
  if (rc == 0) return 0;
  // The lines name the attempt and the tries left; never the PIN.
  HLOG_W("SK_Login first fail:%d,attempt:1,retry times:%d", static_cast<int>(rc), retry);
  if (rc != VAULTDISK_EPIN) return static_cast<int>(rc);  // not a PIN verdict
  if (retry < kSecondPinMinimum) {
    HLOG_E("SK_Login: %d tries left, the second PIN is not tried; check %s", retry, HARBOR_SETTINGS_FILE);
    return static_cast<int>(rc);
  }
  retry = -1;
  rc = SK_Login(g_hDevHandle, settings.securedisk_pin2, &retry);
  if (rc != 0) {
    HLOG_E("SK_Login second fail:%d,attempt:2,retry times:%d", static_cast<int>(rc), retry);
    return static_cast<int>(rc);
  }
  return 0;
}

// Whether the secure area already answers transfers (another program is
// logged in to the key): a one-sector read tells without spending a try.
bool area_already_open() {
  alignas(16) unsigned char sector[512];
  bool open = SK_Read(g_hDevHandle, 0, sector, 1) == 0;
  explicit_bzero(sector, sizeof sector);
  return open;
}

int open_handle(const char* szDevName) {
  if (szDevName == nullptr) return static_cast<int>(VAULTDISK_ENULL);
  // A second open replaces the handle; the old one is logged out and
  // closed instead of being leaked.
  if (g_hDevHandle != nullptr) hal_device_close();
  void* handle = nullptr;
  unsigned int rc = SK_Open(szDevName, &handle);
  if (rc != 0) {
    HLOG_E("SK_Open failed:%d,devname:%s", static_cast<int>(rc), szDevName);
    return static_cast<int>(rc);
  }
  g_hDevHandle = handle;
  return 0;
}

// Identity of the settings file (absent, or its inode and last change), to
// tell whether the PINs it names can have changed. Holds nothing of them.
struct SettingsFile {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  long long mtime_ns = 0;
  off_t size = 0;
  bool operator==(const SettingsFile&) const = default;
};

SettingsFile settings_file_now() {
  SettingsFile f;
  struct stat st;
  if (stat(HARBOR_SETTINGS_FILE, &st) != 0) return f;
  f.present = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000ll + st.st_mtim.tv_nsec;
  f.size = st.st_size;
  return f;
}

// The last refusal of the configured secure-disk PINs in this process.
struct Refused {
  bool known = false;
  std::string path;
  SettingsFile conf;
  int left = -1;
};
Refused g_refused;

}  // namespace

int hal_device_open(const char* szDevName) {
  int rc = open_handle(szDevName);
  if (rc != 0) return rc;
  HarborSettings settings;
  harbor_load_settings(&settings);
  int left = -1;
  rc = login(settings, &left);
  harbor_wipe_settings(&settings);
  if (rc == 0) g_own_login = true;
  return rc;
}

int harbor_session_open(const char* szDevName, const HarborSettings* settings) {
  int rc = open_handle(szDevName);
  if (rc != 0) return rc;
  if (area_already_open()) {
    // Logging in again could only disturb the other program's session (a
    // refused PIN closes the area for everybody); logging out later would
    // end it.
    HLOG_I("secure area already open, joining it");
    g_own_login = false;
    return 0;
  }
  SettingsFile conf = settings_file_now();
  if (g_refused.known && g_refused.path == szDevName && g_refused.conf == conf &&
      g_refused.left < kSecondPinMinimum) {
    // The same PINs were refused with this few tries left and the settings
    // file has not changed since: trying them again could only lock the key.
    HLOG_E("SK_Login: %d tries left and %s unchanged since its PINs were refused: no PIN tried",
           g_refused.left, HARBOR_SETTINGS_FILE);
    return static_cast<int>(VAULTDISK_EPIN);
  }
  int left = -1;
  rc = login(*settings, &left);
  if (rc == 0) {
    g_own_login = true;
    g_refused = Refused{};
  } else if (rc == static_cast<int>(VAULTDISK_EPIN) && left >= 0) {
    g_refused = Refused{true, szDevName, conf, left};
  }
  return rc;
}

int hal_device_close(void) {
  // A handle that never opened (the open itself failed) has nothing to close.
  if (g_hDevHandle == nullptr) return 0;
  // Only a login of our own is undone: logging out a session joined from
  // another program would end that program's session too.
  unsigned int logout = g_own_login ? SK_Logout(g_hDevHandle) : 0;
  g_own_login = false;
  if (logout != 0) HLOG_E("SK_Logout err:%d", static_cast<int>(logout));
  // The handle is closed even when the logout failed: nobody could close it
  // later, and its descriptor and mutex would leak.
  unsigned int rc = SK_Close(g_hDevHandle);
  g_hDevHandle = nullptr;
  if (logout != 0) return static_cast<int>(logout);
  if (rc != 0) {
    HLOG_E("SK_Close err");
    return static_cast<int>(rc);
  }
  HLOG_V("close device success");
  return 0;
}

int hal_get_device(char* szDevName) {
  if (szDevName == nullptr) {
    HLOG_E("hal_get_device  invald  device name");
    return -1;
  }
  char name[VAULTDISK_NAME_MAX];
  std::memset(name, 0, sizeof name);
  unsigned int rc = SK_GetDevice(kDeviceKind, name);
  if (rc != 0) {
    HLOG_E("SK_GetDevice failed:%d", static_cast<int>(rc));
    return static_cast<int>(rc);
  }
  name[sizeof name - 1] = '\0';
  size_t len = std::strlen(name);
  HLOG_D("SK_GetDevice :name:%s,len:%d", name, static_cast<int>(len));
  std::memcpy(szDevName, name, len + 1);
  return 0;
}

unsigned int hal_get_capacity(void) {
  unsigned int count = 0;
  unsigned int rc = SK_GetCapacity(g_hDevHandle, &count);
  if (rc != 0) {
    HLOG_E("hal_get_capacity failed:%d", static_cast<int>(rc));
    return 0;
  }
  HLOG_E("hal_get_capacity success,count :%u ", count);
  return count;
}

namespace {

// Moves Count sectors in pieces the secure disk takes (at most 128 sectors
// per command). A range beyond the secure area is refused before the first
// piece, so a write never stops half-way for that reason.
template <typename Piece>
unsigned int in_pieces(unsigned int uLba, unsigned int Count, Piece&& piece) {
  unsigned int capacity = 0;
  unsigned int rc = SK_GetCapacity(g_hDevHandle, &capacity);
  if (rc != 0) return rc;
  if (std::uint64_t{uLba} + Count > capacity) return VAULTDISK_ERANGE;
  for (unsigned int done = 0; done < Count;) {
    unsigned int n = std::min<unsigned int>(Count - done, VAULTDISK_MAX_SECTORS);
    rc = piece(uLba + done, std::size_t{done} * VAULTDISK_SECTOR_SIZE, static_cast<int>(n));
    if (rc != 0) return rc;
    done += n;
  }
  return 0;
}

}  // namespace

int adaptor_device_read(unsigned char* buffer, unsigned int uLba, unsigned int Count) {
  unsigned int rc = buffer == nullptr ? VAULTDISK_ENULL
                                      : in_pieces(uLba, Count, [&](unsigned first, std::size_t at, int n) {
                                          return SK_Read(g_hDevHandle, first, buffer + at, n);
                                        });
  if (rc != 0) HLOG_E("SK_Read err,res:%d: uLba:%u,count:%u", static_cast<int>(rc), uLba, Count);
  HLOG_V("adaptor_device_read uLba:%u,count:%u", uLba, Count);
  return static_cast<int>(rc);
}

int adaptor_device_write(const unsigned char* buffer, unsigned int uLba, unsigned int Count) {
  if (uLba == 0 && buffer != nullptr && Count > 0) {
    for (unsigned i = 0; i < kGuardBytes; i++) {
      if (buffer[i] != 0) {
        HLOG_E("adaptor_device_write:input buffer error,uLba:%u,count:%u", uLba, Count);
        return -1;
      }
    }
  }
  unsigned int rc = buffer == nullptr ? VAULTDISK_ENULL
                                      : in_pieces(uLba, Count, [&](unsigned first, std::size_t at, int n) {
                                          return SK_Write(g_hDevHandle, first, buffer + at, n);
                                        });
  if (rc != 0) HLOG_E("SK_Read SK_Write,res:%d: uLba:%u,count:%u", static_cast<int>(rc), uLba, Count);
  HLOG_V("adaptor_device_write uLba:%u,count:%u", uLba, Count);
  return static_cast<int>(rc);
}
