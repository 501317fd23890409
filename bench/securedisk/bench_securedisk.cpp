// SK_Write / SK_Read throughput on the simulated key, against plain
// pwrite / pread of the same bytes at the same place in the image file.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image.h"
#include "vaultdisk.h"

namespace {

// Each inner loop walks sectors 0 to kMiB in steps of kChunk, so one round moves one MiB in kMiB /
// kChunk calls and one timed body moves kRounds MiB.
constexpr unsigned kChunk = VAULTDISK_MAX_SECTORS;  // sectors per call
// 2048 sectors of 512 bytes make 1 MiB, which is also the size of the transfer buffer.
constexpr unsigned kMiB = 2048;                     // sectors per MiB
constexpr int kRounds = 64;                         // MiB moved per measurement

// Times one call of body and returns kRounds divided by its seconds, so body must move exactly
// kRounds MiB: 64 MiB in 0.5 s gives 128.
template <typename F>
double mb_per_s(F&& body) {
  auto t0 = std::chrono::steady_clock::now();
  body();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return kRounds / s;
}

// The status is printed in hex; the pwrite and pread paths pass 0 because they have no status
// code.
[[noreturn]] void die(const char* what, unsigned rc) {
  std::fprintf(stderr, "bench_securedisk: %s failed: %#x\n", what, rc);
  std::exit(1);
}

}  // namespace

int main() {
  char dir[] = "/tmp/bench-securedisk.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string path = std::string(dir) + "/key.img";
  usbkey::ImageSpec spec;
  // The second unit, of 4 MiB, is the one measured: unit_offset(header, 1) below finds its place
  // in the file, and only its first MiB is touched.
  spec.units = {{usbkey::kTypeOther, 2048}, {usbkey::kTypeSecure, 4 * kMiB}};
  std::string error;
  // The comma expression prints the error, then returns 1.
  if (!usbkey::create_image(path, spec, error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;

  void* h = nullptr;
  unsigned rc = SK_Open(path.c_str(), &h);
  if (rc != 0) die("SK_Open", rc);
  int retries = 0;
  // Logs in with the PIN the image was created with, before any SK_Write or SK_Read.
  if ((rc = SK_Login(h, spec.pin.c_str(), &retries)) != 0) die("SK_Login", rc);

  std::vector<unsigned char> buf(kMiB * 512);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 131);
  // A second, direct handle on the same image file, so pwrite and pread hit the bytes that
  // SK_Write and SK_Read address from sector 0 of the secure unit.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  usbkey::Header header;
  usbkey::read_header(fd, header);
  off_t base = static_cast<off_t>(usbkey::unit_offset(header, 1));

  // Each call of SK_Write takes a sector address relative to the unit and the matching slice of
  // buf, s * 512 bytes in.
  auto sk_write = [&] {
    for (int r = 0; r < kRounds; ++r)
      for (unsigned s = 0; s < kMiB; s += kChunk)
        if ((rc = SK_Write(h, s, buf.data() + s * 512, kChunk)) != 0) die("SK_Write", rc);
  };
  auto sk_read = [&] {
    for (int r = 0; r < kRounds; ++r)
      for (unsigned s = 0; s < kMiB; s += kChunk)
        if ((rc = SK_Read(h, s, buf.data() + s * 512, kChunk)) != 0) die("SK_Read", rc);
  };
  auto raw_write = [&] {
    for (int r = 0; r < kRounds; ++r)
      for (unsigned s = 0; s < kMiB; s += kChunk)
        if (pwrite(fd, buf.data() + s * 512, kChunk * 512, base + s * 512) != kChunk * 512) die("pwrite", 0);
  };
  auto raw_read = [&] {
    for (int r = 0; r < kRounds; ++r)
      for (unsigned s = 0; s < kMiB; s += kChunk)
        if (pread(fd, buf.data() + s * 512, kChunk * 512, base + s * 512) != kChunk * 512) die("pread", 0);
  };

  // An untimed pass, so that no measurement pays for the first touch of the file's pages.
  sk_write();  // warm the file's pages
  // Writes run before reads, so each read pass finds data already in place.
  double w = mb_per_s(sk_write), rw = mb_per_s(raw_write);
  double r = mb_per_s(sk_read), rr = mb_per_s(raw_read);
  std::printf("1 MiB in 128-sector calls, %d MiB per figure, image at %s\n", kRounds, path.c_str());
  std::printf("SK_Write %8.1f MB/s   pwrite %8.1f MB/s   ratio %.2f\n", w, rw, w / rw);
  std::printf("SK_Read  %8.1f MB/s   pread  %8.1f MB/s   ratio %.2f\n", r, rr, r / rr);

  SK_Logout(h);
  SK_Close(h);
  close(fd);
  unlink(path.c_str());
  rmdir(dir);
  return 0;
}
