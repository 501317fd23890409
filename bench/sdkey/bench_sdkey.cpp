// Throughput of the SD-key transport over the simulated card: APDUs per
// second and sector reads and writes per APDU for every transfer form (the
// simulator counts them) against the fewest the form allows, the cost of the
// packet framing against the bare transfer, and key-store throughput for a
// 64 KiB range against one bulk hidden-area transfer of the same blocks; all
// of it once before the library's log is open and once with it open; then
// SKF-level figures (SM2 signatures, SM4) on one single-sector and one
// multi-sector form.
// Usage: bench_sdkey [APDUS per form, default 200].
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <skfcrypto/sm4.h>

#include "sdcard_fixture.h"
#include "sdkey_interface.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

Bytes echo(size_t n) {
  Bytes a{0x80, 0x01, 0x00, 0x00};
  if (n <= 255) {
    a.push_back(uint8_t(n));
  } else {
    a.push_back(0);
    a.push_back(uint8_t(n >> 8));
    a.push_back(uint8_t(n));
  }
  for (size_t i = 0; i < n; ++i) a.push_back(uint8_t(i));
  return a;
}

struct Form {
  const char* name;
  const char* variant;
  const char* interface;
  double minReads;   // sectors one poll must read at least
  double minWrites;  // sectors of a short request
};

const Form kForms[] = {
    {"ISO 7816", "generic", "iso7816", 1, 1},   {"SPI", "generic", "spi", 1, 1},
    {"one-sector extended", "generic", "ext", 1, 1}, {"MultiRW generic", "generic", "multirw", 16, 2},
    {"MultiRW SG2280", "sg2280", "multirw", 5, 1}, {"MultiRW WXT", "wxt", "multirw", 17, 1},
};

void benchForm(const Form& f, int apdus) {
  sdsim::SdCardFixture sim([&] {
    sdsim::SimOptions o;
    o.variant = f.variant;
    o.interface = f.interface;
    return o;
  }());
  int handle = -1;
  if (open_device(sim.mount_point().c_str(), &handle) != 0) {
    std::printf("%-20s connect failed\n", f.name);
    return;
  }
  Bytes apdu = echo(16), answer(8192);
  sim.reset_stats();
  auto t0 = Clock::now();
  int ok = 0;
  for (int i = 0; i < apdus; ++i) {
    ULONG len = ULONG(answer.size());
    if (transmit_apdu(handle, apdu.data(), ULONG(apdu.size()), answer.data(), &len) == 0 && len == 18) ++ok;
  }
  double framed = seconds(t0, Clock::now());
  auto stats = sim.stats();
  double reads = double(stats["sector_reads"]) / apdus, writes = double(stats["sector_writes"]) / apdus;

  // The same packets through the bare transfer form, without framing layer
  // or device semaphore.
  Bytes packet{0xAA};
  uint8_t lrc = 0;
  for (uint8_t b : apdu) {
    packet.push_back(b);
    lrc ^= b;
  }
  packet.push_back(lrc);
  t0 = Clock::now();
  for (int i = 0; i < apdus; ++i) {
    uint32_t len = uint32_t(answer.size());
    SDSCTransmitEx(handle, packet.data(), uint32_t(packet.size()), 0, answer.data(), &len);
  }
  double bare = seconds(t0, Clock::now());
  std::printf("%-20s %8.0f APDU/s  %2d/%d ok  reads/APDU %6.2f (min %4.1f)  writes/APDU %5.2f (min %3.1f)  "
              "framed/bare time %.2f\n",
              f.name, apdus / framed, ok, apdus, reads, f.minReads, writes, f.minWrites, framed / bare);

  if (std::string(f.interface) == "multirw") {
    // A 4000-byte answer gathered from pieces.
    Bytes longAnswer{0x80, 0x02, 0x0F, 0xA0, 0x00};
    sim.reset_stats();
    t0 = Clock::now();
    const int n = apdus / 4;
    for (int i = 0; i < n; ++i) {
      ULONG len = ULONG(answer.size());
      transmit_apdu(handle, longAnswer.data(), ULONG(longAnswer.size()), answer.data(), &len);
    }
    double t = seconds(t0, Clock::now());
    stats = sim.stats();
    std::printf("%-20s %8.0f long answers/s (4000 bytes, %.1f packets each)  reads %.2f writes %.2f per answer\n", "",
                n / t, double(stats["se_packets"]) / n, double(stats["sector_reads"]) / n,
                double(stats["sector_writes"]) / n);
  }
  close_device(handle);
}

