// Every poller's reading of answer sectors over arbitrary sector contents.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sdsc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  kestrel::PollExpect e;
  // The first eight bytes set the expectation: a big-endian frame, four raw pid bytes, two flag
  // bits and a capacity in steps of 40 (0 to 10200). What follows is sector data.
  e.frame = uint16_t(data[0] << 8 | data[1]);
  std::memcpy(&e.pid, data + 2, 4);
  e.retry = data[6] & 1;
  e.secureElement = data[6] & 2;
  uint32_t capacity = uint32_t(data[7]) * 40;
  data += 8;
  size -= 8;
  // With capacity 0 the vector still holds one byte so data() points somewhere, while the scanners
  // are told the capacity is 0.
  std::vector<uint8_t> out(capacity ? capacity : 1);
  uint32_t len = 0;
  bool busy = false;
  uint64_t type = 0;

  std::vector<uint8_t> sector(512, 0);
  // Inputs shorter than 512 bytes leave the rest of the sector as zeros.
  std::memcpy(sector.data(), data, size < 512 ? size : 512);
  kestrel::scanSingleSector(sector.data(), e, out.data(), capacity, &len, &type);
  kestrel::scanSector500(sector.data(), e, out.data(), capacity, &len);

  // Reads of the sizes the multi-sector pollers use, filled from the input.
  for (size_t readLen : {size_t(kestrel::kGenericReadLen), size_t(kestrel::kSG2280ReadLen),
                         size_t(kestrel::kWXTReadLen), size_t(512), size_t(1024)}) {
    // Each buffer is exactly readLen long. Extra input is dropped and any shortfall stays zero.
    std::vector<uint8_t> buf(readLen, 0);
    std::memcpy(buf.data(), data, size < readLen ? size : readLen);
    kestrel::scanMultiRW(buf.data(), buf.size(), e, out.data(), capacity, &len, &busy);
    kestrel::scanMultiRW_SG2280(buf.data(), buf.size(), e, out.data(), capacity, &len, &busy);
    kestrel::scanMultiRW_WXT(buf.data(), buf.size(), e, out.data(), capacity, &len);
  }
  return 0;
}
