/*
 * Implements one opened application on the key by building card commands with Apdu, sending them
 * over the device handle with send, and mapping status words through checkErrorState.
 * open_application has to succeed first, because it fills m_appid, and every later command carries
 * that identifier either in its data or in P1/P2. Verification sends PINs as a cryptogram over a
 * fresh card challenge, while change and unblock send a zero-padded block. File contents past what
 * fits in a command go through sd_readKey/sd_writeKey at an offset the card answers. Containers
 * come back as registered Container handles.
 */
#include "Application.h"

#include <algorithm>

#include "Container.h"
#include "LogService.h"
#include "sdkey_interface.h"
#include "sha.h"
#include "sms4.h"

namespace kestrel {

namespace {
// Name limits are checked with strlen, so the terminating zero does not count.
constexpr std::size_t kNameMax = 32;
constexpr std::size_t kContainerNameMax = 64;
// The data that fits inline is 239 minus the name length; for example, a 10-byte name leaves 229
// bytes.
constexpr std::size_t kInlineCapacity = 239;  // write data carried in the command, less the name
// At most 64 continuation requests follow the first answer. If the 64th still reports 6A, the list
// is refused.
constexpr int kMaxContinuations = 64;          // a list longer than 64 answers is refused

// Text shorter than 16 bytes is zero-padded and longer text is cut at 16. For example, "1234"
// gives four bytes followed by twelve zeros.
void pad16(const char* text, std::uint8_t out[16]) {
  std::memset(out, 0, 16);
  std::memcpy(out, text, std::min<std::size_t>(std::strlen(text), 16));
}
}  // namespace

// The length check comes before any work, so on false `out` is untouched. The 20-byte SHA-1 buffer
// is passed to sm4_encrypt as the key, and only the first 16 cipher bytes are kept.
bool pin_cryptogram(const char* pin, const std::uint8_t random[8], std::uint8_t out[16]) {
  if (std::strlen(pin) > 16) return false;
  std::uint8_t block[16];
  pad16(pin, block);
  std::uint8_t hash[20];
  sha1(block, sizeof block, hash);
  std::uint8_t challenge[10] = {0x08, 0x00};
  std::memcpy(challenge + 2, random, 8);
  std::uint8_t cipher[32];
  unsigned int cipherLen = 0;
  sm4_encrypt(challenge, sizeof challenge, hash, cipher, &cipherLen);
  std::memcpy(out, cipher, 16);
  // The PIN, its hash and the cryptogram stay out of the log; only lengths.
  if (m_runlog.isEnabledFor(L_INFO)) m_runlog.info("PIN cryptogram built, cipherLen %u", cipherLen);
  // The PIN-derived intermediates are wiped so they do not stay on the stack.
  std::memset(block, 0, sizeof block);
  std::memset(hash, 0, sizeof hash);
  std::memset(cipher, 0, sizeof cipher);
  return true;
}

// Each answer's bytes are appended without its trailing status word. While SW1 is 6A, a 00 C0
// continuation fetches the next part, and only the last answer's status decides success.
ULONG enum_list(int channel, const Bytes& first, char* list, ULONG* pulSize) {
  Bytes collected;
  Response r;
  if (ULONG rc = send(channel, first, r)) return rc;
  for (int n = 0;; ++n) {
    collected.insert(collected.end(), r.raw.begin(), r.raw.end() - 2);
    if (r.sw1() != 0x6A) break;
    if (n == kMaxContinuations) return SAR_FAIL;
    if (ULONG rc = send(channel, Apdu(0x00, 0xC0, 0, 0).bytes_le(0), r)) return rc;
  }
  if (!r.ok()) return checkErrorState(r);
  // A null list is a size query. With a buffer that is too small, the required size is written and
  // nothing is copied.
  if (list) {
    // With a buffer, the caller's length is its capacity.
    if (*pulSize < collected.size()) {
      *pulSize = ULONG(collected.size());
      return SAR_BUFFER_TOO_SMALL;
    }
    std::copy(collected.begin(), collected.end(), list);
  }
  *pulSize = ULONG(collected.size());
  return SAR_OK;
}

// Copying at most size-1 bytes keeps the zero-initialised last byte as a terminator. A null name
// leaves the name empty.
Application::Application(int devHandle, const char* szAppName) : m_devHandle(devHandle) {
  if (szAppName) std::strncpy(m_szAppName, szAppName, sizeof m_szAppName - 1);
}

ULONG Application::open_application() {
  const std::size_t n = std::strlen(m_szAppName);
  if (n > kNameMax) return SAR_INVALIDPARAMERR;
  Response r;
  if (ULONG rc = send(m_devHandle, Apdu(0x80, 0x26, 0, 0).add(m_szAppName, n).bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() < 2) return SAR_FAIL;
  // The two bytes just before the status word become the identifier; the data_size check
  // guarantees they exist.
  std::copy(r.raw.end() - 4, r.raw.end() - 2, m_appid.begin());
  return SAR_OK;
}

// Fetches the 8-byte challenge that verify_plain_pin feeds to pin_cryptogram.
ULONG Application::gen_random(std::uint8_t pbRandom[8]) {
  Bytes cmd = Apdu(0x80, 0x50, 0, 0).bytes_le(8);
  cmd.push_back(0);
  cmd.push_back(0);
  Response r;
  if (ULONG rc = send(m_devHandle, cmd, r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() < 8) return SAR_FAIL;
  std::copy(r.data(), r.data() + 8, pbRandom);
  return SAR_OK;
}

ULONG Application::verify_pin(ULONG ulPINType, const std::uint8_t cryPIN[16], ULONG* pulRetryCount) {
  Response r;
  if (ULONG rc = send(m_devHandle, Apdu(0x80, 0x18, 0, std::uint8_t(ulPINType)).add(m_appid).add(cryPIN, 16).bytes(), r))
    return rc;
  // The answer carries no data: its first two bytes are the status.
  const std::uint8_t sw1 = r.raw[0], sw2 = r.raw[1];
  if (sw1 == 0x90 && sw2 == 0x00) return SAR_OK;
  // A 63 status carries the remaining tries in its low nibble. For example, 63 C2 yields
  // SAR_PIN_INCORRECT with a count of 2. A zero nibble means locked, and in that case the count is
  // not written.
  if (sw1 == 0x63) {
    if ((sw2 & 0x0F) == 0) return SAR_PIN_LOCKED;
    *pulRetryCount = sw2 & 0x0F;
    return SAR_PIN_INCORRECT;
  }
  return checkErrorState(sw1, sw2);
}

ULONG Application::verify_plain_pin(ULONG ulPINType, const char* pin, ULONG* pulRetryCount) {
  std::uint8_t random[8] = {};
  gen_random(random);
  std::uint8_t cry[16];
  // A PIN longer than 16 characters is refused before anything is sent. The cryptogram is wiped
  // whatever the verify result.
  if (!pin_cryptogram(pin, random, cry)) return SAR_PIN_LEN_RANGE;
  ULONG rc = verify_pin(ulPINType, cry, pulRetryCount);
  std::memset(cry, 0, sizeof cry);
  return rc;
}

// The old PIN argument is unused. The command carries the identifier and the new PIN as a
// zero-padded block, with the PIN type in P2.
ULONG Application::change_pin(ULONG ulPINType, const char*, const char* szNewPin, ULONG* pulRetryCount) {
  if (std::strlen(szNewPin) > 16) return SAR_PIN_LEN_RANGE;
  std::uint8_t block[16];
  pad16(szNewPin, block);
  Response r;
  ULONG rc = send(m_devHandle, Apdu(0x84, 0x16, 1, std::uint8_t(ulPINType)).add(m_appid).add(block, 16).bytes(), r);
  // The block is wiped before rc is checked, so every path clears it.
  std::memset(block, 0, sizeof block);
  if (rc) return rc;
  if (r.ok()) return SAR_OK;
  if (r.sw1() == 0x63) {
    *pulRetryCount = r.sw2() & 0x0F;
    return SAR_PIN_INCORRECT;
  }
  return checkErrorState(r);
}

ULONG Application::unblock_pin(const char* szAdmin, const char* szPIN, ULONG* pulRetryCount) {
  // Both lengths are checked first, so nothing reaches the card for over-long input. Any
  // administrator failure other than a lock becomes SAR_PIN_INCORRECT.
  if (std::strlen(szAdmin) > 16 || std::strlen(szPIN) > 16) return SAR_PIN_LEN_RANGE;
  ULONG rc = verify_plain_pin(ADMIN_TYPE, szAdmin, pulRetryCount);
  if (rc == SAR_PIN_LOCKED) return rc;
  if (rc != SAR_OK) return SAR_PIN_INCORRECT;
  std::uint8_t block[16];
  pad16(szPIN, block);
  Response r;
  rc = send(m_devHandle, Apdu(0x84, 0x1A, 1, 0).add(m_appid).add(block, 16).bytes(), r);
  std::memset(block, 0, sizeof block);
  if (rc) return rc;
  return checkErrorState(r.raw[0], r.raw[1]);
}

ULONG Application::get_pininfo(ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                               BOOL* pbDefaultPin) {
  Response r;
  if (ULONG rc = send(m_devHandle, Apdu(0x80, 0x14, 0, std::uint8_t(ulPINType)).add(m_appid).bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  // The answer bytes are maximum tries, remaining tries, and a default-PIN flag that counts only
  // when it equals 1.
  if (r.data_size() < 3) return SAR_FAIL;
  *pulMaxRetryCount = r.raw[0];
  *pulRemainRetryCount = r.raw[1];
  *pbDefaultPin = r.raw[2] == 1 ? 1 : 0;
  return SAR_OK;
}

ULONG Application::clear_securestate() {
  Response r;
  if (ULONG rc = send(m_devHandle, Apdu(0x80, 0x1C, 0, 0).add(m_appid).bytes(), r)) return rc;
  return checkErrorState(r.raw[0], r.raw[1]);
}

ULONG Application::close_application() {
  Response r;
  if (ULONG rc = send(m_devHandle, Apdu(0x80, 0x28, 0, 0).add(m_appid).bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  // The names are cleared only after the card accepts the close; m_appid keeps its value.
  std::memset(m_szAppName, 0, sizeof m_szAppName);
  std::memset(m_szName, 0, sizeof m_szName);
  return SAR_OK;
}

ULONG Application::create_container(const char* szContainerName, HCONTAINER* phContainer) {
  if (!szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
  const std::size_t n = std::strlen(szContainerName);
  // An empty name is refused here, though delete_container lets it through.
  if (n == 0 || n > kContainerNameMax) return SAR_INVALIDPARAMERR;
  Response r;
  if (ULONG rc = send(m_devHandle, Apdu(0x80, 0x40, 0, 0).add(m_appid).add(szContainerName, n).bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  // The create command does not answer the new container's identifier; its
  // commands would otherwise address whichever container was made last.
  // Opening it by name fetches the identifier.
  auto* c = new Container(m_devHandle, m_appid.data(), szContainerName);
  // If the open fails, the object is deleted, so no unregistered handle escapes. The handle is
  // registered before the caller receives it.
  if (ULONG rc = c->open_container()) {
    delete c;
    return rc;
  }
  register_handle(c, Kind::Container);
  *phContainer = c;
  return SAR_OK;
}

ULONG Application::delete_container(const char* szContainerName) {
  if (!szContainerName) return SAR_INVALIDPARAMERR;
  const std::size_t n = std::strlen(szContainerName);
  if (n > kContainerNameMax) return SAR_INVALIDPARAMERR;
  Response r;
  if (ULONG rc = send(m_devHandle, Apdu(0x80, 0x48, 0, 0).add(m_appid).add(szContainerName, n).bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Application::enum_container(char* szContainerName, ULONG* pulSize) {
  // The container list carries the identifier in the command data, whereas enum_file puts it in
  // P1/P2.
  return enum_list(m_devHandle, Apdu(0x80, 0x46, 0, 0).add(m_appid).bytes(), szContainerName, pulSize);
}

ULONG Application::open_container(const char* szContainerName, HCONTAINER* phContainer) {
  if (!szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
  if (std::strlen(szContainerName) > kContainerNameMax) return SAR_INVALIDPARAMERR;
  auto* c = new Container(m_devHandle, m_appid.data(), szContainerName);
  if (ULONG rc = c->open_container()) {
    delete c;
    return rc;
  }
  register_handle(c, Kind::Container);
  *phContainer = c;
  return SAR_OK;
}

ULONG Application::create_file(const char* szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights) {
  if (!szFileName || ulFileSize == 0) return SAR_INVALIDPARAMERR;
  const std::size_t n = std::strlen(szFileName);
  if (n == 0 || n > kNameMax) return SAR_INVALIDPARAMERR;
  Apdu a(0x80, 0x30, m_appid[0], m_appid[1]);
  // The name is zero-padded to 32 bytes, followed by size, read rights and write rights as
  // big-endian 32-bit values. For example, a 1-byte name gives 44 data bytes.
  a.add(szFileName, n).zeros(kNameMax - n).be32(ulFileSize).be32(ulReadRights).be32(ulWriteRights);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Application::delete_file(const char* szFileName) {
  if (!szFileName) return SAR_INVALIDPARAMERR;
  const std::size_t n = std::strlen(szFileName);
  if (n > kNameMax) return SAR_INVALIDPARAMERR;
  Response r;
  if (ULONG rc = send(m_devHandle, Apdu(0x80, 0x32, m_appid[0], m_appid[1]).add(szFileName, n).bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Application::enum_file(char* szFileList, ULONG* pulSize) {
  return enum_list(m_devHandle, Apdu(0x80, 0x34, m_appid[0], m_appid[1]).bytes_le(0), szFileList, pulSize);
}

ULONG Application::getfile_info(const char* szFileName, FILEATTRIBUTE* pFileInfo) {
  if (!szFileName || !pFileInfo) return SAR_INVALIDPARAMERR;
  const std::size_t n = std::strlen(szFileName);
  if (n > kNameMax) return SAR_INVALIDPARAMERR;
  Response r;
  if (ULONG rc = send(m_devHandle, Apdu(0x80, 0x36, m_appid[0], m_appid[1]).add(szFileName, n).bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() < 12) return SAR_FAIL;
  // FileName comes from the caller's name, truncated to leave room for a zero. The size and rights
  // come from the first 12 data bytes, read big-endian.
  std::memset(pFileInfo->FileName, 0, sizeof pFileInfo->FileName);
  std::memcpy(pFileInfo->FileName, szFileName, std::min(n, sizeof pFileInfo->FileName - 1));
  pFileInfo->FileSize = be32(r.data());
  pFileInfo->ReadRights = be32(r.data() + 4);
  pFileInfo->WriteRights = be32(r.data() + 8);
  return SAR_OK;
}

ULONG Application::read_file(const char* szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen) {
  const std::size_t n = std::strlen(szFileName);
  if (n > kNameMax) return SAR_INVALIDPARAMERR;
  Apdu a(0x80, 0x38, 1, 0);
  a.add(m_appid).be32(ulOffset).be32(ulSize).be16(std::uint32_t(n)).add(szFileName, n);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  // *pulOutLen is set to 0 on every failure path.
  if (!r.ok()) {
    *pulOutLen = 0;
    return checkErrorState(r);
  }
  if (r.data_size() < 8) {
    *pulOutLen = 0;
    return SAR_FAIL;
  }
  // The card answers an 8-byte big-endian storage offset; for example, 00 … 01 00 gives 256. The
  // bytes themselves are then read there by sd_readKey.
  std::uint64_t offset = 0;
  for (int i = 0; i < 8; ++i) offset = offset << 8 | r.raw[i];
  // A zero size ends after the lookup without reading storage.
  if (ulSize == 0) {
    *pulOutLen = 0;
    return SAR_OK;
  }
  if (int rc = sd_readKey(m_devHandle, offset, pbOutData, ulSize); rc != 0) {
    *pulOutLen = 0;
    return SAR_READFILEERR;
  }
  *pulOutLen = ulSize;
  return SAR_OK;
}

ULONG Application::write_file(const char* szFileName, ULONG ulOffset, const BYTE* pbData, ULONG ulSize) {
  const std::size_t n = std::strlen(szFileName);
  if (n > kNameMax) return SAR_INVALIDPARAMERR;
  // The first part of the data travels inside the command, up to 239 minus the name length.
  const std::size_t inline_n = std::min<std::size_t>(ulSize, kInlineCapacity - n);
  Apdu a(0x80, 0x3A, 1, 0);
  a.add(m_appid).be32(ulOffset).be16(std::uint32_t(n)).add(szFileName, n).be32(std::uint32_t(inline_n))
      .add(pbData, inline_n);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  // Any card refusal maps to SAR_WRITEFILEERR rather than going through checkErrorState.
  if (!r.ok()) return SAR_WRITEFILEERR;
  if (r.data_size() < 8) return SAR_WRITEFILEERR;
  // If everything fitted inline, the write is done. Otherwise the whole buffer is written from its
  // start at the answered offset: with a 10-byte name and 300 bytes, 229 go inline and then all
  // 300 go to storage.
  if (ulSize <= kInlineCapacity - n) return SAR_OK;
  std::uint64_t offset = 0;
  for (int i = 0; i < 8; ++i) offset = offset << 8 | r.raw[i];
  return sd_writeKey(m_devHandle, offset, pbData, ulSize) == 0 ? SAR_OK : SAR_WRITEFILEERR;
}

}  // namespace kestrel
