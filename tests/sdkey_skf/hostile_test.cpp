// The SKF interface as a hostile or careless caller uses it: NULL pointers,
// handles of the wrong kind or already freed, no current container, two
// processes on one card, and device events while cards come and go.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "skf_common.h"
#include "skf_helpers.h"

namespace skf_test {
namespace {

class Hostile : public ::testing::TestWithParam<Form> {};

TEST_P(Hostile, NullPointersAreRefusedBeforeAnyTraffic) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  App app(dev);
  HCONTAINER cont = nullptr;
  // The container, key and hash handles are valid, so each case below fails only on the null
  // pointer it passes.
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(app.h, const_cast<char*>("n"), &cont));
  HANDLE key = nullptr, hash = nullptr;
  Bytes k16(16, 1);
  ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev.h, k16.data(), SGD_SM4_ECB, &key));
  ASSERT_EQ(SAR_OK, SKF_DigestInit(dev.h, SGD_SM3, nullptr, nullptr, 0, &hash));
  BYTE buf[256] = {};
  ULONG len = sizeof buf;
  ECCPUBLICKEYBLOB pub{};
  ECCSIGNATUREBLOB sig{};
  char name[] = "x";
  // Each lambda captures by reference, so all cases share the same valid handles and buffers.
  struct Case { const char* what; std::function<ULONG()> call; };
  const Case cases[] = {
      {"EnumDev size", [&] { return SKF_EnumDev(TRUE, nullptr, nullptr); }},
      {"ConnectDev name", [&] { DEVHANDLE h; return SKF_ConnectDev(nullptr, &h); }},
      {"ConnectDev out", [&] { return SKF_ConnectDev(name, nullptr); }},
      {"GetDevInfo info", [&] { return SKF_GetDevInfo(dev.h, nullptr); }},
      {"DevAuth handle", [&] { return SKF_DevAuth(nullptr, buf, 16); }},
      {"SetLabel label", [&] { return SKF_SetLabel(dev.h, nullptr); }},
      {"Transmit answer", [&] { BYTE c[5] = {0x80, 0x50, 0, 0, 8}; return SKF_Transmit(dev.h, c, 5, nullptr, &len); }},
      {"CreateApplication pin", [&] { return SKF_CreateApplication(dev.h, name, nullptr, 3, name, 3, 0, nullptr); }},
      {"EnumApplication size", [&] { return SKF_EnumApplication(dev.h, nullptr, nullptr); }},
      {"OpenApplication out", [&] { return SKF_OpenApplication(dev.h, name, nullptr); }},
      {"VerifyPIN pin", [&] { return SKF_VerifyPIN(app.h, USER_TYPE, nullptr, &len); }},
      {"VerifyPIN count", [&] { return SKF_VerifyPIN(app.h, USER_TYPE, name, nullptr); }},
      {"GetPINInfo default", [&] { return SKF_GetPINInfo(app.h, USER_TYPE, &len, &len, nullptr); }},
      {"GetFileInfo name", [&] { FILEATTRIBUTE a; return SKF_GetFileInfo(app.h, nullptr, &a); }},
      {"ReadFile out len", [&] { return SKF_ReadFile(app.h, name, 0, 1, buf, nullptr); }},
      {"WriteFile data", [&] { return SKF_WriteFile(app.h, name, 0, nullptr, 1); }},
      {"CreateContainer out", [&] { return SKF_CreateContainer(app.h, name, nullptr); }},
      {"OpenContainer name", [&] { HCONTAINER c; return SKF_OpenContainer(app.h, nullptr, &c); }},
      {"GetContianerType out", [&] { return SKF_GetContianerType(cont, nullptr); }},
      {"GenECCKeyPair blob", [&] { return SKF_GenECCKeyPair(cont, SGD_SM2_1, nullptr); }},
      {"ECCSignData sig", [&] { return SKF_ECCSignData(cont, buf, 32, nullptr); }},
      {"ExportPublicKey len", [&] { return SKF_ExportPublicKey(cont, TRUE, buf, nullptr); }},
      {"ImportSessionKey out", [&] { return SKF_ImportSessionKey(cont, SGD_SM4_ECB, buf, 16, nullptr); }},
      {"SetSymmKey key", [&] { HANDLE h; return SKF_SetSymmKey(dev.h, nullptr, SGD_SM4_ECB, &h); }},
      {"Encrypt out len", [&] { return SKF_Encrypt(key, buf, 16, buf, nullptr); }},
      {"EncryptUpdate len", [&] { return SKF_EncryptUpdate(key, buf, 16, buf, nullptr); }},
      {"Decrypt len", [&] { return SKF_Decrypt(key, buf, 16, buf, nullptr); }},
      {"DigestInit out", [&] { return SKF_DigestInit(dev.h, SGD_SM3, nullptr, nullptr, 0, nullptr); }},
      {"DigestInit id", [&] { HANDLE h; return SKF_DigestInit(dev.h, SGD_SM3, &pub, nullptr, 16, &h); }},
      {"Digest len", [&] { return SKF_Digest(hash, buf, 1, buf, nullptr); }},
      {"DigestUpdate data", [&] { return SKF_DigestUpdate(hash, nullptr, 5); }},
      {"MacInit out", [&] { BLOCKCIPHERPARAM p{}; return SKF_MacInit(key, &p, nullptr); }},
      {"ECCVerify sig", [&] { return SKF_ECCVerify(dev.h, &pub, buf, 32, nullptr); }},
      {"ExtECCEncrypt out", [&] { return SKF_ExtECCEncrypt(dev.h, &pub, buf, 16, nullptr); }},
      {"GenerateKeyWithECC agreement", [&] { HANDLE h; return SKF_GenerateKeyWithECC(nullptr, &pub, &pub, buf, 4, &h); }},
      {"WaitForDevEvent event", [&] { return SKF_WaitForDevEvent(name, &len, nullptr); }},
      {"GetDevState state", [&] { return SKF_GetDevState(name, nullptr); }},
      {"CloseHandle", [&] { return SKF_CloseHandle(nullptr); }},
  };
  // Counting starts at zero here, so any card traffic from the refused calls would show.
  card(GetParam()).reset_stats();
  for (const Case& c : cases) EXPECT_EQ(SAR_INVALIDPARAMERR, c.call()) << c.what;
  // Every case must be stopped before a command is sent to the card.
  EXPECT_EQ(card(GetParam()).stats()["apdus"], 0u) << "a refused call reached the card";
  // The counter does count: one real call shows.
  ASSERT_EQ(SAR_OK, SKF_GenRandom(dev.h, buf, 8));
  EXPECT_GT(card(GetParam()).stats()["apdus"], 0u);
  (void)sig;
  SKF_CloseHandle(key);
  SKF_CloseHandle(hash);
  SKF_CloseContainer(cont);
}

