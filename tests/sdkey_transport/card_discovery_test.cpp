// Discovery through the mount table: cards listed by their mount points, a
// FAT volume that is not a card left as it was found, list sizing, and the
// raw-device mode that walks the volume's FAT to the command file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "card_helpers.h"

using namespace kestrel_test;

namespace {

std::set<std::string> names(const char* list, size_t len) {
  std::set<std::string> out;
  for (size_t i = 0; i < len && list[i];) {
    std::string n(list + i);
    out.insert(n);
    i += n.size() + 1;
  }
  return out;
}

bool hostHasFatMounts() {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line))
    if (line.find("fat") != std::string::npos || line.find("msdos") != std::string::npos) return true;
  return false;
}

// A temporary directory removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kestrel-disc-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A raw-mode simulator: its mount is a FAT mount whose root holds an
// ordinary file system, not an intercepted command file.
sdsim::SimOptions plainVolume(const std::string& image) {
  sdsim::SimOptions o;
  o.raw_image = image;
  return o;
}

std::string makeImage(const std::string& dir, const std::vector<std::string>& args) {
  std::string out = dir + "/disk" + std::to_string(std::rand()) + ".img";
  std::string cmd = "bash " SDCARD_IMAGE_SCRIPT;
  for (const auto& a : args) cmd += " " + a;
  cmd += " " + out + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) return "";
  return out;
}

TEST(Discovery, CardsAreListedAndPlainVolumesLeftAlone) {
  TempDir dir;
  std::string image = makeImage(dir.path, {"--fat", "16"});
  ASSERT_FALSE(image.empty());
  sdsim::SdCardFixture plain(plainVolume(image));
  // A short command file of unaligned size already lies on the plain volume.
  std::string stray = plain.mount_point() + "/MERIDIAN.CRD";
  Bytes head = pattern(1000, 77);
  {
    std::ofstream f(stray, std::ios::binary);
    f.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
  }
  sdsim::SdCardFixture a(card("generic", "iso7816"));
  sdsim::SdCardFixture b(card("wxt", "multirw"));

  std::vector<char> list(4096);
  ULONG len = ULONG(list.size());
  ASSERT_EQ(0, get_devlist(list.data(), &len));
  std::set<std::string> found = names(list.data(), len);
  EXPECT_TRUE(found.count(a.mount_point()));
  EXPECT_TRUE(found.count(b.mount_point()));
  EXPECT_FALSE(found.count(plain.mount_point()));
  EXPECT_EQ(list[len - 1], '\0');
  EXPECT_EQ(list[len - 2], '\0');

  // The plain volume's file was extended to the full size and its first
  // sector put back as it was.
  struct stat st;
  ASSERT_EQ(0, stat(stray.c_str(), &st));
  EXPECT_EQ(st.st_size, 0x7F000);
  std::ifstream f(stray, std::ios::binary);
  Bytes content(2048);
  f.read(reinterpret_cast<char*>(content.data()), std::streamsize(content.size()));
  EXPECT_EQ(Bytes(content.begin(), content.begin() + 1000), head);
  EXPECT_EQ(Bytes(content.begin() + 1000, content.end()), Bytes(1048, 0));

  // Sizing: a NULL list reports the length; one byte short is refused with
  // the needed length.
  uint32_t need = 0, count = 0;
  ASSERT_EQ(0, SDSCEnumDevsByMountFS(nullptr, &need, &count));
  EXPECT_EQ(need, len);
  EXPECT_EQ(count, found.size());
  uint32_t shortLen = need - 1;
  EXPECT_EQ(0x0F000004, SDSCEnumDevsByMountFS(list.data(), &shortLen, &count));
  EXPECT_EQ(shortLen, need);
  ULONG small = ULONG(need - 1);
  EXPECT_EQ(int(SAR_BUFFER_TOO_SMALL), get_devlist(list.data(), &small));
  EXPECT_EQ(small, need);
  ULONG orgLen = ULONG(list.size());
  EXPECT_EQ(int(found.size()), get_orgdevList(list.data(), &orgLen));
}

TEST(Discovery, NoCardMounted) {
  if (hostHasFatMounts()) GTEST_SKIP() << "the host has FAT volumes mounted";
  std::vector<char> list(256, 'x');
  uint32_t len = uint32_t(list.size()), count = 99;
  ASSERT_EQ(0, SDSCListDevs(list.data(), &len, &count));
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(list[0], '\0');
  EXPECT_EQ(count, 0u);
  ULONG ulen = 256;
  EXPECT_EQ(int(SAR_NO_DEVICE_ERR), get_devlist(list.data(), &ulen));
  EXPECT_EQ(ulen, 0u);
  ulen = 256;
  EXPECT_EQ(0, get_orgdevList(list.data(), &ulen));
  EXPECT_EQ(ulen, 0u);
  int handle = 7;
  EXPECT_NE(0, open_device("/nonexistent/card", &handle));
  EXPECT_EQ(handle, -1);
}

struct RawCase {
  const char* name;
  std::vector<std::string> args;
  const char* variant;
};

class RawDevice : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawDevice, CommandFileFoundThroughTheFat) {
  const RawCase& c = GetParam();
  TempDir dir;
  std::string image = makeImage(dir.path, c.args);
  ASSERT_FALSE(image.empty());
  sdsim::SimOptions o = card(c.variant, c.variant == std::string("generic") ? "iso7816" : "multirw");
  o.raw_image = image;
  sdsim::SdCardFixture sim(o);
  uint64_t address = 0;
  ASSERT_EQ(0, SDSCAddressAccess(sim.raw_device().c_str(), &address));
  EXPECT_EQ(address % 512, 0u);
  EXPECT_GT(address, 0u);

  // Connecting by the device node works in raw-device mode at that address.
  int handle = -1;
  ASSERT_EQ(0, open_device(sim.raw_device().c_str(), &handle));
  Bytes data = pattern(60, 5), answer;
  ASSERT_EQ(0, exchange(handle, command(0x01, data), &answer));
  EXPECT_EQ(answer, withStatus(data));
  uint64_t cmd = 0;
  ASSERT_EQ(0, SDSCGetDevInfo(handle, nullptr, &cmd));
  EXPECT_EQ(cmd, address);
  EXPECT_EQ(0, close_device(handle));
  if (HasFailure()) std::cerr << tailOf(sim.log_text(), 30);
}

INSTANTIATE_TEST_SUITE_P(
    Images, RawDevice,
    ::testing::Values(RawCase{"fat16", {"--fat", "16"}, "generic"},
                      RawCase{"fat32", {"--fat", "32"}, "generic"},
                      RawCase{"fat32_partition", {"--fat", "32", "--partition"}, "generic"},
                      RawCase{"fat16_partition_long_name", {"--fat", "16", "--partition", "--long-name"}, "generic"},
                      RawCase{"fat32_long_name_sg2280", {"--fat", "32", "--long-name"}, "sg2280"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RawDeviceMissing, VolumeWithoutCommandFile) {
  TempDir dir;
  std::string image = makeImage(dir.path, {"--fat", "16", "--no-command-file"});
  ASSERT_FALSE(image.empty());
  sdsim::SdCardFixture sim(plainVolume(image));
  uint64_t address = 1;
  EXPECT_EQ(0x0F00000C, SDSCAddressAccess(sim.raw_device().c_str(), &address));
  EXPECT_EQ(address, 0xFFFFFFFFu);
}

}  // namespace
