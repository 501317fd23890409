// SKF_WriteFile / SKF_ReadFile of 1 MiB through libHarbor on a simulated USB
// key, against raw SK_Write / SK_Read of the same bytes on the same simulator.
//
// Runs itself in a private /dev (needs the right to create mount
// namespaces), with the soft key as the vendor's token. Each configuration
// runs in a child process of its own, because libHarbor reads its log
// configuration once, when it is loaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define SKF_BOOL16 1
#define SKF_EXTENSIONS_CXX 1
#include "adaptor.h"
#include "fat_volume.h"
#include "skf.h"
#include "vaultdisk.h"

namespace {

constexpr size_t kBytes = 1u << 20;
constexpr int kRounds = 24;  // the fastest round counts, for harbor and raw alike
constexpr double kPhaseSeconds = 4.0;  // a slow configuration stops earlier (at least 3 rounds)
constexpr unsigned kRawFirst = 8192;  // sector where the raw transfers go

int sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

#ifdef BENCH_HARBOR_CHILD
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool private_dev() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char staging[] = "/tmp/bench-harbor-dev.XXXXXX";
  if (mkdtemp(staging) == nullptr) return false;
  if (mount("tmpfs", staging, "tmpfs", MS_NOSUID, "mode=0755") != 0) return false;
  for (const char* node : {"null", "zero", "urandom"}) {
    std::string dst = std::string(staging) + "/" + node;
    int fd = open(dst.c_str(), O_CREAT | O_WRONLY, 0666);
    if (fd >= 0) close(fd);
    mount((std::string("/dev/") + node).c_str(), dst.c_str(), nullptr, MS_BIND, nullptr);
  }
  if (mount(staging, "/dev", nullptr, MS_MOVE, nullptr) != 0) return false;
  rmdir(staging);
  return true;
}

bool fail(const char* what, unsigned long code = 0) {
  std::fprintf(stderr, "bench_harbor: %s failed (0x%lx)\n", what, code);
  return false;
}

bool enough(int round, double started) { return round >= 3 && now() - started > kPhaseSeconds; }

