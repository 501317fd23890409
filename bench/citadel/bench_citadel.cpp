// SKF_WriteFile / SKF_ReadFile of 1 MiB through libCitadel on the simulated
// TF card, against raw sd_WriteData / sd_ReadData of the same bytes through
// the same card in the same run. The best of several rounds counts on each
// side (wall time: the card is another process).
//
// Runs itself in a private mount namespace with the working token as the
// vendor library (it re-executes itself with the token on the loader's path).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "citadel_skf.h"
#include "sd_device.h"
#include "tfcard_fixture.h"

namespace {

constexpr ULONG kBytes = 1u << 20;
constexpr int kRounds = 8;
constexpr unsigned kRawLba = 3000000;  // far from the volume's used clusters

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int fail(const char* what, unsigned long code) {
  std::fprintf(stderr, "bench_citadel: %s failed (0x%lx)\n", what, code);
  return 1;
}

template <class F>
double best_of(F&& f) {
  double best = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    const double t0 = now();
    if (!f()) return -1;
    best = std::min(best, now() - t0);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  if (std::getenv("BENCH_CITADEL_CHILD") == nullptr) {
    setenv("BENCH_CITADEL_CHILD", "1", 1);
    setenv("LD_LIBRARY_PATH", BENCH_VENDOR_DIR, 1);
    execv("/proc/self/exe", argv);
    return fail("re-exec", 0);
  }
  std::string why;
  if (!tfsim::enter_private_namespace(why)) {
    std::fprintf(stderr, "bench_citadel: %s\n", why.c_str());
    return 1;
  }
  char work[] = "/tmp/bench-citadel.XXXXXX";
  if (mkdtemp(work) == nullptr || chdir(work) != 0) return fail("scratch directory", 0);
  tfsim::TfCardFixture card;
  std::string name = card.mount_point();
  char list[512];
  ULONG size = sizeof list;
  ULONG rv = SKF_EnumDev(1, list, &size);
  if (rv != SAR_OK) return fail("SKF_EnumDev", rv);
  DEVHANDLE dev = nullptr;
  if ((rv = SKF_ConnectDev(name.data(), &dev)) != SAR_OK) return fail("SKF_ConnectDev", rv);
  char file[] = "bench.bin";
  if ((rv = SKF_CreateFile(nullptr, file, 0, 0, 0)) != SAR_OK) return fail("SKF_CreateFile", rv);
  std::vector<BYTE> data(kBytes), back(kBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 2654435761u >> 13);

  const auto requests0 = card.stat("sector_requests");
  const double skf_write = best_of([&] { return SKF_WriteFile(nullptr, file, 0, data.data(), kBytes) == SAR_OK; });
  const double skf_read = best_of([&] {
    ULONG got = 0;
    return SKF_ReadFile(nullptr, file, 0, kBytes, back.data(), &got) == SAR_OK && got == kBytes;
  });
  if (skf_write < 0 || skf_read < 0 || back != data) return fail("file round trip", 0);
  const double skf_requests = static_cast<double>(card.stat("sector_requests") - requests0) / (2 * kRounds);

  // Raw transfers through a second handle on the same card; the hidden area
  // is open while libCitadel is connected.
  int fd = -1;
  if (sd_OpenDevice(name.data(), &fd) != 0) return fail("sd_OpenDevice", 0);
  const double raw_write = best_of([&] { return sd_WriteData(fd, kRawLba, kBytes, data.data()) == 0; });
  const double raw_read = best_of([&] { return sd_ReadData(fd, kRawLba, kBytes, back.data()) == 0; });
  sd_CloseDevice(fd);
  if (raw_write < 0 || raw_read < 0 || back != data) return fail("raw round trip", 0);
  SKF_DisConnectDev(dev);

  const double mb = kBytes / 1e6;
  std::printf("1 MiB through libCitadel vs raw sd_WriteData/sd_ReadData on the simulated TF card (best of %d)\n",
              kRounds);
  std::printf("  write %7.1f MB/s (raw %7.1f MB/s, ratio %.2f)\n", mb / skf_write, mb / raw_write,
              raw_write / skf_write);
  std::printf("  read  %7.1f MB/s (raw %7.1f MB/s, ratio %.2f)\n", mb / skf_read, mb / raw_read,
              raw_read / skf_read);
  std::printf("  card requests per 1 MiB file transfer: %.0f (raw: %u)\n", skf_requests, kBytes / 32768);
  return 0;
}
