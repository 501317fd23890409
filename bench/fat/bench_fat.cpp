// bench_fat: throughput of the FAT layer on an in-memory drive against a
// plain memcpy of the same bytes, disk calls per MiB against one call per
// cluster, and `fattool put`/`get` against `mcopy` in and out of the same
// kind of image with 1, 4 and 16 KiB clusters, all measured in this one run.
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

// The whole simulated drive, 512-byte sectors laid end to end; each configuration reassigns it,
// and disk_read/disk_write check every request against its current size.
std::vector<BYTE> g_mem;
// Calls (not sectors) made to disk_read and disk_write; each is zeroed just before its timed pass,
// so the figure kept covers one 64 MiB transfer.
uint64_t g_reads, g_writes;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time (user + system) of all children waited for so far.
double child_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  // Sums user and system time, seconds plus microseconds. The value only grows as children are
  // reaped, so callers take the difference between two readings.
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  // A child killed by a signal yields -1 rather than an exit code, so it never passes a `!= 0`
  // test.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

extern "C" {
// Only drive 0 exists; any other number reports no disk, and disk_initialize answers with the same
// status.
DSTATUS disk_status(BYTE pdrv) { return pdrv ? STA_NODISK : 0; }
DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
  // Rejects any request that would run past the end. On the 96 MiB drive (196608 sectors), sector
  // 196607 with count 1 ends exactly at the size and is accepted; count 2 is refused.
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
  // The sector count follows the buffer's size. CTRL_SYNC succeeds with nothing to do, since the
  // writes already went to memory; any other command is refused.
  if (cmd == GET_SECTOR_COUNT) *static_cast<LBA_t*>(buff) = g_mem.size() / 512;
  else if (cmd == GET_SECTOR_SIZE) *static_cast<WORD*>(buff) = 512;
  else if (cmd == GET_BLOCK_SIZE) *static_cast<DWORD*>(buff) = 1;
  else if (cmd != CTRL_SYNC) return RES_PARERR;
  return RES_OK;
}
// Every file gets the same fixed timestamp instead of the clock's.
DWORD get_fattime(void) { return FAT_FIXED_FATTIME; }
}