void benchKeyStore() {
  sdsim::SimOptions o;
  o.variant = "sg2280";
  o.interface = "multirw";
  sdsim::SdCardFixture sim(o);
  int handle = -1;
  if (open_device(sim.mount_point().c_str(), &handle) != 0) return;
  const size_t size = 64 * 1024;
  Bytes data(size), back(size);
  for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 31);
  sim.reset_stats();
  auto t0 = Clock::now();
  int wr = sd_writeKey(handle, 100, data.data(), size);
  double w = seconds(t0, Clock::now());
  auto ws = sim.stats();
  sim.reset_stats();
  t0 = Clock::now();
  int rd = sd_readKey(handle, 100, back.data(), size);
  double r = seconds(t0, Clock::now());
  auto rs = sim.stats();
  uint64_t blocks = (100 + size - 1) / 480 - 100 / 480 + 1;
  // Peer: the same blocks in bulk transfers of up to 256 blocks.
  Bytes bulk(blocks * 480);
  t0 = Clock::now();
  uint32_t got = 0;
  int bulkRc = SDHAReadData(handle, 0, uint32_t(bulk.size()), bulk.data(), &got);
  double b = seconds(t0, Clock::now());
  std::printf("key store 64 KiB: write %s %.0f KiB/s (%llu blocks written, %llu read; min %llu written, 2 read)\n",
              wr == 0 ? "ok" : "FAILED", 64 / w, (unsigned long long)ws["ha_blocks_written"],
              (unsigned long long)ws["ha_blocks_read"], (unsigned long long)blocks);
  std::printf("key store 64 KiB: read %s %.0f KiB/s (%llu blocks read; min %llu), data %s\n", rd == 0 ? "ok" : "FAILED",
              64 / r, (unsigned long long)rs["ha_blocks_read"], (unsigned long long)blocks,
              back == data ? "identical" : "DIFFERENT");
  std::printf("bulk hidden-area read of the same %llu blocks: %s %.0f KiB/s; key-store read / bulk time %.1f\n",
              (unsigned long long)blocks, bulkRc == 0 ? "ok" : "FAILED", 64 / b, r / b);
  close_device(handle);
}

// SKF-level figures over the card's SKF applet: SM2 signatures per second
// and SM4-CBC throughput, each with the APDUs it took against the fewest the
// command set allows, and its time against one bare echo-sized APDU
// (random bytes) on the same card.
void benchSkf(const char* name, const char* variant, const char* interface, int signatures) {
  sdsim::SimOptions o;
  o.variant = variant;
  o.interface = interface;
  o.applet = "skf";
  sdsim::SdCardFixture sim(o);
  std::string mount = sim.mount_point();
  DEVHANDLE dev = nullptr;
  if (SKF_ConnectDev(mount.data(), &dev) != SAR_OK) {
    std::printf("%-20s SKF connect failed\n", name);
    return;
  }
  // Device authentication with the simulated card's factory key.
  const uint8_t devKey[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
  uint8_t block[16] = {}, auth[16];
  uint32_t rk[32];
  skfcrypto::sm4_key_schedule(devKey, rk);
  SKF_GenRandom(dev, block, 8);
  skfcrypto::sm4_ecb(rk, block, auth, 1);
  char app[] = "BENCH", admin[] = "bench-admin", user[] = "bench-user";
  HAPPLICATION hApp = nullptr;
  HCONTAINER hCont = nullptr;
  ULONG retries = 0;
  ECCPUBLICKEYBLOB pub{};
  char cont[] = "b";
  if (SKF_DevAuth(dev, auth, 16) != SAR_OK ||
      SKF_CreateApplication(dev, app, admin, 6, user, 6, SECURE_USER_ACCOUNT, nullptr) != SAR_OK ||
      SKF_OpenApplication(dev, app, &hApp) != SAR_OK || SKF_VerifyPIN(hApp, USER_TYPE, user, &retries) != SAR_OK ||
      SKF_CreateContainer(hApp, cont, &hCont) != SAR_OK || SKF_GenECCKeyPair(hCont, SGD_SM2_1, &pub) != SAR_OK) {
    std::printf("%-20s SKF set-up failed\n", name);
    SKF_DisConnectDev(dev);
    return;
  }
  // Peer: the smallest exchange, 8 random bytes.
  const int bare = 50;
  uint8_t rnd[8];
  auto t0 = Clock::now();
  for (int i = 0; i < bare; ++i) SKF_GenRandom(dev, rnd, 8);
  double apduTime = seconds(t0, Clock::now()) / bare;

  uint8_t e[32];
  for (int i = 0; i < 32; ++i) e[i] = uint8_t(i * 7);
  ECCSIGNATUREBLOB sig{};
  int ok = 0;
  sim.reset_stats();
  t0 = Clock::now();
  for (int i = 0; i < signatures; ++i) ok += SKF_ECCSignData(hCont, e, 32, &sig) == SAR_OK;
  double signTime = seconds(t0, Clock::now()) / signatures;
  double signApdus = double(sim.stats()["apdus"]) / signatures;
  std::printf("%-20s SM2 signatures %6.0f/s  %d/%d ok  APDUs each %.2f (min 1)  time / bare APDU %.2f\n", name,
              1 / signTime, ok, signatures, signApdus, signTime / apduTime);

  const size_t size = 64 * 1024;
  Bytes plain(size), cipher(size);
  for (size_t i = 0; i < size; ++i) plain[i] = uint8_t(i);
  uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  HANDLE hKey = nullptr;
  SKF_SetSymmKey(dev, key, SGD_SM4_CBC, &hKey);
  BLOCKCIPHERPARAM param{};
  param.IVLen = 16;
  sim.reset_stats();
  t0 = Clock::now();
  // Lengths in are the capacities of the output buffers.
  ULONG n = ULONG(cipher.size()), fin = 16;
  BYTE tail[16];
  bool good = SKF_EncryptInit(hKey, param) == SAR_OK &&
              SKF_EncryptUpdate(hKey, plain.data(), ULONG(size), cipher.data(), &n) == SAR_OK &&
              SKF_EncryptFinal(hKey, tail, &fin) == SAR_OK && n == size;
  double sm4Time = seconds(t0, Clock::now());
  double sm4Apdus = double(sim.stats()["apdus"]);
  // In-process SM4-CBC of the same data: what the card's work alone costs.
  uint8_t iv[16] = {};
  Bytes local(size);
  t0 = Clock::now();
  skfcrypto::sm4_cbc_encrypt(rk, iv, plain.data(), local.data(), size / 16);
  double localTime = seconds(t0, Clock::now());
  std::printf("%-20s SM4-CBC 64 KiB %s %.3f MB/s  APDUs %.0f (min %zu: init, %zu pieces of 240, final)  "
              "time / in-process SM4 %.0f\n",
              name, good ? "ok" : "FAILED", size / sm4Time / 1e6, sm4Apdus, 2 + (size + 239) / 240,
              (size + 239) / 240, sm4Time / localTime);
  SKF_CloseHandle(hKey);
  SKF_CloseContainer(hCont);
  SKF_CloseApplication(hApp);
  SKF_DisConnectDev(dev);
}

}  // namespace

