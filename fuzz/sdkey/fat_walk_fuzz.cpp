// The FAT walk to the command file over arbitrary boot, FAT and directory
// sectors: the input is a small disk whose sectors repeat past its end.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sdsc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  size_t sectors = size / 512;
  size_t reads = 0;
  kestrel::SectorReader reader = [&](uint64_t lba, uint8_t* sector) {
    // A walk that keeps reading is cut off like a failing device would.
    if (++reads > 200000) return SDSC_ERR_IO;
    std::memcpy(sector, data + (lba % sectors) * 512, 512);
    return SDSC_OK;
  };
  uint64_t address = 0;
  kestrel::findCommandFile(reader, &address);
  return 0;
}
