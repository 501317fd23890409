// Behaviour of the layer on in-memory volumes: locking, mounting rules,
// names, seeking, failures and the documented edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "mem_disk.h"
#include "test_util.h"

namespace {

// A fresh volume formatted by the layer and mounted.
void fresh_volume(BYTE fmt = FM_FAT | FM_SFD, int size_mib = 8, DWORD au = 0) {
  // Shifting mebibytes left by 11 gives 512-byte sectors, since one MiB holds 2048 of them: the
  // default 8 MiB becomes 16384 sectors. Because ASSERT_* inside a void helper only returns from
  // the helper, a failed format or mount leaves the calling test running on a volume it cannot
  // use.
  g_disk.reset(static_cast<uint64_t>(size_mib) << 11);
  MKFS_PARM p{};
  p.fmt = fmt;
  p.au_size = au;
  // No work area is passed (null pointer, length 0), so the layer has to find its own buffer for
  // formatting. An au_size of 0 leaves the cluster size to the layer's choice.
  ASSERT_EQ(f_mkfs("0:", &p, nullptr, 0), FR_OK);
  ASSERT_EQ(mount_volume(), FR_OK);
}

// Each test on this fixture starts from a newly formatted, mounted 8 MiB FAT volume. TearDown
// unregisters it, so a test that swaps in its own volume only has to mount it.
class Layer : public testing::Test {
 protected:
  void SetUp() override { fresh_volume(); }
  void TearDown() override { f_mount(nullptr, "0:", 0); }
};

// ---- lock table ----

struct LockCase {
  const char* name;
  const char* first;  // path opened first
  BYTE first_mode;
  bool first_is_dir;
  const char* second;
  BYTE second_mode;
  FRESULT want;
};

// Both opens succeed only when both are reads of the same file. Any second object fails with
// FR_TOO_MANY_OPEN_FILES, because the lock table holds a single entry. An open directory takes
// that entry just as a file does. A second open of the same file with write access, or after a
// writer, gets FR_LOCKED instead.
const LockCase kLockCases[] = {
    {"ReadThenReadSame", "/a.txt", FA_READ, false, "/a.txt", FA_READ, FR_OK},
    {"ReadThenWriteSame", "/a.txt", FA_READ, false, "/a.txt", FA_WRITE, FR_LOCKED},
    {"WriteThenReadSame", "/a.txt", FA_WRITE, false, "/a.txt", FA_READ, FR_LOCKED},
    {"WriteThenCreateSame", "/a.txt", FA_WRITE, false, "/a.txt", FA_READ | FA_WRITE | FA_CREATE_ALWAYS, FR_LOCKED},
    {"ReadThenReadOther", "/a.txt", FA_READ, false, "/b.txt", FA_READ, FR_TOO_MANY_OPEN_FILES},
    {"ReadThenCreateNew", "/a.txt", FA_READ, false, "/new.txt", FA_WRITE | FA_CREATE_ALWAYS, FR_TOO_MANY_OPEN_FILES},
    {"DirThenFile", "/d", 0, true, "/a.txt", FA_READ, FR_TOO_MANY_OPEN_FILES},
};

class LockTable : public Layer, public testing::WithParamInterface<LockCase> {};

// Every case sets up both files and the directory, so the path and kind of the first object are
// the only things that vary.
TEST_P(LockTable, SecondOpen) {
  const LockCase& c = GetParam();
  ASSERT_EQ(write_file("/a.txt", "a"), FR_OK);
  ASSERT_EQ(write_file("/b.txt", "b"), FR_OK);
  ASSERT_EQ(f_mkdir("/d"), FR_OK);
  FIL f1, f2;
  DIR d1;
  if (c.first_is_dir) {
    ASSERT_EQ(f_opendir(&d1, c.first), FR_OK);
  } else {
    ASSERT_EQ(f_open(&f1, c.first, c.first_mode), FR_OK);
  }
  // When this open fails, f2 is never closed. The reopen after the first object is closed then
  // checks that the failed attempt left no lock behind.
  EXPECT_EQ(f_open(&f2, c.second, c.second_mode), c.want);
  if (c.want == FR_OK) {
    EXPECT_EQ(f_close(&f2), FR_OK);
  }
  if (c.first_is_dir) {
    ASSERT_EQ(f_closedir(&d1), FR_OK);
  } else {
    ASSERT_EQ(f_close(&f1), FR_OK);
  }
  // Once the first object is closed, the second open succeeds.
  ASSERT_EQ(f_open(&f2, c.second, c.second_mode), FR_OK);
  EXPECT_EQ(f_close(&f2), FR_OK);
}

// The generator returns the case's own name, so each test is reported as
// LockTable.SecondOpen/Cases/<name> rather than by its index.
INSTANTIATE_TEST_SUITE_P(Cases, LockTable, testing::ValuesIn(kLockCases),
                         [](const testing::TestParamInfo<LockCase>& i) { return std::string(i.param.name); });

// An open file or directory blocks both removal and rename with FR_LOCKED. After close, the same
// calls succeed.
TEST_F(Layer, OpenObjectsCannotBeDeletedOrRenamed) {
  ASSERT_EQ(write_file("/a.txt", "a"), FR_OK);
  ASSERT_EQ(f_mkdir("/d"), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "/a.txt", FA_READ), FR_OK);
  EXPECT_EQ(f_unlink("/a.txt"), FR_LOCKED);
  EXPECT_EQ(f_rename("/a.txt", "/b.txt"), FR_LOCKED);
  ASSERT_EQ(f_close(&f), FR_OK);
  DIR d;
  ASSERT_EQ(f_opendir(&d, "/d"), FR_OK);
  EXPECT_EQ(f_unlink("/d"), FR_LOCKED);
  EXPECT_EQ(f_rename("/d", "/e"), FR_LOCKED);
  ASSERT_EQ(f_closedir(&d), FR_OK);
  EXPECT_EQ(f_rename("/a.txt", "/b.txt"), FR_OK);
  EXPECT_EQ(f_unlink("/d"), FR_OK);
}

// ---- mounting ----

