// The FAT walk to the command file over disk images built with mkfs.fat and
// mcopy; mtools itself is the oracle for where the file's data lie.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sdsc_internal.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

struct ImageDir {
  fs::path dir;
  ImageDir() {
    char tmpl[] = "/tmp/kestrel-fat-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~ImageDir() { fs::remove_all(dir); }
};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

int walkImage(const std::string& path, uint64_t* address) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  kestrel::SectorReader reader = [fd](uint64_t lba, uint8_t* sector) {
    return pread(fd, sector, 512, off_t(lba * 512)) == 512 ? SDSC_OK : SDSC_ERR_IO;
  };
  int rc = kestrel::findCommandFile(reader, address);
  close(fd);
  return rc;
}

struct ImageCase {
  const char* name;
  std::string args;
  std::string fileName;  // as mtools sees it
  uint64_t volumeOffset;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class FatWalk : public ::testing::TestWithParam<ImageCase> {};

TEST_P(FatWalk, FindsWhereTheFileLies) {
  const ImageCase& c = GetParam();
  ImageDir d;
  std::string image = (d.dir / "disk.img").string();
  // Other files first, so the command file is not the first entry.
  std::string other = (d.dir / "README.TXT").string();
  { std::ofstream(other) << "not the command file\n"; }
  ASSERT_EQ(0, std::system(("bash " SDCARD_IMAGE_SCRIPT " " + c.args + " --add " + other + " " + image +
                            " >/dev/null").c_str()));
  uint64_t address = 0;
  ASSERT_EQ(0, walkImage(image, &address));
  // Mark the sector found and read the file back through mtools.
  const char mark[] = "KESTREL-FOUND-IT";
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(address));
    f.write(mark, 16);
  }
  std::string spec = image + "@@" + std::to_string(c.volumeOffset);
  std::string content = run("MTOOLS_SKIP_CHECK=1 mtype -i '" + spec + "' ::" + c.fileName + " 2>/dev/null | head -c 16");
  EXPECT_EQ(content, std::string(mark, 16)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Images, FatWalk,
    ::testing::Values(ImageCase{"fat16", "--fat 16", "MERIDIAN.CRD", 0},
                      ImageCase{"fat32", "--fat 32", "MERIDIAN.CRD", 0},
                      ImageCase{"fat16_partition", "--fat 16 --partition", "MERIDIAN.CRD", 2048 * 512},
                      ImageCase{"fat32_partition", "--fat 32 --partition", "MERIDIAN.CRD", 2048 * 512},
                      ImageCase{"fat16_long_name", "--fat 16 --long-name", "meridian.crd", 0},
                      ImageCase{"fat32_partition_long_name", "--fat 32 --partition --long-name", "meridian.crd",
                                2048 * 512}),
    [](const auto& info) { return std::string(info.param.name); });

// Hand-made boot sectors for the refusals.
Bytes fat16Boot() {
  Bytes s(512, 0);
  s[13] = 4;     // sectors per cluster
  s[14] = 1;     // reserved
  s[16] = 2;     // FATs
  s[17] = 32;    // root entries: 2 sectors
  s[22] = 8;     // sectors per FAT
  std::memcpy(s.data() + 54, "FAT16", 5);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

int walkSectors(const std::vector<Bytes>& disk, uint64_t* address) {
  kestrel::SectorReader reader = [&](uint64_t lba, uint8_t* sector) {
    if (lba >= disk.size()) return SDSC_ERR_IO;
    std::memcpy(sector, disk[lba].data(), 512);
    return SDSC_OK;
  };
  return kestrel::findCommandFile(reader, address);
}

TEST(FatWalkRefusals, SignatureTypeAndMissingFile) {
  std::vector<Bytes> disk(64, Bytes(512, 0));
  uint64_t address = 0;
  EXPECT_EQ(0x0F000002, walkSectors(disk, &address));  // no 55 AA
  disk[0] = fat16Boot();
  std::memcpy(disk[0].data() + 54, "EXT16", 5);
  // Read as a partition table whose first entry points at sector 0 again.
  EXPECT_EQ(0x0F000002, walkSectors(disk, &address));
  disk[0] = fat16Boot();
  EXPECT_EQ(0x0F00000C, walkSectors(disk, &address));  // empty root directory
  // Root directory at sector 1 + 2 * 8 = 17; first data sector 19.
  std::memcpy(disk[17].data() + 64, "MERIDIANCRD", 11);
  disk[17][64 + 26] = 5;  // cluster 5
  ASSERT_EQ(0, walkSectors(disk, &address));
  EXPECT_EQ(address, uint64_t((5 - 2) * 4 + 19) * 512);
  // A long-name entry with wide characters does not count.
  disk[17] = Bytes(512, 0);
  uint8_t* lfn = disk[17].data();
  lfn[0] = 0x41;
  lfn[11] = 0x0F;
  const char* name = "MERIDIAN.CRD";
  const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int i = 0; i < 12; ++i) lfn[pos[i]] = uint8_t(name[i]);
  std::memcpy(disk[17].data() + 32, "MERIDI~1CRD", 11);
  disk[17][32 + 26] = 9;
  ASSERT_EQ(0, walkSectors(disk, &address));
  EXPECT_EQ(address, uint64_t((9 - 2) * 4 + 19) * 512);
  lfn[4] = 0x30;  // high byte of the second character
  EXPECT_EQ(0x0F00000C, walkSectors(disk, &address));
}

TEST(FatWalkRefusals, LoopingClusterChainEnds) {
  std::vector<Bytes> disk(64, Bytes(512, 0));
  Bytes& boot = disk[0];
  boot[13] = 1;
  boot[14] = 1;
  boot[16] = 1;
  boot[36] = 4;  // sectors per FAT
  boot[44] = 2;  // root cluster
  std::memcpy(boot.data() + 82, "FAT32", 5);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  // FAT at sector 1: cluster 2 -> 3 -> 2 ...
  disk[1][2 * 4] = 3;
  disk[1][3 * 4] = 2;
  uint64_t address = 0;
  EXPECT_EQ(0x0F00000C, walkSectors(disk, &address));
}

}  // namespace
