/* A C host of the installed secure-disk library: find the simulated key,
 * refuse a wrong PIN, log in, and read the FAT boot sector that was put on
 * its secure area.
 * usage: vaultdisk_x86_64 PIN */
#include <string.h>

#include "vaultdisk.h"
#include "host_check.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char name[VAULTDISK_NAME_MAX] = {0};
  void* disk = NULL;
  int retries = -1;
  unsigned int sectors = 0;
  unsigned char sector[VAULTDISK_SECTOR_SIZE];

  host_expect("SK_GetDevice", SK_GetDevice(VAULTDISK_KIND_SD, name), 0);
  host_true("found /dev/sdb", strcmp(name, "/dev/sdb") == 0);
  host_expect("SK_Open", SK_Open(name, &disk), 0);
  host_expect("SK_Read before login", SK_Read(disk, 0, sector, 1), VAULTDISK_ELOCKED);
  host_expect("SK_Login(wrong PIN)", SK_Login(disk, "000000", &retries), VAULTDISK_EPIN);
  host_expect("SK_Login", SK_Login(disk, argv[1], &retries), 0);
  host_expect("SK_GetCapacity", SK_GetCapacity(disk, &sectors), 0);
  host_true("capacity of the secure unit", sectors == 65536);
  memset(sector, 0, sizeof sector);
  host_expect("SK_Read(sector 0)", SK_Read(disk, 0, sector, 1), 0);
  host_true("boot sector signature 55 AA", sector[510] == 0x55 && sector[511] == 0xAA);
  host_expect("SK_Logout", SK_Logout(disk), 0);
  host_expect("SK_Close", SK_Close(disk), 0);
  return host_failures == 0 ? 0 : 1;
}