TEST_P(Hostile, HandlesOfTheWrongKindOrAlreadyFreedAreRefused) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  App app(dev);
  HCONTAINER cont = nullptr;
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(app.h, const_cast<char*>("w"), &cont));
  HANDLE key = nullptr;
  Bytes k16(16, 2);
  ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev.h, k16.data(), SGD_SM4_ECB, &key));
  // The address of a local int is a pointer the library never handed out.
  int stackThing = 0;
  BYTE buf[64];
  ULONG len = sizeof buf;
  DEVINFO info;
  // Each call gets a real handle of another kind, or a foreign pointer, and the library must tell
  // it apart from the kind the call wants.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetDevInfo(app.h, &info));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetDevInfo(&stackThing, &info));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_EnumFiles(dev.h, nullptr, &len));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseContainer(key));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_Encrypt(cont, buf, 16, buf, &len));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseHandle(cont));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseApplication(dev.h));
  ASSERT_EQ(SAR_OK, SKF_CloseHandle(key));
  // After closing, the same pointer value must be recognised as freed and refused, not acted on
  // again.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseHandle(key)) << "closed twice";
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_EncryptInit(key, BLOCKCIPHERPARAM{}));
  ASSERT_EQ(SAR_OK, SKF_CloseContainer(cont));
  // cont was closed just above, so key generation on it is refused before the null blob matters.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GenECCKeyPair(cont, SGD_SM2_1, nullptr));

  // A second connection is disconnected and freed; its handle is dead, the
  // first connection goes on working.
  DEVHANDLE second = nullptr;
  std::string mount = card(GetParam()).mount_point();
  ASSERT_EQ(SAR_OK, SKF_ConnectDev(mount.data(), &second));
  ASSERT_EQ(SAR_OK, SKF_DisConnectDev(second));
  // The freed connection is refused both when disconnected again and when used. Meanwhile dev, a
  // separate connection to the same card, keeps working.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_DisConnectDev(second));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GenRandom(second, buf, 8));
  EXPECT_EQ(SAR_OK, SKF_GenRandom(dev.h, buf, 8));
}

