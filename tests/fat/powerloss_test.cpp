// Power loss: the drive silently drops every write after the n-th. For each
// n, after remounting, every file closed before the cut reads back intact
// and fsck.fat finds no clusters shared between files.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "mem_disk.h"
#include "test_util.h"

namespace {

struct Version {
  std::string path;
  std::string content;
  uint64_t writes_when_closed;  // write calls issued when f_close returned
};

// Creates and appends; logs each version whose close reported success.
// Results are not asserted: after the cut the layer may see stale sectors.
void workload(std::vector<Version>& log) {
  std::map<std::string, std::string> current;
  f_mkdir("/logs");
  auto close_ok = [&](const std::string& path, const std::string& content, FRESULT r) {
    if (r == FR_OK) {
      current[path] = content;
      log.push_back({path, content, g_disk.writes});
    }
  };
  const size_t sizes[] = {100, 700, 3000, 512, 1500, 9000, 40, 2048};
  for (int i = 0; i < 12; i++) {
    std::string path = "/logs/record file number " + std::to_string(i) + ".dat";
    std::string data = random_bytes(sizes[i % std::size(sizes)], static_cast<uint32_t>(i));
    close_ok(path, data, write_file(path, data));
    if (i % 3 == 2) {
      std::string prev = "/logs/record file number " + std::to_string(i - 2) + ".dat";
      std::string more = random_bytes(900 + static_cast<size_t>(i) * 37, static_cast<uint32_t>(100 + i));
      auto it = current.find(prev);
      if (it != current.end()) close_ok(prev, it->second + more, write_file(prev, more, FA_WRITE | FA_OPEN_APPEND));
    }
    if (i % 4 == 3) {
      std::string root = "/root file " + std::to_string(i);
      close_ok(root, "root", write_file(root, "root"));
    }
  }
}

struct Base {
  const char* name;
  int fat_bits;  // 0: formatted by the layer as FAT32
  int size_mib;
};

class PowerLoss : public testing::TestWithParam<Base> {};

TEST_P(PowerLoss, ClosedFilesSurviveEveryCut) {
  TempDir tmp;
  std::string img = tmp.file("base.img");
  if (GetParam().fat_bits) {
    make_mkfs_image(img, GetParam().fat_bits, 1, GetParam().size_mib, false);
    g_disk.load_file(img);
  } else {
    g_disk.reset(static_cast<uint64_t>(GetParam().size_mib) << 11);
    MKFS_PARM p{};
    p.fmt = FM_FAT32 | FM_SFD;
    ASSERT_EQ(f_mkfs("0:", &p, nullptr, 0), FR_OK);
  }
  const MemDisk base = g_disk.snapshot();

  // A full run tells how many writes the workload issues.
  ASSERT_EQ(mount_volume(), FR_OK);
  g_disk.reset_counters();
  std::vector<Version> full;
  workload(full);
  const uint64_t total = g_disk.writes;
  ASSERT_GT(total, 50u);
  ASSERT_EQ(full.size(), 12u + 4u + 3u);

  int checked_fsck = 0;
  for (uint64_t n = 0; n <= total; n++) {
    g_disk = base.snapshot();
    ASSERT_EQ(mount_volume(), FR_OK);
    g_disk.reset_counters();
    g_disk.drop_after = static_cast<long long>(n);
    std::vector<Version> log;
    workload(log);
    g_disk.drop_after = -1;
    ASSERT_EQ(mount_volume(), FR_OK) << "cut after write " << n;

    // Per file: the last version closed before the cut, and the one after
    // it (its close may have completed exactly at the cut).
    std::map<std::string, std::vector<const Version*>> by_path;
    for (const auto& v : log) by_path[v.path].push_back(&v);
    for (const auto& [path, versions] : by_path) {
      const Version* last = nullptr;
      const Version* next = nullptr;
      for (const Version* v : versions) {
        if (v->writes_when_closed <= n) last = v;
        else if (!next) next = v;
      }
      if (!last) continue;
      FRESULT r;
      auto got = read_file(path, &r);
      ASSERT_TRUE(got.has_value()) << path << " lost after cut at write " << n << ": " << fr_str(r);
      bool ok = *got == last->content || (next && *got == next->content);
      EXPECT_TRUE(ok) << path << " damaged after cut at write " << n << " (size " << got->size() << ", closed size "
                      << last->content.size() << ")";
    }
    if (n % 4 == 0 || n == total) {
      g_disk.save_file(img);
      std::string out;
      fsck_clean(img, 0, &out);
      checked_fsck++;
      EXPECT_EQ(out.find("share clusters"), std::string::npos) << "cut at write " << n << ":\n" << out;
      EXPECT_EQ(out.find("ross-link"), std::string::npos) << "cut at write " << n << ":\n" << out;
    }
  }
  EXPECT_GT(checked_fsck, 10);
  f_mount(nullptr, "0:", 0);
}

const Base kBases[] = {{"Fat12TwoFats", 12, 2}, {"Fat16TwoFats", 16, 8}, {"Fat32OneFat", 0, 40}};

INSTANTIATE_TEST_SUITE_P(Volumes, PowerLoss, testing::ValuesIn(kBases),
                         [](const testing::TestParamInfo<Base>& i) { return std::string(i.param.name); });

}  // namespace
