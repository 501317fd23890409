// Interposes ioctl(): SG_IO on a simulated key's image is answered by the
// simulator; every other request, and SG_IO on anything else, goes to the C
// library unchanged. Use it with LD_PRELOAD or by linking it ahead of libc.
#include <dlfcn.h>
#include <errno.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdarg>

#include "device.h"
#include "image.h"

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

std::atomic<unsigned long long> g_commands{0};

IoctlFn real_ioctl() {
  static IoctlFn fn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  return fn;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == SG_IO && usbkey::may_be_image(fd)) {
    bool mine = false;
    int rc = usbkey::handle_sg_io(fd, static_cast<sg_io_hdr_t*>(arg), mine);
    if (mine) {
      g_commands.fetch_add(1, std::memory_order_relaxed);
      return rc;
    }
  }
  IoctlFn next = real_ioctl();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, request, arg);
}

// SG_IO requests the simulator has answered in this process, for tests that
// need to know whether a call reached the device at all.
extern "C" __attribute__((visibility("default"))) unsigned long long usbkey_sim_commands(void) {
  return g_commands.load(std::memory_order_relaxed);
}
