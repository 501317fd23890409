// Power loss: the drive silently drops every write after the n-th. For each
// n, after remounting, every file closed before the cut reads back intact
// and fsck.fat finds no clusters shared between files.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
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

// ---- a workload that also deletes, renames, truncates and replaces ----

// What one path holds once a step has completed (nullopt: absent). While a
// step is in progress its path may hold the state before it or after it;
// a step that rewrites a file may also leave a prefix of the new content.
struct Event {
  std::string path;
  std::optional<std::string> state;
  bool rewrite;          // the content is written anew (CREATE_ALWAYS)
  bool rename;           // the path is the new name of a renamed file
  uint64_t writes_done;  // write calls issued when the step returned
  uint64_t writes_begin; // write calls issued when the step began
};

class Churn {
 public:
  explicit Churn(std::vector<Event>& log) : log_(log) {}

  void run() {
    f_mkdir("/keys");
    f_mkdir("/keys/app1");
    f_mkdir("/spare");
    for (int i = 0; i < 20; i++) {
      // Long names make entries span several slots; the directory grows.
      std::string p = "/keys/app1/container number " + std::to_string(i) + ".bin";
      put(p, random_bytes(60 + static_cast<size_t>(i) * 173 % 2500, static_cast<uint32_t>(i)));
      if (i % 5 == 1) put("/keys/app1/container number " + std::to_string(i - 1) + ".bin",
                          random_bytes(1800, static_cast<uint32_t>(50 + i)));  // replaced
      if (i % 5 == 2) truncate("/keys/app1/container number " + std::to_string(i - 1) + ".bin", 100);
      if (i % 5 == 3) rename("/keys/app1/container number " + std::to_string(i - 3) + ".bin",
                             "/keys/renamed " + std::to_string(i) + ".bin");
      if (i % 5 == 4) unlink("/keys/app1/container number " + std::to_string(i - 2) + ".bin");
      if (i % 7 == 6) rename("/keys/renamed " + std::to_string(i - 3) + ".bin", "/spare/moved.bin");
      if (i % 6 == 0) append("/keys/app1/container number " + std::to_string(i) + ".bin",
                             random_bytes(700, static_cast<uint32_t>(90 + i)));
    }
  }

  // Every path any step touched.
  const std::set<std::string>& paths() const { return paths_; }

 private:
  void record(const std::string& path, std::optional<std::string> state, bool rewrite, uint64_t begin,
              bool renamed = false) {
    paths_.insert(path);
    log_.push_back({path, std::move(state), rewrite, renamed, g_disk.writes, begin});
  }

  void put(const std::string& path, const std::string& data) {
    uint64_t b = g_disk.writes;
    if (write_file(path, data) == FR_OK) {
      cur_[path] = data;
      record(path, data, true, b);
    }
  }
  void append(const std::string& path, const std::string& more) {
    auto it = cur_.find(path);
    if (it == cur_.end()) return;
    uint64_t b = g_disk.writes;
    if (write_file(path, more, FA_WRITE | FA_OPEN_APPEND) == FR_OK) {
      it->second += more;
      record(path, it->second, false, b);
    }
  }
  void truncate(const std::string& path, FSIZE_t at) {
    auto it = cur_.find(path);
    if (it == cur_.end() || it->second.size() <= at) return;
    uint64_t b = g_disk.writes;
    FIL f;
    if (f_open(&f, path.c_str(), FA_WRITE) != FR_OK) return;
    FRESULT r = f_lseek(&f, at);
    if (r == FR_OK) r = f_truncate(&f);
    FRESULT rc = f_close(&f);
    if (r == FR_OK && rc == FR_OK) {
      it->second.resize(static_cast<size_t>(at));
      record(path, it->second, false, b);
    }
  }
  void rename(const std::string& from, const std::string& to) {
    auto it = cur_.find(from);
    if (it == cur_.end()) return;
    uint64_t b = g_disk.writes;
    if (f_rename(from.c_str(), to.c_str()) == FR_OK) {
      std::string data = it->second;
      cur_.erase(it);
      cur_[to] = data;
      record(to, data, false, b, true);
      record(from, std::nullopt, false, b);
    }
  }
  void unlink(const std::string& path) {
    auto it = cur_.find(path);
    if (it == cur_.end()) return;
    uint64_t b = g_disk.writes;
    if (f_unlink(path.c_str()) == FR_OK) {
      cur_.erase(it);
      record(path, std::nullopt, false, b);
    }
  }