TEST(Mount, RefusesExfatAndLargeSectorsAndFindsThePartition) {
  TempDir tmp;
  std::string img = tmp.file("s1024.img");
  int st;
  // The -S 1024 option asks mkfs.fat for 1024-byte logical sectors. The layer reports such a
  // volume as FR_NO_FILESYSTEM instead of mounting it.
  std::string out = run("mkfs.fat -C -S 1024 " + shell_quote(img) + " 8192", &st);
  ASSERT_EQ(st, 0) << out;
  // Static storage keeps the FATFS that was handed to f_mount alive even when an ASSERT returns
  // before the unmount at the end.
  static FATFS fs;
  g_disk.load_file(img);
  EXPECT_EQ(f_mount(&fs, "0:", 1), FR_NO_FILESYSTEM);

  // An exFAT boot region: jump, "EXFAT   ", zero legacy parameter block.
  g_disk.reset(65536);
  uint8_t b[512] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
  b[108] = 9;  // bytes per sector shift
  b[109] = 3;
  // The 0x55 0xAA signature at bytes 510–511 makes the sector look like a valid boot sector, so
  // the refusal comes from the exFAT name and not from a missing signature.
  b[510] = 0x55;
  b[511] = 0xAA;
  g_disk.write_bytes(0, b, 512);
  EXPECT_EQ(f_mount(&fs, "0:", 1), FR_NO_FILESYSTEM);

  // The same exFAT region behind a partition table is refused as well; a
  // FAT volume in the second entry is found.
  uint8_t mbr[512] = {};
  // A partition entry is 16 bytes long in the table that starts at byte 446. The type byte sits at
  // offset 4 and the little-endian start sector at offset 8.
  auto entry = [&](int i, uint8_t type, uint32_t start) {
    mbr[446 + i * 16 + 4] = type;
    std::memcpy(mbr + 446 + i * 16 + 8, &start, 4);
  };
  // Type 0x07 points at the exFAT boot region copied to sector 2048, that is, byte offset 2048 ×
  // 512.
  entry(0, 0x07, 2048);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  g_disk.write_bytes(0, mbr, 512);
  g_disk.write_bytes(2048 * 512, b, 512);
  EXPECT_EQ(f_mount(&fs, "0:", 1), FR_NO_FILESYSTEM);

  std::string fat = tmp.file("fat.img");
  make_mkfs_image(fat, 16, 1, 16, false);
  MemDisk vol;
  vol.load_file(fat);
  std::vector<uint8_t> sect(512);
  // The FAT16 image is copied one sector at a time to sector 8192 onward. The disk's sector count
  // is then raised so that the partition lies inside the disk.
  for (uint64_t s = 0; s < vol.sectors; s++) {
    vol.read_bytes(s * 512, sect.data(), 512);
    g_disk.write_bytes((8192 + s) * 512, sect.data(), 512);
  }
  g_disk.sectors = 8192 + vol.sectors;
  // The second entry, type 0x06, is added while the first still points at exFAT. A successful
  // mount then shows that the layer moves on to a later entry, and volbase reports the partition's
  // start sector.
  entry(1, 0x06, 8192);
  g_disk.write_bytes(0, mbr, 512);
  ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
  EXPECT_EQ(fs.fs_type, FS_FAT16);
  EXPECT_EQ(fs.volbase, 8192u);
  f_mount(nullptr, "0:", 0);
}

TEST(Mount, DriveAndRegistrationRules) {
  fresh_volume();
  // Only drive 0 exists. Drive 1 fails for a path, and drive 3 fails for f_chdrive.
  EXPECT_EQ(f_stat("1:/x", nullptr), FR_INVALID_DRIVE);
  EXPECT_EQ(f_chdrive("0:"), FR_OK);
  EXPECT_EQ(f_chdrive("3:"), FR_INVALID_DRIVE);
  ASSERT_EQ(write_file("0:/x.txt", "x"), FR_OK);
  // A path with no drive or leading slash is resolved in the current directory of drive 0, which
  // is the root here.
  EXPECT_EQ(read_file("x.txt").value_or(""), "x");
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  FIL f;
  // Once the volume is unregistered, even opening a file that exists reports FR_NOT_ENABLED.
  EXPECT_EQ(f_open(&f, "/x.txt", FA_READ), FR_NOT_ENABLED);

  // A deferred mount happens at first use.
  static FATFS fs;
  // Option 0 only registers the object: fs_type stays 0 until the first file call mounts the
  // volume.
  ASSERT_EQ(f_mount(&fs, "0:", 0), FR_OK);
  EXPECT_EQ(fs.fs_type, 0);
  EXPECT_EQ(read_file("/x.txt").value_or(""), "x");
  EXPECT_NE(fs.fs_type, 0);

  // A remount invalidates files opened before it.
  ASSERT_EQ(f_open(&f, "/x.txt", FA_READ), FR_OK);
  // A forced remount of the same object makes the earlier FIL stale. Reads and closes on it fail
  // with FR_INVALID_OBJECT.
  ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
  char c;
  UINT br;
  EXPECT_EQ(f_read(&f, &c, 1, &br), FR_INVALID_OBJECT);
  EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
  // ... and the lock table is free again.
  EXPECT_EQ(read_file("/x.txt").value_or(""), "x");

  // Only while the drive cannot be initialised does f_stat report FR_NOT_READY. After noinit is
  // cleared, the same volume works again.
  g_disk.noinit = true;
  EXPECT_EQ(f_stat("/x.txt", nullptr), FR_NOT_READY);
  g_disk.noinit = false;
  // With the medium write-protected, creating a directory fails, but reading the existing file
  // still works.
  g_disk.protect = true;
  EXPECT_EQ(f_mkdir("/p"), FR_WRITE_PROTECTED);
  EXPECT_EQ(read_file("/x.txt").value_or(""), "x");
  g_disk.protect = false;
  f_mount(nullptr, "0:", 0);
}

// ---- names ----

TEST_F(Layer, TimeStampsAreFixed) {
  ASSERT_EQ(f_mkdir("/dir"), FR_OK);
  ASSERT_EQ(write_file("/dir/file.txt", "x"), FR_OK);
  for (const char* p : {"/dir", "/dir/file.txt"}) {
    FILINFO fi;
    ASSERT_EQ(f_stat(p, &fi), FR_OK);
    // The date packs the year offset from 1980 above bit 9, the month in bits 5–8 and the day in
    // bits 0–4. The time puts hours above bit 11, with minutes and two-second units zero. Both the
    // directory and the file carry this same fixed stamp.
    EXPECT_EQ(fi.fdate, (40 << 9) | (11 << 5) | 2) << p;  // 2020-11-02
    EXPECT_EQ(fi.ftime, 15 << 11) << p;                  // 15:00:00
  }
}

