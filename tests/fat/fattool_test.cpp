// fattool end to end: images it formats and fills pass fsck.fat and read
// back through mtools; names are UTF-8 on its command line; failures name
// the result and exit non-zero.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host_util.h"

namespace {

const std::string kTool = FATTOOL_PATH;

std::string tool(const std::string& args, int* status) { return run(kTool + " " + args, status); }

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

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
  uint64_t off = l.partitioned ? 63 * 512 : 0;

  std::string big = random_bytes(300000, 1), small = "你好，世界\n";
  std::ofstream(tmp.file("big")) << big;
  std::ofstream(tmp.file("small")) << small;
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
  EXPECT_NE(out.find("300000  "), std::string::npos) << out;

  ASSERT_EQ((tool("get " + shell_quote(img) + " '/资料 documents/a long name.BIN' " + shell_quote(tmp.file("back")), &st), st), 0);
  EXPECT_TRUE(slurp(tmp.file("back")) == big);

  std::string fsck_out;
  EXPECT_TRUE(fsck_clean(img, off, &fsck_out)) << fsck_out;
  EXPECT_EQ(mtools("mtype", img, off, "::/问候.txt"), small);
  out = mtools("mcopy", img, off, shell_quote("::/资料 Documents/A Long Name.bin") + " " + shell_quote(tmp.file("m")), &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_TRUE(slurp(tmp.file("m")) == big);

  ASSERT_EQ((tool("rm " + shell_quote(img) + " '/资料 Documents/A Long Name.bin'", &st), st), 0);
  ASSERT_EQ((tool("rm " + shell_quote(img) + " '/资料 Documents'", &st), st), 0);
  out = tool("df " + shell_quote(img), &st);
  ASSERT_EQ(st, 0);
  EXPECT_NE(out.find(l.type), std::string::npos) << out;
  EXPECT_TRUE(fsck_clean(img, off, &fsck_out)) << fsck_out;
}

const Layout kLayouts[] = {
    {"--size-mb 2 --type fat12", "FAT12", true},
    {"--size-mb 16 --type fat16 --sfd", "FAT16", false},
    {"--size-mb 40 --type fat32", "FAT32", true},
    {"--size-mb 64", "FAT16", true},
};

INSTANTIATE_TEST_SUITE_P(Layouts, Fattool, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& i) { return std::string(i.param.type) + "_" + std::to_string(i.index); });

TEST(FattoolPut, FromAPipeAndOverAnExistingFile) {
  TempDir tmp;
  std::string img = tmp.file("v.img");
  int st;
  tool("mkfs " + shell_quote(img) + " --size-mb 40 --type fat32 --sfd", &st);
  ASSERT_EQ(st, 0);
  std::string data = random_bytes(1500000, 9);
  std::ofstream(tmp.file("src")) << data;
  std::string out = tool("put " + shell_quote(img) + " /dev/stdin /piped.bin < " + shell_quote(tmp.file("src")) +
                             " && cat " + shell_quote(tmp.file("src")) + " | " + kTool + " put " + shell_quote(img) +
                             " /dev/stdin /again.bin",
                         &st);
  ASSERT_EQ(st, 0) << out;
  // Replace a file by a shorter one.
  std::ofstream(tmp.file("short")) << "short";
  ASSERT_EQ((tool("put " + shell_quote(img) + " " + shell_quote(tmp.file("short")) + " /again.bin", &st), st), 0);
  ASSERT_EQ((tool("get " + shell_quote(img) + " /piped.bin " + shell_quote(tmp.file("b1")), &st), st), 0);
  ASSERT_EQ((tool("get " + shell_quote(img) + " /again.bin " + shell_quote(tmp.file("b2")), &st), st), 0);
  EXPECT_TRUE(slurp(tmp.file("b1")) == data);
  EXPECT_EQ(slurp(tmp.file("b2")), "short");
  std::string fsck_out;
  EXPECT_TRUE(fsck_clean(img, 0, &fsck_out)) << fsck_out;
}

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
  run("truncate -s 1M " + shell_quote(tmp.file("zero.img")));
  std::ofstream(tmp.file("local")) << "local file\n";
  for (const auto& c : cases) {
    std::string out = tool(c.args, &st);
    EXPECT_NE(st, 0) << c.args;
    EXPECT_NE(out.find(c.want), std::string::npos) << c.args << "\n" << out;
  }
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

}  // namespace