  std::vector<Event>& log_;
  std::map<std::string, std::string> cur_;
  std::set<std::string> paths_;
};

// fsck.fat -n findings a cut may leave: clusters no entry reaches (and the
// free count that goes with them), a second FAT one write behind the first
// (which is written first and is the one used), long-name slots of an entry
// being made or removed across a sector edge (no cluster involved), and a
// chain longer than its file's size
// while a file grows or shrinks (the size is written last when a file grows
// and first when it shrinks; nothing is lost either way). Anything else, a
// size past the chain, shared clusters, free clusters in a chain or bad
// entries, is damage.
std::vector<std::string> fsck_damage(const std::string& out, bool renaming) {
  std::vector<std::string> bad;
  std::istringstream in(out);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) {  // version line
      first = false;
      continue;
    }
    auto has = [&](const char* s) { return line.find(s) != std::string::npos; };
    if (line.empty() || has("unused clusters") || has("Free cluster summary") || has("lost") ||
        has("Leaving filesystem unchanged") || has("files, ") || has("cluster chain length is >") ||
        has("Truncating file to") || has("Reclaim") || has("/") || has("FATs differ but appear to be intact") ||
        has("Using first FAT") || has("Auto-correcting") || has("Orphaned long file name part") ||
        has("Auto-deleting"))
      continue;
    // While a file is renamed, its new entry is written before the old one
    // is removed: a cut in between leaves both names on one chain (fsck
    // then empties the second and reports that one's size as well).
    if (renaming && (has("share clusters") || has("Truncating second to 0 bytes") ||
                     has("cluster chain length is 0 bytes")))
      continue;
    bad.push_back(line);
  }
  // A size past the chain reads "cluster chain length is N bytes" (no ">").
  size_t pos = 0;
  while ((pos = out.find("cluster chain length is ", pos)) != std::string::npos) {
    pos += 24;
    if (out[pos] != '>' && !(renaming && out.compare(pos, 7, "0 bytes") == 0))
      bad.push_back("size reaches past the chain");
  }
  return bad;
}

struct ChurnBase {
  const char* name;
  int fat_bits;  // 0: formatted by the layer as FAT32
  int size_mib;
  int spc;
};

class ChurnPowerLoss : public testing::TestWithParam<ChurnBase> {};