TEST_F(Layer, Cp936NamesRoundTrip) {
  const std::string names[] = {"中文.txt", "长文件名测试文档.doc", "混合Mixed名字 with spaces.数据", "€uro.txt",
                               "ＡＢＣ全角.txt"};
  // The path is built by appending: GCC 12 reports a false -Wrestrict
  // overlap inside libstdc++ for `"/" + std::string` at -O2 and above.
  for (const auto& n : names) ASSERT_EQ(write_file(std::string("/").append(to_cp936(n)), n), FR_OK) << n;
  // walk returns a map from UTF-8 names to file contents, so the count and every lookup check the
  // names and data together.
  auto seen = walk("/");
  ASSERT_EQ(seen.size(), std::size(names));
  for (const auto& n : names) {
    EXPECT_EQ(seen[n], n);
  }
  // Full-width letters are matched case-insensitively through Unicode.
  EXPECT_EQ(read_file("/" + to_cp936("ａｂｃ全角.TXT")).value_or(""), "ＡＢＣ全角.txt");
  // A lead byte without a valid trail byte is not a name.
  EXPECT_EQ(write_file("/bad\x81", "x"), FR_INVALID_NAME);
  // 0x81 is a CP936 lead byte, and 0x20 lies outside the trail range 0x40–0xFE. The pair is
  // rejected even when more of the name follows.
  EXPECT_EQ(write_file("/bad\x81\x20.txt", "x"), FR_INVALID_NAME);
}

TEST_F(Layer, InvalidNames) {
  // Each entry holds a character FAT names forbid, or is a name made only of dots or only of a
  // space.
  const char* bad[] = {"/a*b", "/a?b", "/a<b", "/a>b", "/a|b", "/a\"b", "/a:b", "/tab\tname", "/...", "/ "};
  for (const char* n : bad) EXPECT_EQ(write_file(n, "x"), FR_INVALID_NAME) << n;
  // 256 characters is one more than the 255 a long name may hold. The 255-character name must be
  // both created and read back.
  std::string too_long = "/" + std::string(256, 'n');
  EXPECT_EQ(write_file(too_long, "x"), FR_INVALID_NAME);
  std::string longest = "/" + std::string(255, 'n');
  EXPECT_EQ(write_file(longest, "x"), FR_OK);
  EXPECT_EQ(read_file(longest).value_or(""), "x");
}

// The aliases of the first five names use numeric tails ~1 to ~5 after the first six body letters,
// LONGFI. From the sixth on, the layer switches to a hexadecimal tail, and all nine aliases must
// still differ.
TEST_F(Layer, NumericTailsThenHashedTails) {
  std::vector<std::string> alts;
  for (int i = 0; i < 9; i++) {
    std::string name = "/Long File Name " + std::to_string(i) + ".txt";
    ASSERT_EQ(write_file(name, std::to_string(i)), FR_OK);
    FILINFO fi;
    ASSERT_EQ(f_stat(name.c_str(), &fi), FR_OK);
    alts.push_back(fi.altname);
  }
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(alts[i], "LONGFI~" + std::to_string(i + 1) + ".TXT");
  }
  std::set<std::string> unique(alts.begin(), alts.end());
  EXPECT_EQ(unique.size(), alts.size());
  for (int i = 5; i < 9; i++) {
    // The start of the body, "~", hexadecimal digits, the extension.
    const std::string& a = alts[i];
    size_t tilde = a.find('~'), dot = a.find('.');
    ASSERT_NE(tilde, std::string::npos) << a;
    // The dot must fall within the first 8 characters, so the body, tilde and hex digits together
    // fit the 8.3 form.
    EXPECT_LE(dot, 8u) << a;
    EXPECT_EQ(std::string("LONGFILE").substr(0, tilde), a.substr(0, tilde)) << a;
    // Everything between the tilde and the dot must be hexadecimal digits. This checks the form of
    // the tail without fixing its value.
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF", tilde + 1), dot) << a;
    EXPECT_EQ(a.substr(dot), ".TXT");
    EXPECT_NE(a, "LONGFI~" + std::to_string(i + 1) + ".TXT");
  }
  // Aliases of double-byte names never split a character.
  ASSERT_EQ(write_file("/" + to_cp936("中文名字很长的文件.txt"), "x"), FR_OK);
  FILINFO fi;
  ASSERT_EQ(f_stat(("/" + to_cp936("中文名字很长的文件.txt")).c_str(), &fi), FR_OK);
  // Each of these Chinese characters takes two bytes in CP936. Three of them (6 bytes) plus "~1"
  // fill the 8-byte body exactly.
  EXPECT_EQ(to_utf8(fi.altname), "中文名~1.TXT");
  ASSERT_EQ(write_file("/" + to_cp936("a中文名字很长.txt"), "x"), FR_OK);
  ASSERT_EQ(f_stat(("/" + to_cp936("a中文名字很长.txt")).c_str(), &fi), FR_OK);
  // "A" plus two characters is 5 bytes. Adding the third character would make 7 bytes, which with
  // "~1" is 9 and over the limit, so the body stops at 5 rather than keeping half a character.
  EXPECT_EQ(to_utf8(fi.altname), "A中文~1.TXT");
  // Every name is still reachable, and the volume stays consistent.
  TempDir tmp;
  g_disk.save_file(tmp.file("v.img"));
  std::string out;
  // The image is saved and handed to an external checker, so the aliases and directory entries are
  // judged by a second implementation.
  EXPECT_TRUE(fsck_clean(tmp.file("v.img"), 0, &out)) << out;
}

TEST_F(Layer, ManyNamesSharingAnAliasPrefixGetDistinctAliases) {
  ASSERT_EQ(f_mkdir("/d"), FR_OK);
  std::set<std::string> alts;
  // 120 names that share their first letters go far past the numeric tails. The set size shows
  // that no two aliases collide.
  for (int i = 0; i < 120; i++) {
    std::string name = "/d/Same Prefix Name " + std::to_string(i);
    ASSERT_EQ(write_file(name, std::to_string(i)), FR_OK) << i;
    FILINFO fi;
    ASSERT_EQ(f_stat(name.c_str(), &fi), FR_OK);
    alts.insert(fi.altname);
  }
  EXPECT_EQ(alts.size(), 120u);
  for (int i = 0; i < 120; i++) {
    // The lower-case lookups find each file, so long names are matched without regard to case.
    EXPECT_EQ(read_file("/d/same prefix name " + std::to_string(i)), std::to_string(i));
  }
}

