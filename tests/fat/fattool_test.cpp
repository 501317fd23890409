// fattool end to end: images it formats and fills pass fsck.fat and read
// back through mtools; names are UTF-8 on its command line; failures name
// the result and exit non-zero.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host_util.h"

namespace {

// FATTOOL_PATH is spliced into shell commands unquoted, both here and in the piped put below.
const std::string kTool = FATTOOL_PATH;

// args is a raw shell fragment: callers quote paths with shell_quote and write fixed names in
// single quotes. The returned text holds stderr too.
std::string tool(const std::string& args, int* status) { return run(kTool + " " + args, status); }

// Reads the whole file in binary; a file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// args goes to mkfs; type is the text expected in the mkfs and df output; partitioned tells the
// checks where the volume starts.
struct Layout {
  const char* args;
  const char* type;
  bool partitioned;
};

class Fattool : public testing::TestWithParam<Layout> {};

TEST_P(Fattool, FormatsFillsAndReadsBack) {
  const Layout l = GetParam();
  TempDir tmp;
  std::string img = tmp.file("v.img");
  int st;
  std::string out = tool("mkfs " + shell_quote(img) + " " + l.args, &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find(l.type), std::string::npos) << out;
  // The checks below expect a partitioned image to hold its volume at sector 63, that is byte
  // 32256, and an --sfd image to start at byte 0.
  uint64_t off = l.partitioned ? 63 * 512 : 0;

  // 300000 random bytes span many clusters; the small file is UTF-8 Chinese text whose bytes must
  // come back unchanged.
  std::string big = random_bytes(300000, 1), small = "你好，世界\n";
  std::ofstream(tmp.file("big")) << big;
  std::ofstream(tmp.file("small")) << small;
  // The comma expression runs the command first, then hands its status to ASSERT_EQ.
  ASSERT_EQ((tool("mkdir " + shell_quote(img) + " '/资料 Documents'", &st), st), 0);
  out = tool("put " + shell_quote(img) + " " + shell_quote(tmp.file("big")) + " '/资料 Documents/A Long Name.bin'", &st);
  ASSERT_EQ(st, 0) << out;
  out = tool("put " + shell_quote(img) + " " + shell_quote(tmp.file("small")) + " /问候.txt", &st);
  ASSERT_EQ(st, 0) << out;

  out = tool("ls " + shell_quote(img), &st);
  ASSERT_EQ(st, 0);
  EXPECT_NE(out.find("问候.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("资料 Documents"), std::string::npos) << out;
  out = tool("ls " + shell_quote(img) + " '/资料 Documents'", &st);
  // The size is searched together with the spaces after it, so a size merely starting with these
  // digits does not count.
  EXPECT_NE(out.find("300000  "), std::string::npos) << out;

  // The path differs from the stored names in the case of its ASCII letters, so this get also
  // checks that lookup ignores that case.
  ASSERT_EQ((tool("get " + shell_quote(img) + " '/资料 documents/a long name.BIN' " + shell_quote(tmp.file("back")), &st), st), 0);
  EXPECT_TRUE(slurp(tmp.file("back")) == big);

  std::string fsck_out;
  // fsck.fat and mtools read the image independently of the tool, at the volume's offset.
  EXPECT_TRUE(fsck_clean(img, off, &fsck_out)) << fsck_out;
  EXPECT_EQ(mtools("mtype", img, off, "::/问候.txt"), small);
  out = mtools("mcopy", img, off, shell_quote("::/资料 Documents/A Long Name.bin") + " " + shell_quote(tmp.file("m")), &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_TRUE(slurp(tmp.file("m")) == big);

  ASSERT_EQ((tool("rm " + shell_quote(img) + " '/资料 Documents/A Long Name.bin'", &st), st), 0);
  // The directory is removed only after its file, because a directory that still has entries is
  // refused (see FR_DENIED below).
  ASSERT_EQ((tool("rm " + shell_quote(img) + " '/资料 Documents'", &st), st), 0);
  out = tool("df " + shell_quote(img), &st);
  ASSERT_EQ(st, 0);
  EXPECT_NE(out.find(l.type), std::string::npos) << out;
  // The volume must still be consistent once everything has been freed.
  EXPECT_TRUE(fsck_clean(img, off, &fsck_out)) << fsck_out;
}

// The last layout gives no type: a 64 MiB partitioned volume comes out as FAT16 by default.
const Layout kLayouts[] = {
    {"--size-mb 2 --type fat12", "FAT12", true},
    {"--size-mb 16 --type fat16 --sfd", "FAT16", false},
    {"--size-mb 40 --type fat32", "FAT32", true},
    {"--size-mb 64", "FAT16", true},
};

// Names combine type and index, for example FAT16_1 and FAT16_3, because two layouts share a type.
INSTANTIATE_TEST_SUITE_P(Layouts, Fattool, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& i) { return std::string(i.param.type) + "_" + std::to_string(i.index); });

TEST(FattoolPut, FromAPipeAndOverAnExistingFile) {
  TempDir tmp;
  std::string img = tmp.file("v.img");
  int st;
  // Only the status of mkfs is checked; its output is ignored.
  tool("mkfs " + shell_quote(img) + " --size-mb 40 --type fat32 --sfd", &st);
  ASSERT_EQ(st, 0);
  std::string data = random_bytes(1500000, 9);
  std::ofstream(tmp.file("src")) << data;
  // The source arrives once by redirection and once through a pipe; && makes the status reflect
  // both puts.
  std::string out = tool("put " + shell_quote(img) + " /dev/stdin /piped.bin < " + shell_quote(tmp.file("src")) +
                             " && cat " + shell_quote(tmp.file("src")) + " | " + kTool + " put " + shell_quote(img) +
                             " /dev/stdin /again.bin",
                         &st);
  ASSERT_EQ(st, 0) << out;
  // Replace a file by a shorter one.
  std::ofstream(tmp.file("short")) << "short";
  // Replacing a 1500000-byte file with 5 bytes must drop the old tail; the check on b2 below reads
  // back exactly "short".
  ASSERT_EQ((tool("put " + shell_quote(img) + " " + shell_quote(tmp.file("short")) + " /again.bin", &st), st), 0);
  ASSERT_EQ((tool("get " + shell_quote(img) + " /piped.bin " + shell_quote(tmp.file("b1")), &st), st), 0);
  ASSERT_EQ((tool("get " + shell_quote(img) + " /again.bin " + shell_quote(tmp.file("b2")), &st), st), 0);
  EXPECT_TRUE(slurp(tmp.file("b1")) == data);
  EXPECT_EQ(slurp(tmp.file("b2")), "short");
  std::string fsck_out;
  EXPECT_TRUE(fsck_clean(img, 0, &fsck_out)) << fsck_out;
}

// Every case must exit non-zero and name its cause: a missing file, a missing parent, a name
// containing '*', the root itself, an image without a boot record, a volume too small for FAT32,
// and a name whose 0xFF byte is not UTF-8.
TEST(FattoolErrors, NameTheResultAndExitNonZero) {
  TempDir tmp;
  std::string img = tmp.file("v.img");
  int st;
  tool("mkfs " + shell_quote(img) + " --size-mb 4", &st);
  ASSERT_EQ(st, 0);
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"get " + shell_quote(img) + " /missing.txt " + shell_quote(tmp.file("x")), "FR_NO_FILE"},
      {"put " + shell_quote(img) + " " + shell_quote(tmp.file("local")) + " /no/such/dir/f", "FR_NO_PATH"},
      {"mkdir " + shell_quote(img) + " '/bad*name'", "FR_INVALID_NAME"},
      {"rm " + shell_quote(img) + " /", "FR_INVALID_NAME"},
      {"ls " + shell_quote(tmp.file("zero.img")), "FR_NO_FILESYSTEM"},
      {"mkfs " + shell_quote(tmp.file("t.img")) + " --size-mb 1 --type fat32", "FR_MKFS_ABORTED"},
      {"mkdir " + shell_quote(img) + " '/é€\xff'", "not UTF-8"},
  };
  // The case strings above only name files; zero.img and local are created here, before the loop
  // runs them. A 1 MiB file of zeros has no file system.
  run("truncate -s 1M " + shell_quote(tmp.file("zero.img")));
  std::ofstream(tmp.file("local")) << "local file\n";
  for (const auto& c : cases) {
    std::string out = tool(c.args, &st);
    EXPECT_NE(st, 0) << c.args;
    EXPECT_NE(out.find(c.want), std::string::npos) << c.args << "\n" << out;
  }
  // An unknown command is a usage error, exit code 2, unlike the result errors above, which only
  // need to be non-zero.
  std::string out = tool("frobnicate x", &st);
  EXPECT_EQ(st, 2);
  EXPECT_NE(out.find("usage"), std::string::npos);
  // A directory that is not empty stays.
  ASSERT_EQ((tool("mkdir " + shell_quote(img) + " /d", &st), st), 0);
  ASSERT_EQ((tool("put " + shell_quote(img) + " " + shell_quote(tmp.file("local")) + " /d/f", &st), st), 0);
  out = tool("rm " + shell_quote(img) + " /d", &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("FR_DENIED"), std::string::npos) << out;
}

// ---- put replaces atomically; failures say why ----

std::string img_ls(const std::string& img, const std::string& dir = "/") {
  int st;
  return tool("ls " + shell_quote(img) + " " + shell_quote(dir), &st);
}

struct PutFailure {
  const char* name;
  const char* source;  // shell command that makes $SRC, or a path kind
  const char* target;
  const char* want;    // in the message
};

// A 3000000-byte source cannot fit on a 2 MiB volume, whether it replaces /keep.bin or creates
// /new.bin. The 5 GiB sparse file is above FAT's file size limit of 4 GiB minus one. "Is a
// directory" for the source is the host's own error text, while /dir is the target made in the
// test.
const PutFailure kPutFailures[] = {
    {"SourceIsADirectory", "mkdir \"$SRC\"", "/keep.bin", "Is a directory"},
    {"SourceOver4GiB", "truncate -s 5G \"$SRC\"", "/keep.bin", "4 GiB"},
    {"VolumeFull", "head -c 3000000 /dev/urandom > \"$SRC\"", "/keep.bin", "the volume is full"},
    {"TargetIsADirectory", "echo x > \"$SRC\"", "/dir", "is a directory"},
    {"NewFileOnAFullVolume", "head -c 3000000 /dev/urandom > \"$SRC\"", "/new.bin", "the volume is full"},
};

class FattoolPutFails : public testing::TestWithParam<PutFailure> {};

TEST_P(FattoolPutFails, LeavesTheOldFileAndNamesTheCause) {
  const PutFailure& c = GetParam();
  TempDir tmp;
  std::string img = tmp.file("v.img"), src = tmp.file("src");
  int st;
  ASSERT_EQ((tool("mkfs " + shell_quote(img) + " --size-mb 2 --type fat12 --sfd", &st), st), 0);
  std::string old = random_bytes(20000, 3);
  std::ofstream(tmp.file("old")) << old;
  // /keep.bin holds 20000 bytes that every failed put must leave untouched.
  ASSERT_EQ((tool("put " + shell_quote(img) + " " + shell_quote(tmp.file("old")) + " /keep.bin", &st), st), 0);
  ASSERT_EQ((tool("mkdir " + shell_quote(img) + " /dir", &st), st), 0);
  // SRC is set in the same shell that runs the case's command, so the command creates the source
  // at that path.
  run("SRC=" + shell_quote(src) + "; " + c.source);
  std::string before_ls = img_ls(img);
  std::string out = tool("put " + shell_quote(img) + " " + shell_quote(src) + " " + c.target, &st);
  EXPECT_NE(st, 0) << out;
  EXPECT_NE(out.find(c.want), std::string::npos) << out;
  // An unchanged listing also shows that no partial entry for /new.bin was left behind.
  EXPECT_EQ(img_ls(img), before_ls) << "the volume's entries changed";
  ASSERT_EQ((tool("get " + shell_quote(img) + " /keep.bin " + shell_quote(tmp.file("back")), &st), st), 0);
  EXPECT_TRUE(slurp(tmp.file("back")) == old);
  std::string fsck_out;
  EXPECT_TRUE(fsck_clean(img, 0, &fsck_out)) << fsck_out;
}

// The test name is the case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, FattoolPutFails, testing::ValuesIn(kPutFailures),
                         [](const testing::TestParamInfo<PutFailure>& i) { return std::string(i.param.name); });