// One configuration, in this (child) process: cluster size in bytes, or 0
// for the volume `fattool mkfs` makes with its defaults.
bool run_child(unsigned cluster, const char* label) {
  if (!private_dev()) return fail("private /dev");
  char dir[] = "/tmp/bench-harbor.XXXXXX";
  if (mkdtemp(dir) == nullptr) return fail("mkdtemp");
  std::string image = std::string(dir) + "/key.img";
  if (sh(std::string(BENCH_USBKEY_SIM) + " create " + image + " --unit other:2048 --unit secure:131072 >/dev/null") != 0)
    return fail("usbkey-sim create");
  int fd = open("/dev/sdb", O_CREAT | O_WRONLY, 0600);
  if (fd < 0) return fail("node");
  close(fd);
  if (mount(image.c_str(), "/dev/sdb", nullptr, MS_BIND, nullptr) != 0) return fail("bind");

  if (cluster == 0) {
    // The documented way: fattool mkfs with its defaults, imported.
    std::string fat = std::string(dir) + "/secure.fat";
    if (sh(std::string(BENCH_FATTOOL) + " mkfs " + fat + " --size-mb 64 >/dev/null") != 0) return fail("fattool mkfs");
    if (sh(std::string(BENCH_USBKEY_SIM) + " import " + image + " 1 " + fat + " >/dev/null") != 0)
      return fail("usbkey-sim import");
  } else {
    // Format the secure area (partitioned layout) with the wanted cluster size.
    if (hal_device_open("/dev/sdb") != 0) return fail("hal_device_open");
    MKFS_PARM parm{};
    parm.fmt = FM_ANY;
    parm.au_size = cluster;
    std::vector<unsigned char> work(64 * 1024);
    FRESULT fr = f_mkfs("0:", &parm, work.data(), static_cast<UINT>(work.size()));
    hal_device_close();
    if (fr != FR_OK) return fail("f_mkfs", fr);
  }

  // Provision the soft key with the default application and user PIN.
  void* soft = dlopen("libSKF_kx_x86_64.so", RTLD_NOW);
  if (soft == nullptr) return fail("loading the soft key");
  auto set_path = reinterpret_cast<ULONG (*)(const char*)>(dlsym(soft, "SKF_SetUKeyPath"));
  auto connect = reinterpret_cast<pSKF_ConnectDev>(dlsym(soft, "SKF_ConnectDev"));
  auto create_app = reinterpret_cast<pSKF_CreateApplication>(dlsym(soft, "SKF_CreateApplication"));
  auto disconnect = reinterpret_cast<pSKF_DisConnectDev>(dlsym(soft, "SKF_DisConnectDev"));
  auto set_level = reinterpret_cast<ULONG (*)(int)>(dlsym(soft, "SKF_SetLogLevel"));
  if (!set_path || !connect || !create_app || !disconnect) return fail("soft key entry points");
  if (set_level) set_level(6);
  set_path((std::string(dir) + "/ukey").c_str());
  char dev_name[] = "sdb", app_name[] = "DEFAULT", admin[] = "88888888", user[] = "123456";
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  if (connect(dev_name, &dev) != SAR_OK) return fail("soft key connect");
  if (create_app(dev, app_name, admin, 10, user, 10, 0xFF, &app) != SAR_OK) return fail("create application");
  disconnect(dev);

  ULONG size = 0;
  ULONG rv = SKF_EnumDev(1, nullptr, &size);
  if (rv != SAR_OK) return fail("SKF_EnumDev", rv);
  rv = SKF_ConnectDev(dev_name, &dev);
  if (rv != SAR_OK) return fail("SKF_ConnectDev", rv);

  std::vector<BYTE> data(kBytes), back(kBytes);
  for (size_t i = 0; i < kBytes; i++) data[i] = static_cast<BYTE>(i * 131 + (i >> 9));
  char file[] = "bench.bin";
  if ((rv = SKF_CreateFile(nullptr, file, kBytes, 0xFF, 0xFF)) != SAR_OK) return fail("SKF_CreateFile", rv);
  FATFS* fs = nullptr;
  DWORD free_clusters = 0;
  unsigned cluster_bytes = f_getfree("0:", &free_clusters, &fs) == FR_OK ? fs->csize * 512u : 0;
  double t_write = 1e9, t_read = 1e9;
  double started = now();
  for (int r = 0; r < kRounds && !enough(r, started); r++) {
    double t0 = now();
    if ((rv = SKF_WriteFile(nullptr, file, 0, data.data(), kBytes)) != SAR_OK) return fail("SKF_WriteFile", rv);
    t_write = std::min(t_write, now() - t0);
  }
  started = now();
  for (int r = 0; r < kRounds && !enough(r, started); r++) {
    ULONG len = 0;
    double t0 = now();
    if ((rv = SKF_ReadFile(nullptr, file, 0, kBytes, back.data(), &len)) != SAR_OK || len != kBytes)
      return fail("SKF_ReadFile", rv);
    t_read = std::min(t_read, now() - t0);
  }
  if (back != data) return fail("read-back comparison");
  SKF_DisConnectDev(dev);

  // Raw secure-disk transfers of the same bytes on the same simulator.
  void* h = nullptr;
  int retries = 0;
  if (SK_Open("/dev/sdb", &h) != 0) return fail("SK_Open");
  if (SK_Login(h, "583906", &retries) != 0) return fail("SK_Login");
  const int per_call = VAULTDISK_MAX_SECTORS;
  const unsigned sectors = kBytes / VAULTDISK_SECTOR_SIZE;
  double r_write = 1e9, r_read = 1e9;
  for (int r = 0; r < kRounds; r++) {
    double t0 = now();
    for (unsigned s = 0; s < sectors; s += per_call)
      if (SK_Write(h, kRawFirst + s, data.data() + s * 512, per_call) != 0) return fail("SK_Write");
    r_write = std::min(r_write, now() - t0);
  }
  for (int r = 0; r < kRounds; r++) {
    double t0 = now();
    for (unsigned s = 0; s < sectors; s += per_call)
      if (SK_Read(h, kRawFirst + s, back.data() + s * 512, per_call) != 0) return fail("SK_Read");
    r_read = std::min(r_read, now() - t0);
  }
  SK_Logout(h);
  SK_Close(h);

  const double mb = kBytes / 1e6;
  dprintf(3, "%-44s %5u B  write %7.1f MB/s (raw %7.1f, ratio %.2f)   read %7.1f MB/s (raw %7.1f, ratio %.2f)\n",
          label, cluster_bytes, mb / t_write, mb / r_write, r_write / t_write, mb / t_read, mb / r_read,
          r_read / t_read);
  sh(std::string("rm -rf ") + dir);
  return true;
}
#endif

}  // namespace