TEST_F(Layer, NinetyNineTakenAliasesRefuseTheName) {
  // Each round creates the long name, learns the alias the layer chose and
  // renames the file to that bare 8.3 name: the alias stays taken and the
  // long name is free again for the next round.
  ASSERT_EQ(f_mkdir("/d"), FR_OK);
  const std::string name = "/d/A Long File Name.txt";
  std::set<std::string> taken;
  // 99 rounds leave 99 aliases taken, each by a file whose only name is that alias.
  for (int round = 1; round <= 99; round++) {
    ASSERT_EQ(write_file(name, "x"), FR_OK) << round;
    FILINFO fi;
    ASSERT_EQ(f_stat(name.c_str(), &fi), FR_OK);
    if (round <= 5) {
      EXPECT_EQ(std::string(fi.altname), "ALONGF~" + std::to_string(round) + ".TXT");
    }
    EXPECT_TRUE(taken.insert(fi.altname).second) << fi.altname;
    ASSERT_EQ(f_rename(name.c_str(), ("/d/" + std::string(fi.altname)).c_str()), FR_OK) << fi.altname;
  }
  // With all 99 candidate aliases taken, the layer refuses the long name with FR_DENIED. A
  // different long name still gets an alias.
  EXPECT_EQ(write_file(name, "x"), FR_DENIED);
  EXPECT_EQ(write_file("/d/A Long File Name 2.txt", "x"), FR_OK);  // other names still work
}

TEST_F(Layer, CaseOnlyRenameKeepsTheFile) {
  ASSERT_EQ(write_file("/name.txt", "data"), FR_OK);
  // A rename that only changes case keeps the single file and its contents, and the new spelling
  // is what the walk shows.
  ASSERT_EQ(f_rename("/name.txt", "/NAME.TXT"), FR_OK);
  auto seen = walk("/");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->first, "NAME.TXT");
  EXPECT_EQ(seen.begin()->second, "data");
  ASSERT_EQ(write_file("/other", "o"), FR_OK);
  // "/name.txt" matches the existing "NAME.TXT" without regard to case, so renaming another file
  // onto it reports FR_EXIST.
  EXPECT_EQ(f_rename("/other", "/name.txt"), FR_EXIST);
}

TEST_F(Layer, DirectoryIntoItselfIsRefused) {
  ASSERT_EQ(f_mkdir("/a"), FR_OK);
  ASSERT_EQ(f_mkdir("/a/b"), FR_OK);
  // Moving a directory anywhere under itself is refused, whether the target is two levels down or
  // directly inside.
  EXPECT_EQ(f_rename("/a", "/a/b/c"), FR_INVALID_NAME);
  EXPECT_EQ(f_rename("/a", "/a/x"), FR_INVALID_NAME);
  ASSERT_EQ(f_rename("/a/b", "/b"), FR_OK);
  // Each ".." step leaves the directory named just before it, so the path resolves to /b/f.
  ASSERT_EQ(write_file("/b/../a/../b/f", "f"), FR_OK);
  EXPECT_EQ(read_file("/b/f").value_or(""), "f");
}

TEST_F(Layer, RelativePaths) {
  ASSERT_EQ(f_mkdir("/x"), FR_OK);
  ASSERT_EQ(f_mkdir("/x/y"), FR_OK);
  ASSERT_EQ(f_chdir("/x/y"), FR_OK);
  ASSERT_EQ(write_file("here.txt", "h"), FR_OK);
  ASSERT_EQ(write_file("../up.txt", "u"), FR_OK);
  EXPECT_EQ(read_file("/x/y/here.txt").value_or(""), "h");
  EXPECT_EQ(read_file("/x/up.txt").value_or(""), "u");
  // The current directory cannot be removed, even by its absolute path.
  EXPECT_EQ(f_unlink("/x/y"), FR_DENIED);  // current directory
  ASSERT_EQ(f_chdir(".."), FR_OK);
  EXPECT_EQ(read_file("up.txt").value_or(""), "u");
  EXPECT_EQ(f_chdir("up.txt"), FR_NO_PATH);
  EXPECT_EQ(f_chdir("/nowhere"), FR_NO_PATH);
  ASSERT_EQ(f_chdir("/"), FR_OK);
  // A missing middle component gives FR_NO_PATH, while a missing last component gives FR_NO_FILE.
  EXPECT_EQ(f_stat("x/missing/z", nullptr), FR_NO_PATH);
  EXPECT_EQ(f_stat("x/missing", nullptr), FR_NO_FILE);
}

// ---- files ----

TEST_F(Layer, SeekPastTheEndOfAReadOnlyFileReadsNothing) {
  ASSERT_EQ(write_file("/f", "0123456789"), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "/f", FA_READ), FR_OK);
  // In read-only mode, a seek past the end stops at the file size: 5000 becomes 10. The following
  // read then returns 0 bytes without an error.
  ASSERT_EQ(f_lseek(&f, 5000), FR_OK);
  EXPECT_EQ(f_tell(&f), 10u);
  char buf[16];
  UINT br = 99;
  EXPECT_EQ(f_read(&f, buf, sizeof buf, &br), FR_OK);
  EXPECT_EQ(br, 0u);
  EXPECT_EQ(f_size(&f), 10u);
  UINT bw;
  EXPECT_EQ(f_write(&f, "x", 1, &bw), FR_DENIED);
  EXPECT_EQ(f_close(&f), FR_OK);
}