TEST_P(ChurnPowerLoss, EveryCutLeavesClosedFilesIntactAndOnlyLostClusters) {
  TempDir tmp;
  std::string img = tmp.file("base.img");
  const ChurnBase& b = GetParam();
  if (b.fat_bits) {
    make_mkfs_image(img, b.fat_bits, b.spc, b.size_mib, false);
    g_disk.load_file(img);
  } else {
    g_disk.reset(static_cast<uint64_t>(b.size_mib) << 11);
    MKFS_PARM p{};
    p.fmt = FM_FAT32 | FM_SFD;
    ASSERT_EQ(f_mkfs("0:", &p, nullptr, 0), FR_OK);
  }
  // Free space full of old directory entries that look alive.
  ASSERT_EQ(mount_volume(), FR_OK);
  {
    uint8_t ent[32] = {'G', 'H', 'O', 'S', 'T', ' ', ' ', ' ', 'B', 'I', 'N', 0x20};
    ent[26] = 3;
    ent[28] = 0x10;
    std::string pattern(reinterpret_cast<char*>(ent), 32);
    FATFS* fs;
    DWORD nfree;
    ASSERT_EQ(f_getfree("0:", &nfree, &fs), FR_OK);
    // The first 2 MiB of free space is where the workload allocates.
    size_t room = std::min<size_t>(static_cast<size_t>(nfree) * fs->csize * 512, 2u << 20);
    std::string data;
    while (data.size() < room) data += pattern;
    data.resize(room);
    ASSERT_EQ(write_file("/ghosts", data), FR_OK);
    ASSERT_EQ(f_unlink("/ghosts"), FR_OK);
  }
  const MemDisk base = g_disk.snapshot();

  g_disk.reset_counters();
  std::vector<Event> full;
  Churn whole(full);
  whole.run();
  const uint64_t total = g_disk.writes;
  const std::set<std::string> known = whole.paths();
  ASSERT_GT(full.size(), 40u);
  g_disk.save_file(img);
  std::string out;
  ASSERT_TRUE(fsck_clean(img, 0, &out)) << "after the whole workload:\n" << out;

  int fscks = 0;
  for (uint64_t n = 0; n <= total; n++) {
    g_disk = base.snapshot();
    ASSERT_EQ(mount_volume(), FR_OK);
    g_disk.reset_counters();
    g_disk.drop_after = static_cast<long long>(n);
    std::vector<Event> log;
    Churn(log).run();
    g_disk.drop_after = -1;
    ASSERT_EQ(mount_volume(), FR_OK) << "cut after write " << n;
    SCOPED_TRACE("cut after write " + std::to_string(n) + " of " + std::to_string(total));

    // Each path: the state of the last step completed before the cut, or
    // of the step in progress at the cut.
    std::map<std::string, std::vector<const Event*>> by_path;
    for (const auto& e : log) by_path[e.path].push_back(&e);
    bool in_rename = false;
    for (const auto& e : log) in_rename |= e.rename && e.writes_begin <= n && n < e.writes_done;
    for (const auto& [path, events] : by_path) {
      const Event* last = nullptr;
      const Event* next = nullptr;
      for (const Event* e : events) {
        if (e->writes_done <= n) last = e;
        else if (!next) next = e;
      }
      if (!last && !next) continue;
      FRESULT r;
      std::optional<std::string> got = read_file(path, &r);
      if (!got && r != FR_NO_FILE) ADD_FAILURE() << path << " unreadable: " << fr_str(r);
      auto fits = [&](const Event* e) {
        if (!e) return !got.has_value();
        if (got == e->state) return true;
        return e->rewrite && got && e->state && e->state->compare(0, got->size(), *got) == 0;
      };
      bool ok = fits(last) || (next && fits(next));
      EXPECT_TRUE(ok) << path << (got ? " holds " + std::to_string(got->size()) + " bytes" : " is absent");
    }
    // No entry that no step made (stale entries of deleted data).
    FRESULT r;
    for (const auto& [rel, content] : walk("/", &r)) {
      if (content == "<dir>") continue;
      EXPECT_TRUE(known.count("/" + rel)) << "unexpected entry /" << rel;
    }
    EXPECT_EQ(r, FR_OK);
    if (n % 4 == 0 || n == total) {
      g_disk.save_file(img);
      fsck_clean(img, 0, &out);
      fscks++;
      std::vector<std::string> bad = fsck_damage(out, in_rename);
      EXPECT_TRUE(bad.empty()) << out;
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(fscks, 20);
  f_mount(nullptr, "0:", 0);
}

const ChurnBase kChurnBases[] = {
    {"Fat12", 12, 2, 1}, {"Fat16", 16, 8, 2}, {"Fat32", 0, 34, 1}};

INSTANTIATE_TEST_SUITE_P(Volumes, ChurnPowerLoss, testing::ValuesIn(kChurnBases),
                         [](const testing::TestParamInfo<ChurnBase>& i) { return std::string(i.param.name); });

}  // namespace
