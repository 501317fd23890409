// Feeds the TF-card device layer arbitrary card answers: every read of the
// interface file is answered from the fuzz input, and the layer is driven
// through its sector-channel and APDU functions. Output buffers are exactly
// as large as documented, so any overrun is caught.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sd_device.h"

namespace {

const std::uint8_t* g_data;
std::size_t g_left;

}  // namespace

// Stands in for the card: the layer's reads of the interface file end here.
extern "C" ssize_t pread(int, void* buf, size_t count, off_t) {
  const std::size_t n = count < g_left ? count : g_left;
  std::memset(buf, 0, count);
  std::memcpy(buf, g_data, n);
  g_data += n;
  g_left -= n;
  return static_cast<ssize_t>(count);
}

extern "C" ssize_t pwrite(int, const void*, size_t count, off_t) { return static_cast<ssize_t>(count); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned which = data[0] % 6, param = data[1];
  g_data = data + 2;
  g_left = size - 2;
  const int fd = 7;
  switch (which) {
    case 0: {
      std::vector<BYTE> serial(12);
      Device_GetSerialNum(fd, serial.data(), 12);
      break;
    }
    case 1: {
      const unsigned n = param * 5 + 1;
      std::vector<BYTE> out(n);
      Device_GenRadom(fd, n, out.data());
      break;
    }
    case 2: {
      unsigned retries = 0;
      Device_ValidatePin_pri(fd, "583906", &retries);
      break;
    }
    case 3: {
      unsigned sectors = 0;
      BYTE state = 0;
      sd_GetCapcity(fd, &sectors);
      sd_GetAccessState(fd, &state);
      break;
    }
    case 4: {
      const unsigned bytes = (param % 80 + 1) * 512;
      std::vector<BYTE> out(bytes);
      sd_ReadData(fd, param, bytes, out.data());
      break;
    }
    default: {
      if (g_left < 512) break;
      BYTE response[512];
      std::memcpy(response, g_data, 512);
      std::vector<BYTE> out(param);
      unsigned len = param;
      unsigned short sw = 0;
      GetAPDUDataA(response, out.data(), &len, &sw);
      break;
    }
  }
  return 0;
}