TEST_F(Layer, ReadsAndWritesAtEveryAlignment) {
  // Writes in odd pieces across sector and cluster edges must read back
  // in other odd pieces.
  std::string data = random_bytes(20000, 7);
  FIL f;
  ASSERT_EQ(f_open(&f, "/f", FA_READ | FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  // The steps cycle, so the write ends move across sector edges. Steps 1 and 511 end exactly at
  // 512, then 512 ends at 1024, and 513 crosses into the next sector by one byte.
  const size_t wsteps[] = {1, 511, 512, 513, 1024, 3, 4096, 700};
  size_t pos = 0;
  for (int i = 0; pos < data.size(); i++) {
    size_t n = std::min(wsteps[i % std::size(wsteps)], data.size() - pos);
    UINT bw;
    ASSERT_EQ(f_write(&f, data.data() + pos, static_cast<UINT>(n), &bw), FR_OK);
    ASSERT_EQ(bw, n);
    pos += n;
  }
  // Overwrite in the middle without changing the size.
  ASSERT_EQ(f_lseek(&f, 1000), FR_OK);
  UINT bw;
  ASSERT_EQ(f_write(&f, "OVERWRITE", 9, &bw), FR_OK);
  data.replace(1000, 9, "OVERWRITE");
  ASSERT_EQ(f_lseek(&f, 0), FR_OK);
  std::string back(data.size(), '\0');
  // The read steps are chosen differently from the write steps, so the read edges fall at other
  // offsets than the write edges did.
  const size_t rsteps[] = {7, 505, 2048, 1, 512, 1537};
  pos = 0;
  for (int i = 0; pos < back.size(); i++) {
    size_t n = std::min(rsteps[i % std::size(rsteps)], back.size() - pos);
    UINT br;
    ASSERT_EQ(f_read(&f, back.data() + pos, static_cast<UINT>(n), &br), FR_OK);
    ASSERT_EQ(br, n);
    pos += n;
  }
  EXPECT_TRUE(back == data);
  EXPECT_EQ(f_close(&f), FR_OK);
  EXPECT_TRUE(read_file("/f").value_or("") == data);
}

TEST_F(Layer, ContiguousClustersGoInOneCallOfAtMost128Sectors) {
  f_mount(nullptr, "0:", 0);
  // 80 MiB with 4096-byte clusters gives 8 sectors per cluster. The 1 MiB file is 2048 sectors, so
  // 128-sector calls (64 KiB each) need 16 of them.
  fresh_volume(FM_FAT | FM_SFD, 80, 4096);
  std::string data = random_bytes(1 << 20, 9);
  g_disk.reset_counters();
  ASSERT_EQ(write_file("/big", data), FR_OK);
  EXPECT_EQ(g_disk.max_count, 128u);
  // A fresh volume allocates the file in one piece: about one call per
  // 64 KiB, plus the FAT, the entry and FSINFO.
  EXPECT_LE(g_disk.writes, (1u << 20) / 65536 + 8);
  g_disk.reset_counters();
  EXPECT_TRUE(read_file("/big").value_or("") == data);
  EXPECT_EQ(g_disk.max_count, 128u);
  EXPECT_LE(g_disk.reads, (1u << 20) / 65536 + 8);
}

TEST_F(Layer, RunsStopWhereTheChainTurnsAway) {
  f_mount(nullptr, "0:", 0);
  // With 1024-byte clusters, the six files take 1, 2, 3, 1, 2 and 3 clusters. Removing f0, f2 and
  // f4 frees holes of 1, 3 and 2 clusters between the files that stay.
  fresh_volume(FM_FAT | FM_SFD, 8, 1024);
  // Holes of 1, 2 and 3 clusters between files that stay.
  for (int i = 0; i < 6; i++) ASSERT_EQ(write_file("/f" + std::to_string(i), std::string(1024u * (i % 3 + 1), 'a')), FR_OK);
  for (int i = 0; i < 6; i += 2) ASSERT_EQ(f_unlink(("/f" + std::to_string(i)).c_str()), FR_OK);
  std::string data = random_bytes(40000, 11);
  // Whole-sector pieces that span several clusters each.
  FIL f;
  ASSERT_EQ(f_open(&f, "/frag", FA_READ | FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  // Each 5120-byte write is 10 sectors, or five of these 2-sector clusters, so a single call spans
  // both holes and the clusters after them.
  for (size_t pos = 0; pos < data.size(); pos += 5120) {
    UINT bw;
    UINT n = static_cast<UINT>(std::min<size_t>(5120, data.size() - pos));
    ASSERT_EQ(f_write(&f, data.data() + pos, n, &bw), FR_OK);
    ASSERT_EQ(bw, n);
  }
  ASSERT_EQ(f_lseek(&f, 0), FR_OK);
  std::string back(data.size(), '\0');
  UINT br;
  ASSERT_EQ(f_read(&f, back.data(), static_cast<UINT>(back.size()), &br), FR_OK);
  EXPECT_EQ(br, data.size());
  EXPECT_TRUE(back == data);
  ASSERT_EQ(f_close(&f), FR_OK);
  for (int i = 1; i < 6; i += 2) EXPECT_EQ(read_file("/f" + std::to_string(i)), std::string(1024u * (i % 3 + 1), 'a'));
  TempDir tmp;
  g_disk.save_file(tmp.file("v.img"));
  std::string out;
  EXPECT_TRUE(fsck_clean(tmp.file("v.img"), 0, &out)) << out;
  int st;
  // mtools reads the file from the saved image, which checks the cluster chain with a reader other
  // than the layer itself.
  std::string got = mtools("mtype", tmp.file("v.img"), 0, "::/frag", &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(got == data) << "mtools reads other content";
}

// The drive's own limit on one transfer (GET_MAX_RUN) sets how long a run
// of contiguous clusters may be; a drive that does not answer gets runs of
// at most 128 sectors.
struct RunLimitCase {
  const char* name;
  long long answer;   // what the drive answers (MemDisk::kNoAnswer / kFails)
  unsigned expected;  // longest transfer seen for a 1 MiB file
};

class RunLimit : public testing::TestWithParam<RunLimitCase> {
 protected:
  void TearDown() override { f_mount(nullptr, "0:", 0); }
};

TEST_P(RunLimit, LongestTransferFollowsTheDrive) {
  const RunLimitCase& c = GetParam();
  // 80 << 11 is 163840 sectors, or 80 MiB.
  g_disk.reset(80u << 11);
  g_disk.max_run = c.answer;
  // Formatting with a large work area honours the limit as well.
  std::vector<BYTE> work(256 * 1024);
  MKFS_PARM p{};
  p.fmt = FM_FAT | FM_SFD;
  p.au_size = 4096;
  ASSERT_EQ(f_mkfs("0:", &p, work.data(), static_cast<UINT>(work.size())), FR_OK);
  ASSERT_EQ(mount_volume(), FR_OK);
  std::string data = random_bytes(1 << 20, 9);
  g_disk.reset_counters();
  ASSERT_EQ(write_file("/big", data), FR_OK);
  EXPECT_EQ(g_disk.max_count, c.expected);
  // One call per run, plus the FAT, the entry and FSINFO.
  EXPECT_LE(g_disk.writes, (2048 + c.expected - 1) / c.expected + 8);
  g_disk.reset_counters();
  EXPECT_TRUE(read_file("/big").value_or("") == data);
  EXPECT_EQ(g_disk.max_count, c.expected);
  EXPECT_LE(g_disk.reads, (2048 + c.expected - 1) / c.expected + 8);
  // Reads and writes that start inside a cluster and are not multiples of
  // the limit still come back whole.
  FIL f;
  ASSERT_EQ(f_open(&f, "/big", FA_READ | FA_WRITE), FR_OK);
  std::string part = random_bytes(700 * 512 + 77, 10);
  UINT n = 0;
  // The write starts 5 bytes into sector 3 and is 700 sectors plus 77 bytes long. Neither its
  // start nor its length lines up with a sector, a cluster or the limit.
  ASSERT_EQ(f_lseek(&f, 3 * 512 + 5), FR_OK);
  ASSERT_EQ(f_write(&f, part.data(), static_cast<UINT>(part.size()), &n), FR_OK);
  ASSERT_EQ(n, part.size());
  ASSERT_EQ(f_close(&f), FR_OK);
  data.replace(3 * 512 + 5, part.size(), part);
  EXPECT_TRUE(read_file("/big").value_or("") == data);
  TempDir tmp;
  g_disk.save_file(tmp.file("v.img"));
  std::string out;
  EXPECT_TRUE(fsck_clean(tmp.file("v.img"), 0, &out)) << out;
}

// A drive that gives no answer, fails the request or answers 0 falls back to 128 sectors. An
// answer above the file's 2048 sectors shows up as one 2048-sector transfer.
INSTANTIATE_TEST_SUITE_P(
    Drives, RunLimit,
    testing::Values(RunLimitCase{"Unanswered", MemDisk::kNoAnswer, 128}, RunLimitCase{"Failing", MemDisk::kFails, 128},
                    RunLimitCase{"Zero", 0, 128}, RunLimitCase{"FiveSectors", 5, 5},
                    RunLimitCase{"ThreeHundred", 300, 300}, RunLimitCase{"Unlimited", 0xFFFFFFFFll, 2048}),
    [](const testing::TestParamInfo<RunLimitCase>& i) { return std::string(i.param.name); });

// A close or sync that would leave the directory entry as it is does not
// write its sector: a file only read, or rewritten in place with the same
// size, costs the medium no entry write. A changed size still reaches it.
struct EntryWriteCase {
  const char* name;
  BYTE mode;
  long long write_at;  // -1: nothing written
  size_t write_len;
  bool entry_written;
};

class EntryWrite : public Layer, public testing::WithParamInterface<EntryWriteCase> {};

TEST_P(EntryWrite, OnlyAChangedEntryIsWritten) {
  const EntryWriteCase& c = GetParam();
  std::string data = random_bytes(20000, 12);
  ASSERT_EQ(write_file("/f.bin", data), FR_OK);
  FATFS* fs = nullptr;
  DWORD nfree = 0;
  ASSERT_EQ(f_getfree("0:", &nfree, &fs), FR_OK);
  // A 512-byte sector holds 16 directory entries of 32 bytes, so the root directory ends n_rootdir
  // / 16 sectors after dirbase. For example, 512 entries span 32 sectors.
  const uint64_t dir_first = fs->dirbase, dir_end = fs->dirbase + fs->n_rootdir / 16;
  g_disk.reset_counters();
  FIL f;
  ASSERT_EQ(f_open(&f, "/f.bin", c.mode), FR_OK);
  if (c.mode & FA_READ) {
    std::string back(data.size(), '\0');
    UINT br = 0;
    ASSERT_EQ(f_read(&f, back.data(), static_cast<UINT>(back.size()), &br), FR_OK);
    EXPECT_TRUE(back == data);
  }
  if (c.write_at >= 0) {
    std::string part = random_bytes(c.write_len, 13);
    UINT bw = 0;
    ASSERT_EQ(f_lseek(&f, static_cast<FSIZE_t>(c.write_at)), FR_OK);
    ASSERT_EQ(f_write(&f, part.data(), static_cast<UINT>(part.size()), &bw), FR_OK);
    ASSERT_EQ(bw, part.size());
    ASSERT_EQ(f_sync(&f), FR_OK);
    data.replace(static_cast<size_t>(c.write_at), part.size(), part);
  }
  ASSERT_EQ(f_close(&f), FR_OK);
  bool entry_written = false;
  for (const auto& [first, count] : g_disk.write_log)
    if (first < dir_end && first + count > dir_first) entry_written = true;
  EXPECT_EQ(entry_written, c.entry_written);
  if (!(c.mode & FA_WRITE)) {
    // An open without write access must not write to the medium at all, so not even the FAT or
    // FSINFO may be written.
    EXPECT_EQ(g_disk.writes, 0u);
  }
  // What is on the medium is what the caller wrote, entry included.
  f_mount(nullptr, "0:", 0);
  ASSERT_EQ(mount_volume(), FR_OK);
  EXPECT_TRUE(read_file("/f.bin").value_or("") == data);
  FILINFO fi{};
  ASSERT_EQ(f_stat("/f.bin", &fi), FR_OK);
  EXPECT_EQ(fi.fsize, data.size());
}

// RewrittenInsideUnaligned ends at 1234 + 5000 = 6234, inside the 20000-byte file, so the size is
// unchanged. Grown ends at 22000 and Appended at 20001, both of which change the size and need an
// entry write.
INSTANTIATE_TEST_SUITE_P(
    Closes, EntryWrite,
    testing::Values(EntryWriteCase{"ReadOnly", FA_READ, -1, 0, false},
                    EntryWriteCase{"OpenedForWritingUntouched", FA_READ | FA_WRITE, -1, 0, false},
                    EntryWriteCase{"RewrittenInPlace", FA_READ | FA_WRITE, 0, 20000, false},
                    EntryWriteCase{"RewrittenInsideUnaligned", FA_WRITE, 1234, 5000, false},
                    EntryWriteCase{"Grown", FA_WRITE, 19000, 3000, true},
                    EntryWriteCase{"Appended", FA_WRITE | FA_OPEN_APPEND, 20000, 1, true},
                    EntryWriteCase{"Recreated", FA_WRITE | FA_CREATE_ALWAYS, 0, 20000, true}),
    [](const testing::TestParamInfo<EntryWriteCase>& i) { return std::string(i.param.name); });

TEST_F(Layer, VolumeFullEndsWritesShort) {
  f_mount(nullptr, "0:", 0);
  fresh_volume(FM_FAT | FM_SFD, 1, 0);
  DWORD nfree;
  FATFS* fs;
  ASSERT_EQ(f_getfree("0:", &nfree, &fs), FR_OK);
  // The room is the free clusters times sectors per cluster times 512 bytes. Asking for 5000 bytes
  // more must return FR_OK with only the room written.
  uint64_t room = static_cast<uint64_t>(nfree) * fs->csize * 512;
  std::string data = random_bytes(static_cast<size_t>(room) + 5000, 3);
  FIL f;
  ASSERT_EQ(f_open(&f, "/fill", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  UINT bw;
  EXPECT_EQ(f_write(&f, data.data(), static_cast<UINT>(data.size()), &bw), FR_OK);
  EXPECT_EQ(bw, room);
  EXPECT_EQ(f_close(&f), FR_OK);
  ASSERT_EQ(f_getfree("0:", &nfree, &fs), FR_OK);
  EXPECT_EQ(nfree, 0u);
  EXPECT_TRUE(read_file("/fill").value_or("") == data.substr(0, static_cast<size_t>(room)));
  // A directory that cannot grow refuses new entries.
  EXPECT_EQ(f_mkdir("/newdir"), FR_DENIED);
  ASSERT_EQ(f_unlink("/fill"), FR_OK);
  ASSERT_EQ(f_getfree("0:", &nfree, &fs), FR_OK);
  EXPECT_EQ(static_cast<uint64_t>(nfree) * fs->csize * 512, room);
}

TEST_F(Layer, TruncateAndExpand) {
  std::string data = random_bytes(10000, 4);
  ASSERT_EQ(write_file("/t", data), FR_OK);
  DWORD free_before;
  FATFS* fs;
  ASSERT_EQ(f_getfree("0:", &free_before, &fs), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "/t", FA_WRITE), FR_OK);
  ASSERT_EQ(f_lseek(&f, 700), FR_OK);
  ASSERT_EQ(f_truncate(&f), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_EQ(read_file("/t").value_or(""), data.substr(0, 700));
  DWORD free_after;
  ASSERT_EQ(f_getfree("0:", &free_after, &fs), FR_OK);
  UINT bcs = fs->csize * 512u;
  // The freed clusters are those of the old size rounded up minus those of the new size. With
  // 2048-byte clusters, for example, that is 5 − 1 = 4.
  EXPECT_EQ(free_after - free_before, (10000 + bcs - 1) / bcs - (700 + bcs - 1) / bcs);

  ASSERT_EQ(f_open(&f, "/e", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  ASSERT_EQ(f_expand(&f, 50000, 1), FR_OK);
  CLST_t start = f.obj.sclust;
  ASSERT_EQ(f_close(&f), FR_OK);
  FILINFO fi;
  ASSERT_EQ(f_stat("/e", &fi), FR_OK);
  EXPECT_EQ(fi.fsize, 50000u);
  // The area is contiguous: a fast-seek map of it has one fragment.
  ASSERT_EQ(f_open(&f, "/e", FA_READ), FR_OK);
  // On entry, the first item gives the table's length in items. After CREATE_LINKMAP it holds the
  // count used. A single fragment needs 4 items: the count, one length and start pair, and a
  // terminator.
  CLST_t tbl[8] = {8};
  f.cltbl = tbl;
  ASSERT_EQ(f_lseek(&f, CREATE_LINKMAP), FR_OK);
  EXPECT_EQ(tbl[0], 4u);
  EXPECT_EQ(tbl[2], start);
  EXPECT_EQ(tbl[1], (50000 + bcs - 1) / bcs);
  ASSERT_EQ(f_close(&f), FR_OK);
  ASSERT_EQ(f_open(&f, "/e", FA_WRITE), FR_OK);
  // f_expand only works on an empty file. This file already holds 50000 bytes.
  EXPECT_EQ(f_expand(&f, 100, 1), FR_DENIED);  // not empty
  ASSERT_EQ(f_close(&f), FR_OK);
  TempDir tmp;
  g_disk.save_file(tmp.file("v.img"));
  std::string out;
  EXPECT_TRUE(fsck_clean(tmp.file("v.img"), 0, &out)) << out;
}

TEST_F(Layer, FastSeekReadsFragmentedFiles) {
  // Interleave two files so that both are fragmented.
  std::string a, b;
  FIL f;
  for (int i = 0; i < 6; i++) {
    std::string pa = random_bytes(3000, 100 + i), pb = random_bytes(2500, 200 + i);
    ASSERT_EQ(write_file("/a", pa, FA_WRITE | FA_OPEN_APPEND), FR_OK);
    ASSERT_EQ(write_file("/b", pb, FA_WRITE | FA_OPEN_APPEND), FR_OK);
    a += pa;
    b += pb;
  }
  ASSERT_EQ(f_open(&f, "/a", FA_READ), FR_OK);
  CLST_t small[4] = {4};
  f.cltbl = small;
  // Four items are too few for a file split into several fragments. The call fails with
  // FR_NOT_ENOUGH_CORE and stores the needed item count in small[0], which sizes the next table.
  EXPECT_EQ(f_lseek(&f, CREATE_LINKMAP), FR_NOT_ENOUGH_CORE);
  CLST_t needed = small[0];
  EXPECT_GT(needed, 4u);
  std::vector<CLST_t> tbl(needed);
  tbl[0] = needed;
  f.cltbl = tbl.data();
  ASSERT_EQ(f_lseek(&f, CREATE_LINKMAP), FR_OK);
  g_disk.reset_counters();
  const FSIZE_t offsets[] = {17000, 3, 9999, 512, 0, 17999};
  for (FSIZE_t ofs : offsets) {
    ASSERT_EQ(f_lseek(&f, ofs), FR_OK);
    char buf[100];
    UINT br;
    ASSERT_EQ(f_read(&f, buf, sizeof buf, &br), FR_OK);
    // The file is 6 × 3000 = 18000 bytes, so reading at 17999 returns just 1 byte.
    size_t want = std::min<size_t>(100, a.size() - ofs);
    ASSERT_EQ(br, want);
    EXPECT_EQ(std::string(buf, br), a.substr(ofs, want)) << ofs;
  }
  // Seeking through the map does not walk the FAT: only data sectors read.
  EXPECT_LE(g_disk.reads, 2 * std::size(offsets));
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_TRUE(read_file("/b").value_or("") == b);
}

TEST_F(Layer, DiskErrorAbortsTheFileUntilClosed) {
  ASSERT_EQ(write_file("/f", random_bytes(5000, 1)), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "/f", FA_READ | FA_WRITE), FR_OK);
  // The next write call to the disk fails, because the failure is set at the current write count.
  g_disk.fail_write_at = static_cast<long long>(g_disk.writes);
  std::string data(2048, 'z');
  UINT bw;
  EXPECT_EQ(f_write(&f, data.data(), static_cast<UINT>(data.size()), &bw), FR_DISK_ERR);
  g_disk.fail_write_at = -1;
  char c;
  UINT br;
  // After the disk error, every call on this file reports FR_DISK_ERR, close included, and close
  // still releases its lock.
  EXPECT_EQ(f_read(&f, &c, 1, &br), FR_DISK_ERR);
  EXPECT_EQ(f_lseek(&f, 0), FR_DISK_ERR);
  EXPECT_EQ(f_close(&f), FR_DISK_ERR);
  // The failed file no longer holds the one lock-table entry.
  EXPECT_TRUE(read_file("/f").has_value());
  // The next read fails, so remounting the volume cannot read its boot sector and reports
  // FR_DISK_ERR.
  g_disk.fail_read_at = static_cast<long long>(g_disk.reads);
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  EXPECT_EQ(mount_volume(), FR_DISK_ERR);
}

TEST_F(Layer, UnlinkRules) {
  ASSERT_EQ(f_mkdir("/d"), FR_OK);
  ASSERT_EQ(write_file("/d/f", "x"), FR_OK);
  // A non-empty directory is refused with FR_DENIED. The root itself is not a name that can be
  // removed.
  EXPECT_EQ(f_unlink("/d"), FR_DENIED);
  EXPECT_EQ(f_unlink("/nothing"), FR_NO_FILE);
  EXPECT_EQ(f_unlink("/"), FR_INVALID_NAME);
  EXPECT_EQ(f_mkdir("/d"), FR_EXIST);
  EXPECT_EQ(f_mkdir("/d/f"), FR_EXIST);
  FIL f;
  // Opening a directory as a file reports FR_NO_FILE, and opening a file as a directory reports
  // FR_NO_PATH.
  EXPECT_EQ(f_open(&f, "/d", FA_READ), FR_NO_FILE);
  EXPECT_EQ(f_open(&f, "/d/f", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
  DIR dir;
  EXPECT_EQ(f_opendir(&dir, "/d/f"), FR_NO_PATH);
  ASSERT_EQ(f_unlink("/d/f"), FR_OK);
  EXPECT_EQ(f_unlink("/d"), FR_OK);
}

// ---- recursive delete ----

TEST_F(Layer, DeldirRemovesATree) {
  ASSERT_EQ(f_mkdir("/t"), FR_OK);
  ASSERT_EQ(f_mkdir("/t/a"), FR_OK);
  ASSERT_EQ(f_mkdir("/t/a/b"), FR_OK);
  ASSERT_EQ(f_mkdir("/t/.hidden dir"), FR_OK);
  ASSERT_EQ(write_file("/t/.profile", "p"), FR_OK);
  // 40 entries cannot fit in one 512-byte sector of 16 entries, so f_deldir has to step through
  // several directory sectors.
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(write_file("/t/a/file number " + std::to_string(i), "x"), FR_OK);
  }
  ASSERT_EQ(write_file("/t/a/b/" + to_cp936("深.txt"), "d"), FR_OK);
  ASSERT_EQ(write_file("/keep", "k"), FR_OK);
  DWORD before;
  FATFS* fs;
  ASSERT_EQ(f_getfree("0:", &before, &fs), FR_OK);
  // The tree holds names starting with a dot, a nested directory and a CP936 name. After the call,
  // only /keep may remain, and the image must check clean.
  ASSERT_EQ(f_deldir("/t"), FR_OK);
  EXPECT_EQ(f_stat("/t", nullptr), FR_NO_FILE);
  auto rest = walk("/");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest["keep"], "k");
  TempDir tmp;
  g_disk.save_file(tmp.file("v.img"));
  std::string out;
  EXPECT_TRUE(fsck_clean(tmp.file("v.img"), 0, &out)) << out;
}

TEST_F(Layer, DeldirRefusesPathsLongerThanItsBuffer) {
  // Directory names that make "dir/entry" longer than 128 bytes.
  std::string d1 = "/" + std::string(60, 'a');
  // d2 is 61 + 1 + 60 = 122 characters long. Adding "/" and the 30-character file name makes 153,
  // which is more than the 128-byte buffer.
  std::string d2 = d1 + "/" + std::string(60, 'b');
  ASSERT_EQ(f_mkdir(d1.c_str()), FR_OK);
  ASSERT_EQ(f_mkdir(d2.c_str()), FR_OK);
  ASSERT_EQ(write_file(d2 + "/" + std::string(30, 'c'), "x"), FR_OK);
  // The call fails with FR_INVALID_NAME once a path no longer fits, and the file below it is still
  // readable.
  EXPECT_EQ(f_deldir(d1.c_str()), FR_INVALID_NAME);
  // Nothing was removed below the entry that did not fit.
  EXPECT_EQ(read_file(d2 + "/" + std::string(30, 'c')).value_or(""), "x");
  std::string huge = "/" + std::string(200, 'z');
  // The 201-character path was never created, and f_deldir reports it as FR_NO_PATH.
  EXPECT_EQ(f_deldir(huge.c_str()), FR_NO_PATH);
}

}  // namespace