int main(int argc, char** argv) {
  // 64 calls of 1 MiB make up each 64 MiB transfer.
  const size_t kFile = 64u << 20, kChunk = 1u << 20;
  std::vector<char> data(kFile), back(kFile);
  // A fixed seed gives the same contents in every run.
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
    // A fresh zeroed drive per configuration, so nothing from the previous format remains.
    g_mem.assign(c.disk_mib << 20, 0);
    MKFS_PARM p{};
    p.fmt = c.fmt;
    p.au_size = c.au;
    std::vector<BYTE> work(65536);
    if (f_mkfs("0:", &p, work.data(), static_cast<UINT>(work.size())) != FR_OK) return std::puts("f_mkfs failed"), 1;
    // FatFs keeps a pointer to this object until the unmount below; static storage keeps it alive
    // across the loop.
    static FATFS fs;
    if (f_mount(&fs, "0:", 1) != FR_OK) return std::puts("f_mount failed"), 1;
    double wbest = 1e9, rbest = 1e9, mbest = 1e9;
    uint64_t wcalls = 0, rcalls = 0;
    // Times keep the best of five repetitions; call counts come from the last one.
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
      // Includes f_open and f_close, so the directory and FAT updates made on close are counted in
      // the write time.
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
      // Checked after every repetition, not only the last.
      if (std::memcmp(data.data(), back.data(), kFile) != 0) return std::puts("read back differs"), 1;
      t0 = now();
      // The baseline copies the same bytes in the same 1 MiB pieces.
      for (size_t o = 0; o < kFile; o += kChunk) std::memcpy(back.data() + o, data.data() + o, kChunk);
      mbest = std::min(mbest, now() - t0);
    }
    f_mount(nullptr, "0:", 0);
    double mib = kFile / 1048576.0;
    // One disk call per cluster: 1 MiB / 16384 gives 64, 1 MiB / 4096 gives 256.
    double per_cluster = 1048576.0 / c.au;
    std::printf("  %s\n", c.name);
    // "of memcpy" is mbest/wbest: 0.50 means the layer writes at half memcpy's speed.
    std::printf("    write %8.0f MB/s  %5.2f of memcpy   disk_write %6.1f calls/MiB (one per cluster: %.0f)\n",
                kFile / wbest / 1e6, mbest / wbest, wcalls / mib, per_cluster);
    std::printf("    read  %8.0f MB/s  %5.2f of memcpy   disk_read  %6.1f calls/MiB (one per cluster: %.0f)\n",
                kFile / rbest / 1e6, mbest / rbest, rcalls / mib, per_cluster);
    std::printf("    memcpy %7.0f MB/s\n", kFile / mbest / 1e6);
  }

  // ---- fattool put/get against mcopy in/out ----
  std::string fattool = argc > 1 ? argv[1] : FATTOOL_PATH;
  char tmpl[] = "/tmp/bench-fat-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  {
    // The source is written the ordinary way, in 64 KiB pieces.
    std::ofstream src(dir + "/src.bin", std::ios::binary);
    for (size_t o = 0; o < kFile; o += 65536) src.write(data.data() + o, 65536);
  }
  // Prefixed to every mtools command; MTOOLSRC points at an empty file so no user configuration
  // applies.
  const std::string mt = "MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null ";
  struct Layout {
    const char* type;
    int cluster;
  } layouts[] = {{"fat32", 1024}, {"fat16", 4096}, {"fat16", 16384}};
  std::printf("fattool against mtools, 64 MiB into and out of a 128 MiB image (best of 3; CPU time of the child;\n"
              "goal: fattool at most 1.00 x mtools; put and mcopy in both end with an fsync of the image):\n");
  bool same = true;
  for (const Layout& l : layouts) {
    if (sh(fattool + " mkfs " + dir + "/base.img --force --sfd --size-mb 128 --type " + l.type + " --cluster " +
           std::to_string(l.cluster) + " > /dev/null") != 0)
      return std::puts("mkfs failed"), 1;
    struct Best {
      double wall = 1e9, cpu = 1e9;
    } put, mcopy_in, get, mcopy_out;
    // Keeps the best wall and child CPU time separately. A failed command ends the process with
    // status 1, since the printf count is positive.
    auto timed = [&](Best& b, const std::string& cmd) {
      double t0 = now(), c0 = child_cpu();
      if (sh(cmd) != 0) std::exit(std::printf("failed: %s\n", cmd.c_str()) > 0);
      b.wall = std::min(b.wall, now() - t0);
      b.cpu = std::min(b.cpu, child_cpu() - c0);
    };
    for (int rep = 0; rep < 3; rep++) {
      // Both tools start each repetition from sparse copies of the same freshly made image, and
      // old outputs are removed first.
      sh("cp --sparse=always " + dir + "/base.img " + dir + "/a.img && cp --sparse=always " + dir + "/base.img " + dir +
         "/b.img; rm -f " + dir + "/out*");
      // Alternate which tool goes first, so that neither always meets a
      // colder page cache.
      std::string p1 = fattool + " put " + dir + "/a.img " + dir + "/src.bin /big.bin";
      // fattool put ends with an fsync of the image; mcopy gets the same.
      std::string p2 = mt + "mcopy -i " + dir + "/b.img " + dir + "/src.bin ::/big.bin && sync " + dir + "/b.img";
      std::string g1 = fattool + " get " + dir + "/a.img /big.bin " + dir + "/out1";
      std::string g2 = mt + "mcopy -i " + dir + "/b.img ::/big.bin " + dir + "/out2";
      // Odd repetitions run mcopy first, even ones fattool.
      if (rep % 2) {
        timed(mcopy_in, p2), timed(put, p1), timed(mcopy_out, g2), timed(get, g1);
      } else {
        timed(put, p1), timed(mcopy_in, p2), timed(get, g1), timed(mcopy_out, g2);
      }
    }
    // Checks fattool both ways: its own get must return the source, and mtype must read the same
    // bytes from the image fattool's put wrote.
    bool ok = sh("cmp -s " + dir + "/src.bin " + dir + "/out1") == 0 &&
              sh("bash -c 'cmp -s " + dir + "/src.bin <(" + mt + "mtype -i " + dir + "/a.img ::/big.bin)'") == 0;
    // One failed layout is enough to make the process exit with status 1, after every layout has
    // been measured.
    same = same && ok;
    std::printf("  %s, %2d KiB clusters:\n", l.type, l.cluster / 1024);
    std::printf("    put %6.0f MB/s (%.3f s, %.3f s CPU)  mcopy+sync %6.0f MB/s (%.3f s, %.3f s CPU)  "
                "put/mcopy %.2f x elapsed, %.2f x CPU\n",
                kFile / put.wall / 1e6, put.wall, put.cpu, kFile / mcopy_in.wall / 1e6, mcopy_in.wall, mcopy_in.cpu,
                put.wall / mcopy_in.wall, put.cpu / mcopy_in.cpu);
    std::printf("    get %6.0f MB/s (%.3f s, %.3f s CPU)  mcopy out  %6.0f MB/s (%.3f s, %.3f s CPU)  "
                "get/mcopy %.2f x elapsed, %.2f x CPU\n",
                kFile / get.wall / 1e6, get.wall, get.cpu, kFile / mcopy_out.wall / 1e6, mcopy_out.wall, mcopy_out.cpu,
                get.wall / mcopy_out.wall, get.cpu / mcopy_out.cpu);
    std::printf("    copies read back (get, mtype): %s\n", ok ? "identical" : "DIFFERENT");
  }
  // Removes the source, the images and the outputs together.
  sh("rm -rf " + dir);
  return same ? 0 : 1;
}
