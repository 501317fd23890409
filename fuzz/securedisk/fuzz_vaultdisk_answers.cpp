// Feeds the secure-disk library arbitrary device answers: every SG_IO
// request is answered from the fuzz input (a status byte, for 0x40-0x7F
// followed by host status, driver status and residual count, then the
// data-in bytes), and the library is driven through every entry point. Caller
// buffers are exactly as large as documented, so any overrun is caught.
#include <errno.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "vaultdisk.h"

namespace {

const std::uint8_t* g_data;
std::size_t g_left;

std::uint8_t take() {
  if (g_left == 0) return 0;
  --g_left;
  return *g_data++;
}

}  // namespace

// Stands in for the kernel: the library's SG_IO requests end up here.
extern "C" int ioctl(int, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  auto* io = static_cast<sg_io_hdr_t*>(va_arg(ap, void*));
  va_end(ap);
  if (request != SG_IO || io == nullptr) return errno = ENOTTY, -1;
  std::uint8_t first = take();
  if (first == 0xEE) return errno = EIO, -1;
  io->status = first < 0x80 ? 0 : first & 0x3F;
  // 0x40-0x7F: a good status with whatever the transport adds to it.
  if (first >= 0x40 && first < 0x80) {
    io->host_status = take();
    io->driver_status = take();
    io->resid = take();
  }
  if (io->dxfer_direction == SG_DXFER_FROM_DEV) {
    auto* out = static_cast<std::uint8_t*>(io->dxferp);
    std::size_t n = io->dxfer_len < g_left ? io->dxfer_len : g_left;
    std::memcpy(out, g_data, n);
    g_data += n;
    g_left -= n;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_data = data;
  g_left = size;
  void* h = nullptr;
  if (SK_Open("/dev/null", &h) != 0) return 0;
  unsigned capacity = 0;
  SK_GetCapacity(h, &capacity);
  int retries = 0;
  SK_Login(h, "583906", &retries);
  unsigned first = take() << 8 | take();
  int count = take() % 130;
  auto sectors = std::make_unique<unsigned char[]>(130 * 512);
  SK_Read(h, first, sectors.get(), count);
  SK_Write(h, first, sectors.get(), count);
  auto question = std::make_unique<char[]>(VAULTDISK_QUESTION_MAX);
  if (SK_GetQuestion(h, question.get()) == 0 && strnlen(question.get(), VAULTDISK_QUESTION_MAX) == VAULTDISK_QUESTION_MAX)
    __builtin_trap();  // not terminated
  SK_SetQuestion(h, "583906", "where", "here", &retries);
  SK_ChangePIN(h, "583906", "27049153", &retries);
  SK_UnlockPIN(h, "here", "583906", &retries);
  SK_Logout(h);
  SK_Read(h, 0, sectors.get(), 1);
  SK_Close(h);
  return 0;
}
