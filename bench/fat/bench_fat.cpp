// bench_fat: throughput of the FAT layer on an in-memory drive against a
// plain memcpy of the same bytes, disk calls per MiB against the minimum of
// one call per cluster, and `fattool put` against `mcopy` of the same file
// into the same kind of image, all measured in this one run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include "diskio.h"
#include "fat_volume.h"
}

namespace {

std::vector<BYTE> g_mem;
uint64_t g_reads, g_writes;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time (user + system) of all children waited for so far.
double child_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

extern "C" {
DSTATUS disk_status(BYTE pdrv) { return pdrv ? STA_NODISK : 0; }
DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv || (sector + count) * 512 > g_mem.size()) return RES_PARERR;
  g_reads++;
  std::memcpy(buff, g_mem.data() + sector * 512, count * 512u);
  return RES_OK;
}
DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv || (sector + count) * 512 > g_mem.size()) return RES_PARERR;
  g_writes++;
  std::memcpy(g_mem.data() + sector * 512, buff, count * 512u);
  return RES_OK;
}
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  if (pdrv) return RES_PARERR;
  if (cmd == GET_SECTOR_COUNT) *static_cast<LBA_t*>(buff) = g_mem.size() / 512;
  else if (cmd == GET_SECTOR_SIZE) *static_cast<WORD*>(buff) = 512;
  else if (cmd == GET_BLOCK_SIZE) *static_cast<DWORD*>(buff) = 1;
  else if (cmd != CTRL_SYNC) return RES_PARERR;
  return RES_OK;
}
DWORD get_fattime(void) { return FAT_FIXED_FATTIME; }
}

