// Working stand-in for the TF card vendor's SKF library: a token whose
// secure element is the simulated card itself. SKF_VerifyPIN of the user PIN
// goes to the card's APDU channel (DES-encrypted PIN block under a session
// key from the card's serial number and a fresh random), which opens the
// card's hidden area; SKF_ClearSecureState logs out, closing it again.
// Entry points a token of this kind does not need are absent.
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifndef SKF_BOOL16
#define SKF_BOOL16 1
#endif
#include "skf.h"
#include "skfcrypto/des.h"

// C names with default visibility, so the SKF_ConnectDev self-call and outside callers resolve to
// the same exported symbols.
#define TOKEN_API extern "C" __attribute__((visibility("default")))

namespace {

// Name of the file that a vfat mount must contain to count as a device. SKF_EnumDev,
// SKF_GetDevState and SKF_ConnectDev all build the same mount-plus-name path.
constexpr char kInterface[] = "RUVEV.SCT";
// First eight bytes of the logout sector written by SKF_ClearSecureState; apdu frames start with
// DEMO instead.
constexpr std::uint8_t kSendMarker[8] = {0x50, 0x53, 0x57, 0x52, 0xA1, 0xB2, 0xC3, 0xD4};

// A single process-wide device allows one connection at a time. The DEVHANDLE is the address of
// g_dev and is checked by pointer equality.
struct Device {
  int fd = -1;
  std::string name;
  bool connected = false;
};
// The handle is the address of g_app. Closing clears open, and disconnecting does not.
struct Application {
  bool open = false;
};
Device g_dev;
Application g_app;

// Big-endian, most significant byte first: put32(p, 0x01020304) writes 01 02 03 04, and get32
// reads it back.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The 512-byte alignment and size keep every pread and pwrite on the O_DIRECT descriptor to whole
// aligned sectors, as direct I/O requires.
struct alignas(512) Sector {
  std::uint8_t b[512];
};

// One APDU through the interface file; SW1 SW2, or 0 when the card did not
// answer. Response data go to out (up to outLen bytes).
unsigned apdu(const std::uint8_t hdr[4], unsigned n, const std::uint8_t* data, std::uint8_t* out, unsigned outLen) {
  // Request layout: DEMO, total length 8+n, four zero bytes, a fixed tag, the four-byte header, n,
  // then n data bytes at offset 24. n = 488 fills the sector exactly.
  Sector req{}, resp{};
  std::memcpy(req.b, "DEMO", 4);
  put32(req.b + 4, 8 + n);
  const std::uint8_t tag[4] = {0x12, 0x34, 0x56, 0x78};
  std::memcpy(req.b + 12, tag, 4);
  std::memcpy(req.b + 16, hdr, 4);
  put32(req.b + 20, n);
  if (data) std::memcpy(req.b + 24, data, n);
  // Request and response share sector 0 of the interface file, and the card's answer replaces the
  // request there.
  if (::pwrite(g_dev.fd, req.b, 512, 0) != 512) return 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (::pread(g_dev.fd, resp.b, 512, 0) != 512) return 0;
    // Four leading 0xAA bytes mean the answer is not ready. Polling every 20 microseconds gives up
    // after two seconds and returns 0.
    if (std::memcmp(resp.b, "\xAA\xAA\xAA\xAA", 4) != 0) break;
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  // The answer must echo DEMO and the same four-byte header at offset 8, or the exchange counts as
  // failed.
  if (std::memcmp(resp.b, "DEMO", 4) != 0 || std::memcmp(resp.b + 8, hdr, 4) != 0) return 0;
  const std::uint32_t r = get32(resp.b + 4);
  // r counts the response data plus two status bytes, starting at offset 16, and the cap of 496
  // keeps 16 + r inside the sector. For example, r = 10 gives 8 data bytes (cut to outLen), with
  // SW1 and SW2 taken from bytes 24 and 25.
  if (r < 2 || r > 496) return 0;
  if (out) std::memcpy(out, resp.b + 16, std::min(outLen, r - 2));
  return (unsigned{resp.b[16 + r - 2]} << 8) | resp.b[16 + r - 1];
}

bool random_bytes(std::uint8_t* out, unsigned n) {
  static constexpr std::uint8_t kRandom[4] = {0x00, 0x84, 0x00, 0x00};
  for (unsigned done = 0; done < n;) {
    // Chunks of at most 488 bytes: n = 1000 takes 488, 488 and 24, and n = 0 returns true without
    // any exchange. Any status other than 90 00 stops with false, leaving earlier chunks in out.
    const unsigned chunk = std::min(488u, n - done);
    if (apdu(kRandom, chunk, nullptr, out + done, chunk) != 0x9000) return false;
    done += chunk;
  }
  return true;
}

// 90 00, 63 Cx or another status word; 0 when the exchange failed.
unsigned verify(const char* pin) {
  static constexpr std::uint8_t kSerial[4] = {0x80, 0xB9, 0x00, 0x00};
  static constexpr std::uint8_t kVerify[4] = {0x00, 0x20, 0x00, 0x00};
  for (int round = 0; round < 4; ++round) {
    std::uint8_t serial[12], random[8], iv[8], key[8], block[16] = {};
    // Each round fetches a new serial response and 8 new random bytes, so the IV and session key
    // differ on every attempt.
    if (apdu(kSerial, 12, nullptr, serial, 12) != 0x9000 || !random_bytes(random, 8)) return 0;
    std::memcpy(iv, serial + 8, 4);
    std::memcpy(iv + 4, random, 4);
    skfcrypto::des_crypt(serial, 1, false, iv, random, key, 1);
    // block starts zeroed, so the PIN is zero-padded to 16 bytes. This copy has no bound of its
    // own and relies on SKF_VerifyPIN rejecting PINs longer than 16.
    std::memcpy(block, pin, std::strlen(pin));
    skfcrypto::des_crypt(key, 1, false, nullptr, block, block, 2);
    const unsigned sw = apdu(kVerify, 16, block, nullptr, 0);
    // Only status 6F 0A leads to another round, with four rounds at most. A failed exchange yields
    // 0, which SKF_VerifyPIN turns into SAR_FAIL.
    if (sw != 0x6F0A) return sw;
  }
  return 0x6F0A;
}

}  // namespace

