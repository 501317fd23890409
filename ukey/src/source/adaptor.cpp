#include "adaptor.h"

#include <cstring>

#include "harbor_log.h"
#include "harbor_settings.h"
#include "vaultdisk.h"

namespace {

void* g_hDevHandle = nullptr;

constexpr int kDeviceKind = 2;        // block-device nodes /dev/sd*
constexpr unsigned kGuardBytes = 32;  // leading bytes of sector 0 that must be zero

}  // namespace

int hal_device_init(void) { return 0; }

int hal_device_deinit(void) { return 0; }

int hal_device_open(const char* szDevName) {
  if (szDevName == nullptr) return static_cast<int>(VAULTDISK_ENULL);
  // A second connect replaces the handle; the old one is logged out and
  // closed instead of being leaked.
  if (g_hDevHandle != nullptr) hal_device_close();
  void* handle = nullptr;
  unsigned int rc = SK_Open(szDevName, &handle);
  if (rc != 0) {
    HLOG_E("SK_Open failed:%d,devname:%s", static_cast<int>(rc), szDevName);
    return static_cast<int>(rc);
  }
  g_hDevHandle = handle;

  HarborSettings settings;
  harbor_load_settings(&settings);
  int retry = 0;
  rc = SK_Login(g_hDevHandle, settings.securedisk_pin1, &retry);
  if (rc != 0) {
    // The line names the attempt; the PIN itself never reaches the log.
    HLOG_W("SK_Login first fail:%d,attempt:1,retry times:%d", static_cast<int>(rc), retry);
    retry = 0;
    rc = SK_Login(g_hDevHandle, settings.securedisk_pin2, &retry);
    if (rc != 0) {
      HLOG_E("SK_Login second fail:%d,attempt:2,retry times:%d", static_cast<int>(rc), retry);
      harbor_wipe_settings(&settings);
      return static_cast<int>(rc);
    }
  }
  harbor_wipe_settings(&settings);
  return 0;
}

int hal_device_close(void) {
  // A handle that never opened (the open itself failed) has nothing to close.
  if (g_hDevHandle == nullptr) return 0;
  unsigned int logout = SK_Logout(g_hDevHandle);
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

int adaptor_device_read(unsigned char* buffer, unsigned int uLba, unsigned int Count) {
  unsigned int rc = SK_Read(g_hDevHandle, uLba, buffer, static_cast<int>(Count));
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
  unsigned int rc = SK_Write(g_hDevHandle, uLba, buffer, static_cast<int>(Count));
  if (rc != 0) HLOG_E("SK_Read SK_Write,res:%d: uLba:%u,count:%u", static_cast<int>(rc), uLba, Count);
  HLOG_V("adaptor_device_write uLba:%u,count:%u", uLba, Count);
  return static_cast<int>(rc);
}
