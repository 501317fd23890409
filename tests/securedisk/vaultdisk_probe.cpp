// Drives libvaultdisk_x86_64 the way its one user does, with nothing of the
// simulator linked in: find the disk, open, log in, write and read back a
// sector, log out, close. Reads the PIN from standard input.
#include <cstdio>
#include <cstring>
#include <string>

#include "vaultdisk.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vaultdisk_probe SECTOR < pin\n");
    return 2;
  }
  unsigned sector = static_cast<unsigned>(std::stoul(argv[1]));
  char pin[64] = {};
  if (std::fgets(pin, sizeof pin, stdin) == nullptr) return 2;
  pin[std::strcspn(pin, "\r\n")] = '\0';

  char name[VAULTDISK_NAME_MAX] = {};
  unsigned rc = SK_GetDevice(VAULTDISK_KIND_SD, name);
  if (rc != 0) return std::printf("SK_GetDevice %#x\n", rc), 1;
  void* h = nullptr;
  if ((rc = SK_Open(name, &h)) != 0) return std::printf("SK_Open %#x\n", rc), 1;
  unsigned capacity = 0;
  SK_GetCapacity(h, &capacity);
  int retries = -1;
  if ((rc = SK_Login(h, pin, &retries)) != 0) {
    std::printf("SK_Login %#x retries %d\n", rc, retries);
    SK_Close(h);
    return 1;
  }
  unsigned char out[512], in[512];
  std::memset(out, 0, sizeof out);
  std::snprintf(reinterpret_cast<char*>(out), sizeof out, "written through %s", name);
  rc = SK_Write(h, sector, out, 1);
  if (rc == 0) rc = SK_Read(h, sector, in, 1);
  if (rc == 0 && std::memcmp(in, out, sizeof in) != 0) rc = 0xFFFF;
  unsigned logout = SK_Logout(h);
  SK_Close(h);
  if (rc != 0 || logout != 0) return std::printf("transfer %#x logout %#x\n", rc, logout), 1;
  std::printf("%s %u\n", name, capacity);
  return 0;
}