TOKEN_API ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  (void)bPresent;
  if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
  std::string list;
  // If /etc/mtab cannot be opened, the list stays empty apart from its closing NUL; bPresent has
  // no effect on it.
  if (std::FILE* t = setmntent("/etc/mtab", "r")) {
    while (struct mntent* e = getmntent(t)) {
      if (std::strcmp(e->mnt_type, "vfat") != 0) continue;
      struct stat st {};
      if (::stat((std::string(e->mnt_dir) + "/" + kInterface).c_str(), &st) == 0) {
        list += e->mnt_dir;
        list.push_back('\0');
      }
    }
    endmntent(t);
  }
  // NUL-separated with an extra closing NUL: mounts /a and /b give "/a\0/b\0\0" with size 7, and
  // no mounts give size 1.
  list.push_back('\0');
  if (szNameList == nullptr) {
    *pulSize = static_cast<ULONG>(list.size());
    return SAR_OK;
  }
  // A buffer that is too small gets the needed size in *pulSize and is left unwritten.
  if (*pulSize < list.size()) {
    *pulSize = static_cast<ULONG>(list.size());
    return SAR_BUFFER_TOO_SMALL;
  }
  std::memcpy(szNameList, list.data(), list.size());
  *pulSize = static_cast<ULONG>(list.size());
  return SAR_OK;
}

TOKEN_API ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  if (szDevName == nullptr || pulDevState == nullptr) return SAR_INVALIDPARAMERR;
  struct stat st {};
  *pulDevState = ::stat((std::string(szDevName) + "/" + kInterface).c_str(), &st) == 0 ? 1 : 0;
  return SAR_OK;
}