int main(int argc, char** argv) {
  // The simulator mounts FUSE volumes: run in a private mount namespace,
  // passing the APDU count on.
  if (argc < 2 || std::strcmp(argv[1], "--in-namespace") != 0) {
    const char* count = argc > 1 ? argv[1] : nullptr;
    execlp("unshare", "unshare", "-m", "--propagation", "private", argv[0], "--in-namespace", count, (char*)nullptr);
    std::perror("unshare");
    return 1;
  }
  int apdus = argc > 2 ? std::atoi(argv[2]) : 200;
  if (apdus <= 0) {
    std::fprintf(stderr, "usage: bench_sdkey [APDUS per form, default 200]\n");
    return 2;
  }
  std::printf("SD-key transport over the simulated card, %d echo APDUs of 21 bytes per form\n", apdus);
  std::printf("-- log not open (as before a host lists the cards)\n");
  for (const Form& f : kForms) benchForm(f, apdus);
  benchKeyStore();

  // A host lists the cards first, which opens the library's log in the
  // working directory at its default level (every line, echoed to standard
  // error). Measure again with it open, in a scratch directory.
  char dir[] = "/tmp/bench_sdkey.XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) {
    std::perror("scratch directory");
    return 1;
  }
  {
    sdsim::SdCardFixture sim;
    std::vector<char> list(4096);
    ULONG len = ULONG(list.size());
    get_devlist(list.data(), &len);
  }
  std::printf("-- log open at its default level (./CardReader.log, echoed to standard error)\n");
  for (const Form& f : kForms) benchForm(f, apdus);
  benchKeyStore();
  std::printf("SKF level over the card's SKF applet\n");
  benchSkf("ISO 7816", "generic", "iso7816", apdus / 4);
  benchSkf("MultiRW SG2280", "sg2280", "multirw", apdus / 4);
  struct stat st {};
  std::string log = std::string(dir) + "/CardReader.log";
  if (stat(log.c_str(), &st) == 0) std::printf("log written: %lld bytes\n", (long long)st.st_size);
  unlink(log.c_str());
  rmdir(dir);
  return 0;
}