TEST(FattoolPut, ReplacesWithinAFullRootAndNamesAFullRoot) {
  TempDir tmp;
  std::string img = tmp.file("v.img");
  int st;
  // A fixed root of 16 entries on FAT12, filled by F0 to F15 below.
  ASSERT_EQ((tool("mkfs " + shell_quote(img) + " --size-mb 2 --type fat12 --sfd --root-entries 16", &st), st), 0);
  std::ofstream(tmp.file("a")) << "first";
  std::ofstream(tmp.file("b")) << "second";
  for (int i = 0; i < 16; i++) {
    std::string out = tool("put " + shell_quote(img) + " " + shell_quote(tmp.file("a")) + " /F" + std::to_string(i), &st);
    ASSERT_EQ(st, 0) << out;
  }
  std::string out = tool("put " + shell_quote(img) + " " + shell_quote(tmp.file("a")) + " /F16", &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("root directory is full"), std::string::npos) << out;
  // Only the message is checked here, not the status.
  out = tool("mkdir " + shell_quote(img) + " /D", &st);
  EXPECT_NE(out.find("root directory is full"), std::string::npos) << out;
  // The new copy of a replaced file needs one entry while the old file
  // still exists.
  out = tool("put " + shell_quote(img) + " " + shell_quote(tmp.file("b")) + " /F3", &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("the old file is unchanged"), std::string::npos) << out;
  // Removing F0 frees root space, and with it the replacement of F3 now succeeds.
  ASSERT_EQ((tool("rm " + shell_quote(img) + " /F0", &st), st), 0);
  out = tool("put " + shell_quote(img) + " " + shell_quote(tmp.file("b")) + " /F3", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(mtools("mtype", img, 0, "::/F3"), "second");
  std::string fsck_out;
  EXPECT_TRUE(fsck_clean(img, 0, &fsck_out)) << fsck_out;
}

// A write error part way (a full file system under a sparse image) leaves
// the old file and no entry pointing at free clusters; a read-only image
// can still be listed and read.
TEST(FattoolPut, WriteErrorOnTheImageKeepsTheVolumeConsistent) {
  TempDir tmp;
  std::string out_img = tmp.file("after.img");
  std::string old = random_bytes(5000, 4);
  std::ofstream(tmp.file("old")) << old;
  // 6 MiB fits the 16 MiB volume but not the 2 MiB tmpfs under the sparse image, so the failure
  // comes from the host's write and not from FAT.
  std::string big = random_bytes(6u << 20, 5);
  std::ofstream(tmp.file("big")) << big;
  const std::string t = shell_quote(kTool), d = shell_quote(tmp.file("mnt"));
  // set -e stops at any failing step, so the puts expected to fail are wrapped in if. The first
  // failure's stderr goes to a file that is then printed. The image is copied out before the
  // remount so that mtools and fsck can inspect it afterwards.
  std::string script =
      "set -e; mkdir -p " + d + "; mount -t tmpfs -o size=2M tmpfs " + d + "; I=" + d + "/v.img; " + t +
      " mkfs $I --size-mb 16 --type fat16 --sfd >/dev/null; " + t + " put $I " + shell_quote(tmp.file("old")) +
      " /keep.bin; if " + t + " put $I " + shell_quote(tmp.file("big")) + " /keep.bin 2>" +
      shell_quote(tmp.file("err")) + "; then echo PUT-SUCCEEDED; fi; cat " + shell_quote(tmp.file("err")) + "; cp --sparse=always $I " + shell_quote(out_img) + "; " +
      "mount -o remount,ro " + d + "; " + t + " ls $I; " + t + " df $I; " + t + " get $I /keep.bin " +
      shell_quote(tmp.file("got")) + "; if " + t + " put $I " + shell_quote(tmp.file("old")) +
      " /x 2>&1; then echo RO-PUT-SUCCEEDED; fi";
  int st;
  // unshare -m gives the script its own mount namespace, so the tmpfs and its read-only remount
  // are not seen outside it.
  std::string out = run("unshare -m sh -c " + shell_quote(script), &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(out.find("PUT-SUCCEEDED"), std::string::npos) << out;
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  EXPECT_NE(out.find("the old file is unchanged"), std::string::npos) << out;
  EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
  EXPECT_TRUE(slurp(tmp.file("got")) == old);
  EXPECT_EQ(mtools("mtype", out_img, 0, "::/keep.bin"), old);
  std::string fsck_out;
  // The result is ignored: lost clusters are allowed and make the check unclean, so only the
  // messages below are forbidden.
  fsck_clean(out_img, 0, &fsck_out);
  // Lost clusters at most: no entry names a free or shared cluster.
  EXPECT_EQ(fsck_out.find("share"), std::string::npos) << fsck_out;
  EXPECT_EQ(fsck_out.find("cluster chain length is 0"), std::string::npos) << fsck_out;
  EXPECT_EQ(fsck_out.find("free cluster"), std::string::npos) << fsck_out;
}

// ---- get ----

TEST(FattoolGet, AFailedReadLeavesNoPartialFile) {
  TempDir tmp;
  std::string img = tmp.file("v.img");
  int st;
  // 1024-byte clusters, so the 10000-byte file takes 10 clusters, 2 to 11. The link cut below is
  // FAT entry 4, at byte 512 + 2 * 4 = 520, and reading stops after 3072 bytes.
  ASSERT_EQ((tool("mkfs " + shell_quote(img) + " --size-mb 8 --type fat16 --sfd --cluster 1024", &st), st), 0);
  std::ofstream(tmp.file("src")) << random_bytes(10000, 6);
  ASSERT_EQ((tool("put " + shell_quote(img) + " " + shell_quote(tmp.file("src")) + " /f.bin", &st), st), 0);
  // The file's chain starts at cluster 2 (the first data cluster of a fresh
  // volume); its third link is cut to a free cluster. FAT16, one reserved
  // sector: entry n is at byte 512 + 2n.
  std::string patch = "printf '\\000\\000' | dd of=" + shell_quote(img) + " bs=1 seek=" + std::to_string(512 + 2 * 4) +
                      " conv=notrunc status=none";
  ASSERT_EQ((run(patch, &st), st), 0);
  std::ofstream(tmp.file("local")) << "keep";
  std::string out = tool("get " + shell_quote(img) + " /f.bin " + shell_quote(tmp.file("local")), &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("FR_INT_ERR"), std::string::npos) << out;
  // A failed get leaves the existing local file unchanged.
  EXPECT_EQ(slurp(tmp.file("local")), "keep");
  out = tool("get " + shell_quote(img) + " /f.bin " + shell_quote(tmp.file("fresh")), &st);
  EXPECT_NE(st, 0);
  // The second get must not create "fresh" or leave any other file; ls prints sorted names one per
  // line.
  EXPECT_EQ(run("ls " + shell_quote(tmp.path())), "local\nsrc\nv.img\n");
}

TEST(FattoolImage, ATruncatedImageIsDetected) {
  TempDir tmp;
  std::string img = tmp.file("v.img");
  int st;
  // Without --sfd the image is partitioned. Cutting it from 8 to 4 MiB leaves a volume that claims
  // more sectors than the file holds.
  ASSERT_EQ((tool("mkfs " + shell_quote(img) + " --size-mb 8 --type fat16", &st), st), 0);
  run("truncate -s 4M " + shell_quote(img));
  for (const char* cmd : {"ls", "df"}) {
    std::string out = tool(std::string(cmd) + " " + shell_quote(img), &st);
    EXPECT_NE(st, 0) << cmd;
    EXPECT_NE(out.find("truncated"), std::string::npos) << cmd << ": " << out;
  }
}

// ---- mkfs ----

TEST(FattoolMkfs, RefusesToOverwriteAndNeverLeavesAnotherType) {
  TempDir tmp;
  std::string img = tmp.file("v.img");
  std::ofstream(img) << "precious";
  int st;
  // An existing file is refused without --force and its contents stay.
  std::string out = tool("mkfs " + shell_quote(img) + " --size-mb 4", &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("--force"), std::string::npos) << out;
  EXPECT_EQ(slurp(img), "precious");
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {"--size-mb 2 --type fat16", "FAT16 3 to 4095 MiB"},
      {"--size-mb 20 --type fat32", "FAT32 33 to"},
      {"--size-mb 300 --type fat12", "FAT12 takes 1 to 255 MiB"},
      {"--size-mb 4 --type fat16 --cluster 65536", "with 65536-byte clusters"},
      {"--size-mb 2097152", "1 to 2097151"},
  };
  // With --force each invalid request is still rejected before the image is touched, and the
  // message names the allowed range.
  for (const Case& c : cases) {
    out = tool("mkfs " + shell_quote(img) + " --force " + c.args, &st);
    EXPECT_NE(st, 0) << c.args;
    EXPECT_NE(out.find(c.want), std::string::npos) << c.args << ": " << out;
    EXPECT_EQ(slurp(img), "precious") << c.args;
  }
  // No temporary or partial file is left beside the image.
  EXPECT_EQ(run("ls " + shell_quote(tmp.path())), "v.img\n");
  out = tool("mkfs " + shell_quote(img) + " --force --size-mb 4", &st);
  ASSERT_EQ(st, 0) << out;
  // A key's defaults: 4 KiB clusters, a root of a sixteenth of this small
  // volume (8192 entries).
  EXPECT_NE(out.find("clusters of 4096 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("8192 root entries"), std::string::npos) << out;
  std::string fsck_out;
  // The default layout is partitioned, so the volume starts at sector 63.
  EXPECT_TRUE(fsck_clean(img, 63 * 512, &fsck_out)) << fsck_out;
}

// The boot record mkfs writes, read at the bytes a FAT driver reads:
// sectors per cluster at 13, root entries (16-bit) at 17, the type text at
// 54 (FAT12/16) or 82 (FAT32).
TEST(FattoolMkfs, DefaultsAndOptionsReachTheBootRecord) {
  // FAT12 at 64 MiB follows from the cluster count: 64 MiB / 64 KiB = 1024 clusters, below FAT12's
  // limit of 4085. 300 MiB with 4 KiB clusters gives 76800, above FAT16's 65524, so FAT32. FAT32
  // keeps 0 in the root entries field.
  struct Case {
    const char* args;
    uint64_t offset;
    int sectors_per_cluster;
    int root_entries;
    const char* type;
    bool fsck;  // the large image is only formatted (checking it takes long)
  } cases[] = {
      // A secure area of 64 MiB: 4 KiB clusters, 16384 root entries.
      {"--size-mb 64", 63 * 512, 8, 16384, "FAT16", true},
      {"--size-mb 64 --sfd", 0, 8, 16384, "FAT16", true},
      // Small volumes keep the root at a sixteenth of their size.
      {"--size-mb 2", 63 * 512, 8, 4096, "FAT12", true},
      // Too many 4 KiB clusters for FAT16: FAT32, whose root grows.
      {"--size-mb 300", 63 * 512, 8, 0, "FAT32", false},
      {"--size-mb 64 --cluster 65536 --root-entries 512", 63 * 512, 128, 512, "FAT12", true},
      {"--size-mb 64 --type fat32 --cluster 512", 63 * 512, 1, 0, "FAT32", true},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string img = tmp.file("v.img");
    int st;
    std::string out = tool("mkfs " + shell_quote(img) + " " + c.args, &st);
    ASSERT_EQ(st, 0) << c.args << ": " << out;
    std::string boot(512, '\0');
    std::ifstream f(img, std::ios::binary);
    // On a partitioned image the MBR comes first, so the boot record is read at the volume's
    // offset.
    f.seekg(static_cast<std::streamoff>(c.offset));
    ASSERT_TRUE(f.read(boot.data(), 512)) << c.args;
    // The cast through unsigned char keeps bytes above 0x7F from turning negative.
    auto byte = [&](size_t at) { return static_cast<int>(static_cast<unsigned char>(boot[at])); };
    EXPECT_EQ(byte(13), c.sectors_per_cluster) << c.args;
    // Little-endian 16-bit value: 16384 is byte 17 = 0x00 and byte 18 = 0x40.
    EXPECT_EQ(byte(17) | byte(18) << 8, c.root_entries) << c.args;
    bool fat32 = std::string(c.type) == "FAT32";
    // The type text read here is the same for FAT12 and FAT16, so the exact type is checked in the
    // tool's output on the next line.
    EXPECT_EQ(boot.substr(fat32 ? 82 : 54, 5), fat32 ? "FAT32" : "FAT  ") << c.args;
    EXPECT_NE(out.find(c.type), std::string::npos) << c.args << ": " << out;
    std::string fsck_out;
    if (c.fsck) {
      EXPECT_TRUE(fsck_clean(img, c.offset, &fsck_out)) << c.args << ": " << fsck_out;
    }
  }
}

}  // namespace
