// The sector channel on an ordinary file: request markers, whole-sector
// writes, response checks, frame numbers, the device list and the System V
// semaphores.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sdsc_internal.h"

using Bytes = std::vector<uint8_t>;

namespace {

struct ScratchFile {
  std::string path;
  int fd = -1;
  explicit ScratchFile(size_t size) {
    char tmpl[] = "/tmp/kestrel-chan-XXXXXX";
    int tmp = mkstemp(tmpl);
    path = tmpl;
    Bytes zeros(size, 0);
    EXPECT_EQ(ssize_t(size), write(tmp, zeros.data(), size));
    close(tmp);
    EXPECT_EQ(0, SDSCWinCreateFile(path.c_str(), &fd));
  }
  ~ScratchFile() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  Bytes read(size_t offset, size_t n) const {
    Bytes b(n);
    int plain = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(ssize_t(n), pread(plain, b.data(), n, off_t(offset)));
    close(plain);
    return b;
  }
};

const Bytes kRequest(kestrel::kRequestMarker, kestrel::kRequestMarker + 16);
const Bytes kResponse(kestrel::kResponseMarker, kestrel::kResponseMarker + 16);

}  // namespace

TEST(Channel, RequestsCarryTheMarkerInEverySector) {
  ScratchFile f(8 * 512);
  Bytes header(16);
  for (int i = 0; i < 16; ++i) header[i] = uint8_t(0xA0 + i);
  ASSERT_EQ(0, SDSCWriteCommand(f.fd, 512, header.data(), 16));
  Bytes s = f.read(512, 512);
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 16), kRequest);
  EXPECT_EQ(Bytes(s.begin() + 16, s.begin() + 32), header);
  EXPECT_EQ(Bytes(s.begin() + 32, s.end()), Bytes(480, 0));
  EXPECT_EQ(f.read(1024, 512), Bytes(512, 0));  // nothing past one sector

  // Exactly 512 bytes go as they are (a saved sector put back).
  Bytes saved(512, 0x5C);
  ASSERT_EQ(0, SDSCWriteCommand(f.fd, 0, saved.data(), 512));
  EXPECT_EQ(f.read(0, 512), saved);

  // Three sectors handed over as 3 * 512 - 16 bytes: markers at each start,
  // the caller's bytes at those places overwritten.
  Bytes multi(3 * 512 - 16);
  for (size_t i = 0; i < multi.size(); ++i) multi[i] = uint8_t(i);
  ASSERT_EQ(0, SDSCWriteCommand(f.fd, 1024, multi.data(), uint32_t(multi.size())));
  Bytes img = f.read(1024, 3 * 512);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(Bytes(img.begin() + k * 512, img.begin() + k * 512 + 16), kRequest);
  }
  EXPECT_EQ(img[16], multi[0]);
  EXPECT_EQ(img[511], multi[495]);
  EXPECT_EQ(img[512 + 16], multi[512]);
  EXPECT_EQ(img[3 * 512 - 1], multi[3 * 512 - 17]);

  // The WXT writer adds nothing of its own.
  Bytes raw(600, 0x3E);
  ASSERT_EQ(0, SDSCWriteCommand_WXT(f.fd, 2560, raw.data(), uint32_t(raw.size())));
  Bytes w = f.read(2560, 1024);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 600), raw);
  EXPECT_EQ(Bytes(w.begin() + 600, w.end()), Bytes(424, 0));
}

TEST(Channel, ReadChecksTheResponseMarker) {
  ScratchFile f(4 * 512);
  Bytes header(16, 1);
  ASSERT_EQ(0, SDSCWriteCommand(f.fd, 0, header.data(), 16));
  Bytes buf(512);
  uint32_t len = 512;
  EXPECT_EQ(0x0F000007, SDSCReadCommand(f.fd, 0, 1, buf.data(), &len));
  len = 512;
  EXPECT_EQ(0, SDSCReadCommand(f.fd, 0, 0, buf.data(), &len));
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 16), kRequest);
  Bytes answer = kResponse;
  answer.resize(512, 0x11);
  ASSERT_EQ(0, SDSCWriteCommand(f.fd, 512, answer.data(), 512));
  len = 300;  // a partial length still reads whole sectors
  EXPECT_EQ(0, SDSCReadCommand(f.fd, 512, 1, buf.data(), &len));
  EXPECT_EQ(buf[299], 0x11);
  // Past the end of the file: a short read is an I/O failure.
  len = 1024;
  Bytes big(1024);
  EXPECT_EQ(0x0F000005, SDSCReadCommand(f.fd, 3 * 512, 0, big.data(), &len));
  int h = 0;
  EXPECT_EQ(0x0F000005, SDSCWinCreateFile("/nonexistent/dir/file", &h));
  EXPECT_EQ(h, -1);
}