TEST_P(Hostile, UnsupportedCallsFailAndAMissingCardIsNamed) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  // These calls return SAR_FAIL whatever they are given, even the null arguments here.
  EXPECT_EQ(SAR_FAIL, SKF_LockDev(dev.h, 100));
  EXPECT_EQ(SAR_FAIL, SKF_UnlockDev(dev.h));
  EXPECT_EQ(SAR_FAIL, SKF_GenExtRSAKey(dev.h, 1024, nullptr));
  EXPECT_EQ(SAR_FAIL, SKF_ExtECCSign(dev.h, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(SAR_FAIL, SKF_ExtECCVerify(dev.h, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(SAR_FAIL, SKF_ExtRSAPriKeyOperation(dev.h, nullptr, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(SAR_FAIL, SKF_ExtRSAPubKeyOperation(dev.h, nullptr, nullptr, 0, nullptr, nullptr));

  DEVHANDLE h = nullptr;
  char missing[] = "/no/such/card";
  EXPECT_EQ(SAR_OPEN_DEVICE_ERR, SKF_ConnectDev(missing, &h));
  // The handle from a failed connect must still be released with SKF_DisConnectDev, which
  // succeeds.
  ASSERT_NE(h, nullptr) << "the handle is handed out also on failure";
  EXPECT_EQ(SAR_OK, SKF_DisConnectDev(h));

  // Without a current container the key commands send nothing and fail.
  kestrel::clear_current_container();
  Bytes k16(16, 3);
  HANDLE key = nullptr;
  // The counter is reset after the connect attempts, so only the SetSymmKey call below is counted.
  card(GetParam()).reset_stats();
  EXPECT_EQ(SAR_FAIL, SKF_SetSymmKey(dev.h, k16.data(), SGD_SM4_ECB, &key));
  EXPECT_EQ(card(GetParam()).stats()["apdus"], 0u);
  // The handle is closed in case the failed call left one.
  SKF_CloseHandle(key);
}

// Two processes on one card at once: each gets its own security state and
// correct answers.
TEST_P(Hostile, TwoProcessesUseTheCardAtOnce) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  App app(dev);
  HCONTAINER cont = nullptr;
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(app.h, const_cast<char*>("shared"), &cont));
  ECCPUBLICKEYBLOB pub{};
  // The public key stays in the parent. The children inherit it through fork and check their
  // signatures against it.
  ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub));
  SKF_CloseContainer(cont);
  const std::string mount = card(GetParam()).mount_point();
  pid_t pids[2];
  for (int k = 0; k < 2; ++k) {
    pids[k] = fork();
    ASSERT_GE(pids[k], 0);
    // Each child makes its own connection and login rather than using the parent's. The distinct
    // exit codes from 10 to 19 name the step that failed.
    if (pids[k] == 0) {
      DEVHANDLE h = nullptr;
      HAPPLICATION a = nullptr;
      HCONTAINER c = nullptr;
      ULONG retries = 0;
      std::string m = mount;
      // _exit ends the child without running the test framework's exit handlers or the destructors
      // of the inherited dev and app.
      if (SKF_ConnectDev(m.data(), &h) != SAR_OK) _exit(10);
      if (SKF_OpenApplication(h, app.name.data(), &a) != SAR_OK) _exit(11);
      if (SKF_VerifyPIN(a, USER_TYPE, const_cast<char*>(kUserPin), &retries) != SAR_OK) _exit(12);
      if (SKF_OpenContainer(a, const_cast<char*>("shared"), &c) != SAR_OK) _exit(13);
      for (int i = 0; i < 15; ++i) {
        // The seed k * 50 + i gives each child and round different data, so the two processes
        // never sign the same bytes.
        Bytes e = pattern(32, std::uint8_t(k * 50 + i));
        ECCSIGNATUREBLOB sig{};
        if (SKF_ECCSignData(c, e.data(), 32, &sig) != SAR_OK) _exit(14);
        if (SKF_ECCVerify(h, &pub, e.data(), 32, &sig) != SAR_OK) _exit(15);
        HANDLE hh = nullptr;
        // The data grows from 300 to 440 bytes over the rounds. Each digest is compared with one
        // computed on the host by digest().
        Bytes data = pattern(300 + 10 * i, std::uint8_t(k));
        Bytes out(32);
        ULONG n = 32;
        if (SKF_DigestInit(h, SGD_SM3, nullptr, nullptr, 0, &hh) != SAR_OK) _exit(16);
        if (SKF_DigestUpdate(hh, data.data(), ULONG(data.size())) != SAR_OK) _exit(17);
        if (SKF_DigestFinal(hh, out.data(), &n) != SAR_OK) _exit(18);
        if (out != digest("SM3", data)) _exit(19);
        SKF_CloseHandle(hh);
      }
      _exit(0);
    }
  }
  // The parent waits for both children and accepts only a normal exit with status 0.
  for (pid_t p : pids) {
    int status = 0;
    ASSERT_EQ(p, waitpid(p, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
}

// A caller's buffer that ends right at an unmapped page: every byte the
// library writes must lie inside it.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t n) : n_(n) {
    page_ = std::size_t(sysconf(_SC_PAGESIZE));
    // The request is rounded up to whole pages, plus one page for the guard. With 4096-byte pages
    // and n = 600 that is (600 + 4095) / 4096 + 1 = 2 pages.
    span_ = ((n + page_ - 1) / page_ + 1) * page_;
    base_ = static_cast<std::uint8_t*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // The last page is made inaccessible, so any write past the buffer faults at once instead of
    // corrupting memory silently.
    mprotect(base_ + span_ - page_, page_, PROT_NONE);
  }
  ~GuardedBuffer() { munmap(base_, span_); }
  // The buffer ends exactly at the guard page. For the 600-byte example that is 8192 − 4096 − 600
  // = 3496 bytes into the mapping.
  std::uint8_t* data() { return base_ + span_ - page_ - n_; }

 private:
  std::size_t n_, page_, span_;
  std::uint8_t* base_;
};

TEST_P(Hostile, OutputsFitBuffersEndingAtAGuardPage) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  App app(dev);
  GuardedBuffer random(600);
  // 600 bytes need several pieces, so every piece's copy must stay within the end of the buffer.
  EXPECT_EQ(SAR_OK, SKF_GenRandom(dev.h, random.data(), 600));
  char file[] = "g.bin";
  Bytes data = pattern(333, 4);
  ASSERT_EQ(SAR_OK, SKF_CreateFile(app.h, file, 333, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
  ASSERT_EQ(SAR_OK, SKF_WriteFile(app.h, file, 0, data.data(), 333));
  GuardedBuffer read(333);
  ULONG len = 0;
  ASSERT_EQ(SAR_OK, SKF_ReadFile(app.h, file, 0, 333, read.data(), &len));
  EXPECT_EQ(Bytes(read.data(), read.data() + 333), data);
  HCONTAINER cont = nullptr;
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(app.h, const_cast<char*>("g"), &cont));
  Bytes cert = pattern(700, 8);
  ASSERT_EQ(SAR_OK, SKF_ImportCertificate(cont, TRUE, cert.data(), 700));
  GuardedBuffer out(700);
  len = 700;
  ASSERT_EQ(SAR_OK, SKF_ExportCertificate(cont, TRUE, out.data(), &len));
  EXPECT_EQ(Bytes(out.data(), out.data() + 700), cert);
  ULONG size = 0;
  ASSERT_EQ(SAR_OK, SKF_EnumContainer(app.h, nullptr, &size));
  // The buffer is exactly the size the first call reported, so even the list's final zero must
  // land inside it.
  GuardedBuffer names(size);
  ASSERT_EQ(SAR_OK, SKF_EnumContainer(app.h, reinterpret_cast<char*>(names.data()), &size));
  GuardedBuffer info(sizeof(DEVINFO));
  EXPECT_EQ(SAR_OK, SKF_GetDevInfo(dev.h, reinterpret_cast<DEVINFO*>(info.data())));
  SKF_CloseContainer(cont);
}

// Two applications on one card: a PIN verified in one grants nothing in
// the other.
TEST_P(Hostile, SecondApplicationKeepsItsOwnSecurityState) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  App first(dev);
  App second(dev);
  ULONG retries = 0;
  // The second application's user was verified by App(); log that out and
  // verify the first one again.
  ASSERT_EQ(SAR_OK, SKF_ClearSecureState(second.h));
  ASSERT_EQ(SAR_OK, SKF_VerifyPIN(first.h, USER_TYPE, const_cast<char*>(kUserPin), &retries));
  char file[] = "f";
  EXPECT_EQ(SAR_OK, SKF_CreateFile(first.h, file, 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
  EXPECT_EQ(SAR_SECURITY_STATE_NOT_SATISFIED, SKF_CreateFile(second.h, file, 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
  HCONTAINER c = nullptr;
  EXPECT_EQ(SAR_SECURITY_STATE_NOT_SATISFIED, SKF_CreateContainer(second.h, const_cast<char*>("c"), &c));
  // The refused create must leave the output handle untouched, so it stays null.
  EXPECT_EQ(c, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Forms, Hostile, ::testing::ValuesIn(kForms), formName);

// Starts `wait` on a thread, gives it time to take its baseline (the wait
// offers no sign of that), runs `change`, and joins; a waiter that took its
// baseline after the change would never wake, so it is cancelled after a
// bound and reported.
void waitAround(const std::function<void()>& wait, const std::function<void()>& change) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    wait();
    done = true;
  });
  // The 400 ms pause gives the waiter time to take its baseline before the change.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  change();
  // The waiter is polled up to 400 times at 50 ms, which bounds the wait at 20 s.
  for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!done) {
    // Cancelling wakes the stuck waiter, so join below does not hang.
    SKF_CancelWaitForDevEvent();
    ADD_FAILURE() << "the waiter did not wake within 20 s of the change";
  }
  t.join();
}

// Device events. One poll sees a card arrive and leave; a waiting thread
// wakes when a card that was there at the start of its wait is unmounted.
TEST(DeviceEvents, PollsSeeACardArriveAndLeave) {
  card(kForms[0]);  // some card is present throughout
  char name[256];
  ULONG len = sizeof name, event = 9;
  // The fourth argument is 0 on this first poll and 1 on the next one. The first poll reports
  // event 0 and records which cards are present.
  ASSERT_EQ(1u, GetDevWait(name, &len, &event, 0));
  EXPECT_EQ(event, 0u) << "the first poll takes the baseline";
  // Creating the fixture mounts a second card, which is the arrival the next poll must report.
  auto extra = std::make_unique<sdsim::SdCardFixture>();
  const std::string mp = extra->mount_point();
  len = sizeof name;
  ASSERT_EQ(1u, GetDevWait(name, &len, &event, 1));
  EXPECT_EQ(event, 1u);
  // The reported length counts the name's terminating zero.
  ASSERT_EQ(len, mp.size() + 1);
  EXPECT_EQ(std::string(name), mp);
  ULONG state = 9;
  std::string m = mp;
  ASSERT_EQ(SAR_OK, SKF_GetDevState(m.data(), &state));
  EXPECT_EQ(state, 1u);
  // That card carries another applet: the connection opens the channel but
  // the selection fails, and disconnecting closes the channel.
  DEVHANDLE other = nullptr;
  // The connect fails but still hands out a handle, and disconnecting it succeeds.
  EXPECT_EQ(SAR_TRANSMIT_ERR, SKF_ConnectDev(m.data(), &other));
  EXPECT_EQ(SAR_OK, SKF_DisConnectDev(other));

  // The waiter starts while the card is there, so its baseline holds it.
  struct Result { ULONG rc = 99, event = 99; std::string name; } out;
  waitAround(
      [&] {
        char n[256] = {};
        ULONG l = sizeof n;
        out.rc = SKF_WaitForDevEvent(n, &l, &out.event);
        // l includes the terminating zero, so l − 1 characters are kept. A zero length gives an
        // empty name.
        out.name.assign(n, l ? l - 1 : 0);
      },
      [&] { extra.reset(); });
  EXPECT_EQ(out.rc, SAR_OK);
  EXPECT_EQ(out.event, 2u);
  EXPECT_EQ(out.name, mp);
  ASSERT_EQ(SAR_OK, SKF_GetDevState(m.data(), &state));
  EXPECT_EQ(state, 0u);
}

TEST(DeviceEvents, CancelEndsAWaitAndRearms) {
  card(kForms[0]);
  // Cancelled before: the next wait returns at once with no event.
  ASSERT_EQ(SAR_OK, SKF_CancelWaitForDevEvent());
  char name[64];
  ULONG len = sizeof name, event = 9;
  ASSERT_EQ(SAR_OK, SKF_WaitForDevEvent(name, &len, &event));
  EXPECT_EQ(event, 0u);
  // A cancelled wait reports no event and an empty name, with length 0.
  EXPECT_EQ(len, 0u);
  // Re-armed: this wait blocks until cancelled from another thread.
  std::atomic<bool> done{false};
  ULONG rc = 99;
  std::thread t([&] {
    ULONG l = sizeof name, e = 9;
    rc = SKF_WaitForDevEvent(name, &l, &e);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After 200 ms the second wait must still be blocked, which shows the earlier cancel was used
  // up.
  EXPECT_FALSE(done.load()) << "the wait returned without an event";
  ASSERT_EQ(SAR_OK, SKF_CancelWaitForDevEvent());
  t.join();
  EXPECT_EQ(rc, SAR_OK);
}

TEST(DeviceEvents, ANameThatDoesNotFitIsRefused) {
  card(kForms[0]);
  auto extra = std::make_unique<sdsim::SdCardFixture>();
  ULONG rc = 99, event = 9;
  waitAround(
      [&] {
        // Four bytes cannot hold the mount point's name and its terminating zero. When the removal
        // is reported, the wait returns SAR_INVALIDPARAMERR instead of writing past the buffer.
        char name[4];
        ULONG len = sizeof name;
        rc = SKF_WaitForDevEvent(name, &len, &event);
      },
      [&] { extra.reset(); });
  EXPECT_EQ(rc, SAR_INVALIDPARAMERR);
}

}  // namespace
}  // namespace skf_test