TOKEN_API ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  if (szName == nullptr || phDev == nullptr) return SAR_INVALIDPARAMERR;
  // The token checks presence through its own export, as vendor libraries
  // do: the call must stay inside this library.
  ULONG present = 0;
  // Presence is checked before the connected flag, so a missing card reports SAR_DEVICE_REMOVED
  // even while connected. A second connect to a present card returns SAR_FAIL.
  if (SKF_GetDevState(szName, &present) != SAR_OK || present != 1) return SAR_DEVICE_REMOVED;
  if (g_dev.connected) return SAR_FAIL;
  const int fd = ::open((std::string(szName) + "/" + kInterface).c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return SAR_DEVICE_REMOVED;
  g_dev.fd = fd;
  g_dev.name = szName;
  g_dev.connected = true;
  *phDev = &g_dev;
  return SAR_OK;
}

TOKEN_API ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  if (hDev != &g_dev || !g_dev.connected) return SAR_INVALIDHANDLEERR;
  ::close(g_dev.fd);
  // Resets fd to -1 and clears name and connected. g_app.open stays set, but SKF_VerifyPIN and
  // SKF_ClearSecureState also check g_dev.connected.
  g_dev = Device{};
  return SAR_OK;
}

TOKEN_API ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  if (hDev != &g_dev || !g_dev.connected) return SAR_INVALIDHANDLEERR;
  if (szAppName == nullptr || phApplication == nullptr) return SAR_INVALIDPARAMERR;
  if (std::strcmp(szAppName, "DEFAULT") != 0) return SAR_APPLICATION_NOT_EXISTS;
  g_app.open = true;
  *phApplication = &g_app;
  return SAR_OK;
}

TOKEN_API ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
  if (hApplication != &g_app || !g_app.open) return SAR_INVALIDHANDLEERR;
  g_app.open = false;
  return SAR_OK;
}

TOKEN_API ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
  if (hApplication != &g_app || !g_app.open || !g_dev.connected) return SAR_INVALIDHANDLEERR;
  if (szPIN == nullptr || std::strlen(szPIN) > 16) return SAR_INVALIDPARAMERR;
  if (ulPINType != 1) return SAR_USER_TYPE_INVALID;
  const unsigned sw = verify(szPIN);
  if (sw == 0x9000) return SAR_OK;
  // 63 Cx carries the tries left in x: 63 C2 yields a retry count of 2 and SAR_PIN_INCORRECT,
  // while 63 C0 yields 0 and SAR_PIN_LOCKED. *pulRetryCount is written only in this case.
  if ((sw & 0xFFF0) == 0x63C0) {
    if (pulRetryCount) *pulRetryCount = sw & 0x0F;
    return (sw & 0x0F) == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
  }
  return SAR_FAIL;
}

TOKEN_API ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
  if (hApplication != &g_app || !g_app.open || !g_dev.connected) return SAR_INVALIDHANDLEERR;
  Sector req{};
  std::memcpy(req.b, kSendMarker, 8);
  req.b[15] = 5;  // log out: the hidden area closes
  // The logout sector goes to offset 32768 without passing through apdu, and no answer is read, so
  // SAR_OK only means the full sector was written.
  return ::pwrite(g_dev.fd, req.b, 512, 32768) == 512 ? SAR_OK : SAR_FAIL;
}

TOKEN_API ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  if (hDev != &g_dev || !g_dev.connected) return SAR_INVALIDHANDLEERR;
  if (pbRandom == nullptr) return SAR_INVALIDPARAMERR;
  // Any length is accepted and drawn from the card in chunks; a failed chunk gives SAR_GENRANDERR
  // with part of the buffer possibly filled.
  return random_bytes(pbRandom, ulRandomLen) ? SAR_OK : SAR_GENRANDERR;
}
