/* The SKF header and the FAT layer's headers are used together by the
   libraries' file functions: their common type names must agree. */
#include "skf.h"
#include "diskio.h"
#include "fat_volume.h"

int fat_headers_agree(void);
int fat_headers_agree(void) {
  BYTE b = 0;
  DWORD d = sizeof(FIL);
  return (int)(b + (d != 0));
}