int main(int argc, char** argv) {
  const size_t kFile = 64u << 20, kChunk = 1u << 20;
  std::vector<char> data(kFile), back(kFile);
  std::mt19937 rng(1);
  for (auto& c : data) c = static_cast<char>(rng());

  // ---- layer on an in-memory drive ----
  struct Config {
    const char* name;
    BYTE fmt;
    DWORD au;
    size_t disk_mib;
  } configs[] = {{"FAT16, 16 KiB clusters", FM_FAT | FM_SFD, 16384, 96},
                 {"FAT32, 4 KiB clusters, partitioned", FM_FAT32, 4096, 600}};
  std::printf("layer, sequential 64 MiB in 1 MiB calls (best of 5; speed as a fraction of memcpy's):\n");
  for (const auto& c : configs) {
    g_mem.assign(c.disk_mib << 20, 0);
    MKFS_PARM p{};
    p.fmt = c.fmt;
    p.au_size = c.au;
    std::vector<BYTE> work(65536);
    if (f_mkfs("0:", &p, work.data(), static_cast<UINT>(work.size())) != FR_OK) return std::puts("f_mkfs failed"), 1;
    static FATFS fs;
    if (f_mount(&fs, "0:", 1) != FR_OK) return std::puts("f_mount failed"), 1;
    double wbest = 1e9, rbest = 1e9, mbest = 1e9;
    uint64_t wcalls = 0, rcalls = 0;
    for (int rep = 0; rep < 5; rep++) {
      FIL f;
      UINT n;
      g_writes = 0;
      double t0 = now();
      if (f_open(&f, "/big file.bin", FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) return 1;
      for (size_t o = 0; o < kFile; o += kChunk) {
        if (f_write(&f, data.data() + o, kChunk, &n) != FR_OK || n != kChunk) return std::puts("write failed"), 1;
      }
      if (f_close(&f) != FR_OK) return 1;
      wbest = std::min(wbest, now() - t0);
      wcalls = g_writes;
      g_reads = 0;
      t0 = now();
      if (f_open(&f, "/big file.bin", FA_READ) != FR_OK) return 1;
      for (size_t o = 0; o < kFile; o += kChunk) {
        if (f_read(&f, back.data() + o, kChunk, &n) != FR_OK || n != kChunk) return std::puts("read failed"), 1;
      }
      f_close(&f);
      rbest = std::min(rbest, now() - t0);
      rcalls = g_reads;
      if (std::memcmp(data.data(), back.data(), kFile) != 0) return std::puts("read back differs"), 1;
      t0 = now();
      for (size_t o = 0; o < kFile; o += kChunk) std::memcpy(back.data() + o, data.data() + o, kChunk);
      mbest = std::min(mbest, now() - t0);
    }
    f_mount(nullptr, "0:", 0);
    double mib = kFile / 1048576.0;
    double min_calls = 1048576.0 / c.au;
    std::printf("  %s\n", c.name);
    std::printf("    write %8.0f MB/s  %5.2f of memcpy   disk_write %6.1f calls/MiB (minimum %.0f)\n",
                kFile / wbest / 1e6, mbest / wbest, wcalls / mib, min_calls);
    std::printf("    read  %8.0f MB/s  %5.2f of memcpy   disk_read  %6.1f calls/MiB (minimum %.0f)\n",
                kFile / rbest / 1e6, mbest / rbest, rcalls / mib, min_calls);
    std::printf("    memcpy %7.0f MB/s\n", kFile / mbest / 1e6);
  }

  // ---- fattool put against mcopy ----
  std::string fattool = argc > 1 ? argv[1] : FATTOOL_PATH;
  char tmpl[] = "/tmp/bench-fat-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::ofstream(dir + "/src.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(kFile));
  if (sh(fattool + " mkfs " + dir + "/base.img --size-mb 128 --type fat32 > /dev/null") != 0) return std::puts("mkfs failed"), 1;
  double tbest = 1e9, mbest = 1e9, tcpu = 1e9, mcpu = 1e9;
  // Alternate which tool goes first, so that neither always meets a colder
  // page cache.
  auto run_fattool = [&] {
    sh("sync");
    double t0 = now(), c0 = child_cpu();
    if (sh(fattool + " put " + dir + "/a.img " + dir + "/src.bin /big.bin") != 0) std::exit(std::puts("fattool put failed"));
    tbest = std::min(tbest, now() - t0);
    tcpu = std::min(tcpu, child_cpu() - c0);
  };
  auto run_mcopy = [&] {
    sh("sync");
    double t0 = now(), c0 = child_cpu();
    if (sh("MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mcopy -i " + dir + "/b.img@@32256 " + dir + "/src.bin ::/big.bin") != 0)
      std::exit(std::puts("mcopy failed"));
    mbest = std::min(mbest, now() - t0);
    mcpu = std::min(mcpu, child_cpu() - c0);
  };
  for (int rep = 0; rep < 7; rep++) {
    sh("cp --sparse=always " + dir + "/base.img " + dir + "/a.img && cp --sparse=always " + dir + "/base.img " + dir + "/b.img");
    if (rep % 2) {
      run_mcopy();
      run_fattool();
    } else {
      run_fattool();
      run_mcopy();
    }
  }
  bool same = sh("bash -c 'cmp -s " + dir + "/src.bin <(MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mtype -i " + dir +
                 "/a.img@@32256 ::/big.bin)'") == 0;
  std::printf("fattool put vs mcopy, 64 MiB into a partitioned 128 MiB FAT32 image (best of 7):\n");
  std::printf("  fattool put %6.0f MB/s elapsed (%.3f s), %.3f s CPU\n", kFile / tbest / 1e6, tbest, tcpu);
  std::printf("  mcopy       %6.0f MB/s elapsed (%.3f s), %.3f s CPU\n", kFile / mbest / 1e6, mbest, mcpu);
  std::printf("  fattool put / mcopy: %.2f x the elapsed time, %.2f x the CPU time (goal: at most 1.00)\n",
              tbest / mbest, tcpu / mcpu);
  std::printf("  file read back by mtype: %s\n", same ? "identical" : "DIFFERENT");
  sh("rm -rf " + dir);
  return same ? 0 : 1;
}