TEST(Channel, FrameNumbersWrapAfter65535) {
  // In a fresh process the first request carries 1, the 65535th 65535, then
  // 0 and 1 follow.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (SDSCGetFrameNum() != 1) _exit(1);
    uint16_t last = 1;
    for (int i = 2; i <= 65535; ++i) last = SDSCGetFrameNum();
    if (last != 65535) _exit(2);
    if (SDSCGetFrameNum() != 0) _exit(3);
    if (SDSCGetFrameNum() != 1) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Channel, DeviceListRecords) {
  ASSERT_EQ(0, SDSCSaveDevInfo("/card/a", 901, -1, 4096));
  ASSERT_EQ(0, SDSCSaveDevInfo("/card/b", 902, -1, 0));
  EXPECT_EQ(0x0F000001, SDSCSaveDevInfo(nullptr, 903, -1, 0));
  EXPECT_EQ(0x0F000001, SDSCSaveDevInfo("/x", -2, -1, 0));
  EXPECT_EQ(0x0F000001, SDSCSaveDevInfo("/x", 903, -1, 0xFFFFFFFFull));
  ASSERT_EQ(0, SDSCSaveDevSCIOType(901, 0x14));
  uint64_t type = 0, addr = 0;
  ASSERT_EQ(0, SDSCGetDevInfo(901, &type, &addr));
  EXPECT_EQ(type, 0x14u);
  EXPECT_EQ(addr, 4096u);
  ASSERT_EQ(0, SDSCGetSCIOType(901, &type));
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(kestrel::findDevicePath(902), "/card/b");
  EXPECT_EQ(0, SDSCReleaseDevNode(901));
  EXPECT_EQ(0x0F000001, SDSCGetDevInfo(901, &type, &addr));
  EXPECT_EQ(0, SDSCReleaseDevNode(902));

  // The saved list keeps whole entries within 4096 bytes.
  const char devs[] = "/dev/sdb1,/media/card\0/dev/sdc1,/media/other\0";
  ASSERT_EQ(0, SDSCSaveAllDevs(devs));
  uint32_t len = 0;
  EXPECT_EQ(0, SDSCGetAllDevs(nullptr, &len));
  EXPECT_EQ(len, sizeof devs);
  std::vector<char> out(len - 1);
  uint32_t small = len - 1;
  EXPECT_EQ(0x0F000004, SDSCGetAllDevs(out.data(), &small));
  std::string huge(5000, 'a');
  huge.push_back('\0');
  huge += "/dev/x,/y";
  huge.push_back('\0');
  huge.push_back('\0');
  ASSERT_EQ(0, SDSCSaveAllDevs(huge.data()));
  EXPECT_EQ(0, SDSCGetAllDevs(nullptr, &len));
  EXPECT_EQ(len, 1u);
  SDSCSaveAllDevs(nullptr);

  char version[16];
  uint32_t vlen = sizeof version;
  ASSERT_EQ(0, SDSCGetVersion(version, &vlen));
  EXPECT_STREQ(version, "3.3.10.0");
  EXPECT_EQ(vlen, 9u);
}

TEST(Semaphores, OpenExistingKeepsValueAndWaitFlagKeepsTheSet) {
  // A key private to this test run.
  int key = int(0x4B000000u | (uint32_t(getpid()) & 0xFFFFFF));
  int id = InitSem(key, nullptr);
  ASSERT_GE(id, 0);
  EXPECT_EQ(1, semctl(id, 0, GETVAL));
  ASSERT_EQ(0, SDSCWaitSem(id));
  EXPECT_EQ(0, semctl(id, 0, GETVAL));
  int again = -1;
  EXPECT_EQ(id, InitSem(key, &again));
  EXPECT_EQ(again, id);
  EXPECT_EQ(0, semctl(id, 0, GETVAL));  // opening did not reset the value

  // A card record using that semaphore; another process waits on it while
  // we release: the wait flag is set and disconnecting keeps the set.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(0, SDSCSaveDevInfo("/card/sem", fds[0], id, 0));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sembuf op = {0, -1, SEM_UNDO};
    semop(id, &op, 1);
    struct sembuf back = {0, 1, SEM_UNDO};
    semop(id, &back, 1);
    _exit(0);
  }
  for (int i = 0; i < 500 && semctl(id, 0, GETNCNT) == 0; ++i) usleep(2000);
  ASSERT_EQ(1, semctl(id, 0, GETNCNT));
  ASSERT_EQ(0, SDSCEndTransaction(fds[0]));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(0, SDSCDisconnectDev(fds[0]));
  EXPECT_EQ(1, semctl(id, 0, GETVAL));  // still there
  close(fds[1]);
  EXPECT_EQ(0, DestorySem(id));
  EXPECT_EQ(-1, semctl(id, 0, GETVAL));
}

TEST(Semaphores, KeyFromTheDeviceName) {
  int a = 0, b = 0, c = 0;
  ASSERT_EQ(0, IN_SDSCGetSemSeed("/dev/sdb1", &a));
  ASSERT_EQ(0, IN_SDSCGetSemSeed("/dev/sdb1", &b));
  ASSERT_EQ(0, IN_SDSCGetSemSeed("/dev/sdc1", &c));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // SHA-1("abc") = a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d
  int abc = 0;
  ASSERT_EQ(0, IN_SDSCGetSemSeed("abc", &abc));
  EXPECT_EQ(uint32_t(abc), 0xa9993e36u ^ 0x4706816au ^ 0xba3e2571u ^ 0x7850c26cu ^ 0x9cd0d89du);
  EXPECT_EQ(0x0F000002, IN_SDSCGetSemSeed(nullptr, &a));
}
