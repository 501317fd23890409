// The mount-line parser over arbitrary lines.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdsc_internal.h"

// When a parse succeeds, the device and the mount point must both be non-empty and start with '/',
// and the device must hold no comma. Any other result traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  std::string device, mountPoint;
  if (kestrel::parseMountLine(line, &device, &mountPoint)) {
    if (device.empty() || device[0] != '/' || mountPoint.empty() || mountPoint[0] != '/') __builtin_trap();
    if (device.find(',') != std::string::npos) __builtin_trap();
  }
  return 0;
}