#ifdef BENCH_HARBOR_CHILD
// The measuring process: results on descriptor 3, failures on standard error
// (libHarbor writes its start-up messages to standard output).
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  return run_child(static_cast<unsigned>(std::atoi(argv[1])), argv[2]) ? 0 : 1;
}
#else
// The launcher links nothing of libHarbor, so that loading it (which creates
// "log" in the working directory) happens only in the children's scratch
// directories.
int main() {

  // Parent: one child per configuration, each in a working directory whose
  // "log/elog_cfg" sets libHarbor's log level, with the soft-key stand-in on
  // the loader's search path.
  std::printf("1 MiB SKF_WriteFile/SKF_ReadFile through libHarbor vs raw SK_Write/SK_Read (128 sectors per call), "
              "best of up to %d rounds each (cluster size in bytes after the label)\n", kRounds);
  struct Config {
    unsigned cluster;
    int level;  // -1: no configuration file (libHarbor's default, every level)
    const char* label;
  } configs[] = {
      // What a README user gets: fattool mkfs defaults, no log configuration.
      {0, -1, "default: fattool mkfs defaults, default log"},
      {4096, -1, "4 KiB clusters, default log level"},
      {65536, -1, "64 KiB clusters, default log level"},
      // Tuned: nothing but errors in the log.
      {4096, 0, "tuned: 4 KiB clusters, log level ASSERT"},
      {65536, 0, "tuned: 64 KiB clusters, log level ASSERT"},
      {65536, 2, "64 KiB clusters, log level WARN"},
      // The README's advice: fattool mkfs defaults, warnings and errors only.
      {0, 2, "fattool mkfs defaults, log level WARN"},
  };
  int status_all = 0;
  for (const Config& c : configs) {
    char wd[] = "/tmp/bench-harbor-wd.XXXXXX";
    if (mkdtemp(wd) == nullptr) return 1;
    std::string logdir = std::string(wd) + "/log";
    mkdir(logdir.c_str(), 0755);
    if (c.level >= 0) {
      FILE* f = std::fopen((logdir + "/elog_cfg").c_str(), "w");
      if (f) {
        std::fprintf(f, "{\"level\": %d}\n", c.level);
        std::fclose(f);
      }
    }
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(wd) != 0) _exit(1);
      setenv("LD_LIBRARY_PATH", BENCH_VENDOR_DIR, 1);
      std::string cluster = std::to_string(c.cluster);
      // Keep libHarbor's start-up messages out of the results.
      // The child reports on descriptor 3, a copy of this standard output.
      dup2(1, 3);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 1);
      execl(BENCH_CHILD, BENCH_CHILD, cluster.c_str(), c.label, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("%-34s failed\n", c.label);
      status_all = 1;
    }
    sh(std::string("rm -rf ") + wd);
  }
  return status_all;
}
#endif
