// What reaches the medium and in which order: no leftover memory in sector
// slack, no stale data exposed by growth, entries written around a cut so
// that they never name freed clusters, errors that stick, and failures that
// leave the volume as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "mem_disk.h"
#include "test_util.h"

namespace {

FATFS* mounted() {
  DWORD n;
  FATFS* fs = nullptr;
  EXPECT_EQ(f_getfree("0:", &n, &fs), FR_OK);
  return fs;
}

void fresh(int size_mib, DWORD au, BYTE fmt = FM_FAT | FM_SFD) {
  g_disk.reset(static_cast<uint64_t>(size_mib) << 11);
  MKFS_PARM p{};
  p.fmt = fmt;
  p.au_size = au;
  ASSERT_EQ(f_mkfs("0:", &p, nullptr, 0), FR_OK);
  ASSERT_EQ(mount_volume(), FR_OK);
}

uint64_t cluster_offset(FATFS* fs, CLST_t cl) {
  return (static_cast<uint64_t>(fs->database) + static_cast<uint64_t>(cl - 2) * fs->csize) * 512;
}

// Fills every free cluster with bytes of the given pattern, then deletes
// the file again: the free space is left full of stale contents.
void leave_stale_free_space(const std::string& pattern) {
  FATFS* fs = mounted();
  DWORD nfree;
  ASSERT_EQ(f_getfree("0:", &nfree, &fs), FR_OK);
  std::string data;
  size_t room = static_cast<size_t>(nfree) * fs->csize * 512;
  while (data.size() < room) data += pattern;
  data.resize(room);
  ASSERT_EQ(write_file("/stale.bin", data), FR_OK);
  ASSERT_EQ(f_unlink("/stale.bin"), FR_OK);
}

class Integrity : public testing::Test {
 protected:
  void TearDown() override { f_mount(nullptr, "0:", 0); }
};

// ---- what the slack of a sector and a gap hold ----

struct WriteStep {
  long long seek;  // position to seek to first, -1 none
  size_t len;      // bytes of 'x' written there
};

struct SlackCase {
  const char* name;
  std::vector<WriteStep> steps;
};

const SlackCase kSlackCases[] = {
    {"OneByte", {{-1, 1}}},
    {"SecondSectorAfterAFullOne", {{-1, 600}}},
    {"PiecesAcrossSectors", {{-1, 300}, {-1, 300}, {-1, 10}}},
    {"SeekGapWithinACluster", {{-1, 1}, {1500, 1}}},
    {"SeekGapOverClusters", {{-1, 10}, {9000, 3}}},
    {"SeekFromEmpty", {{5000, 2}}},
    {"SeekAfterTruncateMidSector", {{-1, 400}, {100, 0}, {-2, 0}, {700, 1}}},
};

class Slack : public Integrity, public testing::WithParamInterface<SlackCase> {};

TEST_P(Slack, BytesPastTheDataAreZerosOnTheMediumAndInTheFile) {
  fresh(1, 1024);
  leave_stale_free_space(std::string(31, '\xEE') + "S");
  // The file structure sits in memory full of a marker, as a caller's stack
  // would hold other data.
  alignas(FIL) unsigned char raw[sizeof(FIL)];
  std::memset(raw, 0xA5, sizeof raw);
  FIL& f = *reinterpret_cast<FIL*>(raw);
  ASSERT_EQ(f_open(&f, "/short.txt", FA_READ | FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  std::string model;
  for (const WriteStep& s : GetParam().steps) {
    if (s.seek == -2) {
      ASSERT_EQ(f_truncate(&f), FR_OK);
      model.resize(static_cast<size_t>(f_tell(&f)));
      continue;
    }
    if (s.seek >= 0) {
      ASSERT_EQ(f_lseek(&f, static_cast<FSIZE_t>(s.seek)), FR_OK);
      if (model.size() < static_cast<size_t>(s.seek)) model.resize(static_cast<size_t>(s.seek), '\0');
    }
    size_t pos = static_cast<size_t>(f_tell(&f));
    std::string data(s.len, 'x');
    UINT bw;
    ASSERT_EQ(f_write(&f, data.data(), static_cast<UINT>(data.size()), &bw), FR_OK);
    ASSERT_EQ(bw, data.size());
    if (model.size() < pos + s.len) model.resize(pos + s.len, '\0');
    model.replace(pos, s.len, data);
  }
  ASSERT_EQ(f_lseek(&f, f_size(&f)), FR_OK);
  CLST_t last = f.clust;
  ASSERT_EQ(f_close(&f), FR_OK);

  EXPECT_TRUE(read_file("/short.txt").value_or("?") == model) << "a gap does not read back as zeros";
  // The rest of the file's last sector on the image.
  FATFS* fs = mounted();
  uint64_t end = model.size();
  uint64_t sect_in_clu = (end - 1) / 512 % fs->csize;
  uint64_t off = cluster_offset(fs, last) + sect_in_clu * 512;
  std::vector<uint8_t> sector(512);
  g_disk.read_bytes(off, sector.data(), 512);
  ASSERT_EQ(sector[(end - 1) % 512], 'x');
  for (size_t i = (end - 1) % 512 + 1; i < 512; i++) {
    ASSERT_EQ(sector[i], 0) << "slack byte " << i << " of the last sector";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Slack, testing::ValuesIn(kSlackCases),
                         [](const testing::TestParamInfo<SlackCase>& i) { return std::string(i.param.name); });

TEST_F(Integrity, ExpandedAreaReadsAsZeros) {
  fresh(1, 1024);
  leave_stale_free_space("stale!");
  FIL f;
  ASSERT_EQ(f_open(&f, "/e", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  ASSERT_EQ(f_expand(&f, 5000, 1), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_TRUE(read_file("/e").value_or("?") == std::string(5000, '\0'));
}

// ---- order of writes around a cut ----

// Runs op on a copy of the volume for every number of writes it may have
// issued before the power went, then remounts and hands the result to check.
template <typename Op, typename Check>
void cut_after_every_write(Op op, Check check) {
  const MemDisk base = g_disk.snapshot();
  ASSERT_EQ(mount_volume(), FR_OK);
  g_disk.reset_counters();
  op();
  const uint64_t total = g_disk.writes;
  ASSERT_GT(total, 0u);
  for (uint64_t n = 0; n <= total; n++) {
    g_disk = base.snapshot();
    ASSERT_EQ(mount_volume(), FR_OK);
    g_disk.reset_counters();
    g_disk.drop_after = static_cast<long long>(n);
    op();
    g_disk.drop_after = -1;
    ASSERT_EQ(mount_volume(), FR_OK);
    SCOPED_TRACE("cut after write " + std::to_string(n) + " of " + std::to_string(total));
    check();
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST_F(Integrity, GrowingDirectoryNeverShowsStaleEntries) {
  fresh(1, 512);  // one sector per cluster: 16 entries fill it
  ASSERT_EQ(f_mkdir("/d"), FR_OK);
  std::set<std::string> names;
  for (int i = 0; i < 14; i++) {  // with "." and "..", the cluster is full
    std::string n = "F";  // appended: `"F" + std::string` trips GCC 12's false -Wrestrict
    n.append(std::to_string(i));
    ASSERT_EQ(write_file("/d/" + n, ""), FR_OK);
    names.insert(n);
  }
  // Free space full of entries that look alive and point at cluster 2.
  uint8_t ent[32] = {'S', 'T', 'A', 'L', 'E', ' ', ' ', ' ', 'T', 'X', 'T', 0x20};
  ent[26] = 2;
  ent[28] = 100;
  leave_stale_free_space(std::string(reinterpret_cast<char*>(ent), 32));
  names.insert("NEW");
  cut_after_every_write([] { write_file("/d/NEW", ""); },
                        [&] {
                          FRESULT r;
                          auto tree = walk("/d", &r);
                          for (const auto& [name, content] : tree) {
                            EXPECT_TRUE(names.count(name)) << "entry " << name << " appeared";
                          }
                        });
}

TEST_F(Integrity, NewDirectoryNeverShowsStaleEntries) {
  fresh(1, 512);
  uint8_t ent[32] = {'S', 'T', 'A', 'L', 'E', ' ', ' ', ' ', 'T', 'X', 'T', 0x20};
  ent[26] = 2;
  leave_stale_free_space(std::string(reinterpret_cast<char*>(ent), 32));
  cut_after_every_write([] { f_mkdir("/sub"); },
                        [] {
                          FRESULT r;
                          auto tree = walk("/", &r);
                          for (const auto& [name, content] : tree) {
                            EXPECT_TRUE(name == "sub") << "entry " << name << " appeared";
                          }
                        });
}

struct TruncCase {
  const char* name;
  FSIZE_t at;
};

const TruncCase kTruncCases[] = {{"ToZero", 0}, {"MidSector", 700}, {"ClusterEdge", 2048}, {"MidCluster", 3000}};

class TruncateCut : public Integrity, public testing::WithParamInterface<TruncCase> {};

TEST_P(TruncateCut, SizeNeverReachesPastTheChain) {
  fresh(1, 1024);
  const std::string data = random_bytes(10 * 1024 + 100, 21);
  ASSERT_EQ(write_file("/t", data), FR_OK);
  const FSIZE_t at = GetParam().at;
  cut_after_every_write(
      [at] {
        FIL f;
        if (f_open(&f, "/t", FA_WRITE) != FR_OK) return;
        f_lseek(&f, at);
        f_truncate(&f);
        f_close(&f);
      },
      [&] {
        FRESULT r;
        auto got = read_file("/t", &r);
        ASSERT_TRUE(got.has_value()) << fr_str(r);
        EXPECT_TRUE(*got == data || *got == data.substr(0, static_cast<size_t>(at)))
            << "size " << got->size();
      });
}

INSTANTIATE_TEST_SUITE_P(Cases, TruncateCut, testing::ValuesIn(kTruncCases),
                         [](const testing::TestParamInfo<TruncCase>& i) { return std::string(i.param.name); });

// ---- errors that stick ----

TEST_F(Integrity, EveryCallAfterAWriteErrorReturnsIt) {
  fresh(8, 0);
  // Each check runs on a file whose buffer failed to reach the disk.
  struct Call {
    const char* name;
    FRESULT (*fn)(FIL*);
  };
  const Call calls[] = {
      {"f_sync", [](FIL* f) { return f_sync(f); }},
      {"f_lseek", [](FIL* f) { return f_lseek(f, 0); }},
      {"f_truncate", [](FIL* f) { return f_truncate(f); }},
      {"f_write", [](FIL* f) { UINT bw; return f_write(f, "y", 1, &bw); }},
      {"f_read", [](FIL* f) { char c; UINT br; return f_read(f, &c, 1, &br); }},
      {"f_close", [](FIL* f) { return f_close(f); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    FIL f;
    ASSERT_EQ(f_open(&f, "/w", FA_READ | FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    UINT bw;
    ASSERT_EQ(f_write(&f, std::string(100, 'a').data(), 100, &bw), FR_OK);
    g_disk.fail_write_at = static_cast<long long>(g_disk.writes);  // the buffer's write-back
    EXPECT_EQ(f_write(&f, std::string(1000, 'b').data(), 1000, &bw), FR_DISK_ERR);
    g_disk.fail_write_at = -1;
    EXPECT_EQ(c.fn(&f), FR_DISK_ERR);
    EXPECT_EQ(f_close(&f), c.fn == calls[5].fn ? FR_INVALID_OBJECT : FR_DISK_ERR);
    // The entry was never written with the lost data's size.
    FILINFO fi;
    ASSERT_EQ(f_stat("/w", &fi), FR_OK);
    EXPECT_EQ(fi.fsize, 0u);
  }
}

// ---- failures leave the volume as it was ----

struct DamageCase {
  const char* name;
  int link_index;  // which link of the 3-cluster chain is overwritten (-1: the entry's start)
  uint32_t value;
  FRESULT want;
};

const DamageCase kDamage[] = {
    {"LinkOfOne", 1, 1, FR_INT_ERR},
    {"StartBeyondTheVolume", -1, 0xFF00, FR_INT_ERR},
    {"FreeLinkEndsTheChain", 1, 0, FR_OK},
};

class UnlinkDamaged : public Integrity, public testing::WithParamInterface<DamageCase> {};

TEST_P(UnlinkDamaged, EitherFinishesOrLeavesTheEntry) {
  fresh(8, 1024);  // FAT16
  ASSERT_EQ(write_file("/keep", "k"), FR_OK);
  ASSERT_EQ(write_file("/victim", random_bytes(3000, 5)), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "/victim", FA_READ), FR_OK);
  const CLST_t start = f.obj.sclust;
  ASSERT_EQ(f_close(&f), FR_OK);
  FATFS* fs = mounted();
  ASSERT_EQ(fs->fs_type, FS_FAT16);
  const DamageCase& c = GetParam();
  if (c.link_index < 0) {
    // The start cluster field of the entry: find it by name in the root.
    uint64_t root = static_cast<uint64_t>(fs->dirbase) * 512;
    bool found = false;
    for (int i = 0; i < 16 && !found; i++) {
      uint8_t e[32];
      g_disk.read_bytes(root + i * 32u, e, 32);
      if (std::memcmp(e, "VICTIM     ", 11) == 0) {
        e[26] = static_cast<uint8_t>(c.value);
        e[27] = static_cast<uint8_t>(c.value >> 8);
        g_disk.write_bytes(root + i * 32u, e, 32);
        found = true;
      }
    }
    ASSERT_TRUE(found);
  } else {
    CLST_t cl = start + static_cast<CLST_t>(c.link_index);
    uint8_t v[2] = {static_cast<uint8_t>(c.value), static_cast<uint8_t>(c.value >> 8)};
    g_disk.write_bytes(static_cast<uint64_t>(fs->fatbase) * 512 + cl * 2, v, 2);
  }
  ASSERT_EQ(mount_volume(), FR_OK);  // drop the cached FAT sector
  auto fat_bytes = [fs] {
    std::string b(static_cast<size_t>(fs->fsize) * 512, '\0');
    g_disk.read_bytes(static_cast<uint64_t>(fs->fatbase) * 512, b.data(), b.size());
    return b;
  };
  const std::string fat_before = fat_bytes();
  EXPECT_EQ(f_unlink("/victim"), c.want);
  FILINFO fi;
  EXPECT_EQ(f_stat("/victim", &fi), c.want == FR_OK ? FR_NO_FILE : FR_OK);
  if (c.want != FR_OK) {
    EXPECT_TRUE(fat_bytes() == fat_before) << "clusters were freed";
  }
  EXPECT_EQ(read_file("/keep").value_or(""), "k");
}

INSTANTIATE_TEST_SUITE_P(Cases, UnlinkDamaged, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

// ---- long names: what is accepted is listed ----

struct LongNameCase {
  const char* name;
  int hanzi;  // double-byte characters
  int ascii;  // single-byte characters after them
  bool fits;  // at most 255 bytes in code page 936
};

const LongNameCase kLongNames[] = {
    {"HanziFill254Bytes", 127, 0, true},    {"HanziAndAsciiFill255Bytes", 100, 55, true},
    {"HanziOver255Bytes", 128, 0, false},   {"TwoHundredHanzi", 200, 0, false},
    {"HanziAndAsciiOver255Bytes", 100, 56, false},
};

class LongNames : public Integrity, public testing::WithParamInterface<LongNameCase> {};

TEST_P(LongNames, AcceptedNamesAreListedInFull) {
  fresh(8, 0);
  const LongNameCase& c = GetParam();
  std::string name;
  for (int i = 0; i < c.hanzi; i++) name += "\xD6\xD0";  // U+4E2D
  name += std::string(static_cast<size_t>(c.ascii), 'a');
  ASSERT_EQ(write_file("/x", "x"), FR_OK);
  for (int how = 0; how < 3; how++) {
    SCOPED_TRACE(how == 0 ? "create" : how == 1 ? "mkdir" : "rename");
    FRESULT r = how == 0 ? write_file("/" + name, "data") : how == 1 ? f_mkdir(("/" + name).c_str())
                                                                    : f_rename("/x", ("/" + name).c_str());
    EXPECT_EQ(r, c.fits ? FR_OK : FR_INVALID_NAME);
    DIR d;
    ASSERT_EQ(f_opendir(&d, "/"), FR_OK);
    FILINFO fi;
    std::set<std::string> listed;
    while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) listed.insert(fi.fname);
    ASSERT_EQ(f_closedir(&d), FR_OK);
    EXPECT_EQ(listed.count(name), c.fits ? 1u : 0u);
    EXPECT_EQ(listed.size(), c.fits && how != 2 ? 2u : 1u) << "an entry appears under another name";
    if (c.fits) {
      if (how == 2) ASSERT_EQ(f_rename(("/" + name).c_str(), "/x"), FR_OK);
      else ASSERT_EQ(f_unlink(("/" + name).c_str()), FR_OK);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LongNames, testing::ValuesIn(kLongNames),
                         [](const testing::TestParamInfo<LongNameCase>& i) { return std::string(i.param.name); });

// ---- seeking on a full volume; serial numbers ----

TEST_F(Integrity, SeekThatRunsOutOfSpaceIsReported) {
  fresh(1, 1024);
  FATFS* fs = mounted();
  DWORD nfree;
  ASSERT_EQ(f_getfree("0:", &nfree, &fs), FR_OK);
  const UINT bcs = fs->csize * 512u;
  ASSERT_EQ(write_file("/fill", std::string(static_cast<size_t>(nfree - 2) * bcs, 'f')), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "/g", FA_READ | FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  EXPECT_EQ(f_lseek(&f, 10u * bcs), FR_DENIED);
  EXPECT_EQ(f_size(&f), 2u * bcs);
  EXPECT_EQ(f_tell(&f), f_size(&f));
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_TRUE(read_file("/g").value_or("?") == std::string(2u * bcs, '\0'));
  // Within the space left a seek still succeeds.
  ASSERT_EQ(f_unlink("/g"), FR_OK);
  ASSERT_EQ(f_open(&f, "/g", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  EXPECT_EQ(f_lseek(&f, 2u * bcs), FR_OK);
  EXPECT_EQ(f_size(&f), 2u * bcs);
  ASSERT_EQ(f_close(&f), FR_OK);
}

TEST_F(Integrity, EachFormatGetsItsOwnSerialNumber) {
  struct Kind {
    BYTE fmt;
    int size_mib;
    size_t serial_at;
  };
  for (const Kind& k : {Kind{FM_FAT | FM_SFD, 8, 39}, Kind{FM_FAT32 | FM_SFD, 40, 67}}) {
    std::set<uint32_t> serials;
    for (int i = 0; i < 3; i++) {
      g_disk.reset(static_cast<uint64_t>(k.size_mib) << 11);
      MKFS_PARM p{};
      p.fmt = k.fmt;
      ASSERT_EQ(f_mkfs("0:", &p, nullptr, 0), FR_OK);
      uint8_t b[4];
      g_disk.read_bytes(k.serial_at, b, 4);
      serials.insert(static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24));
    }
    EXPECT_EQ(serials.size(), 3u) << "fmt " << int(k.fmt);
  }
}

}  // namespace
