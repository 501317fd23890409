/*
 * Turns each device-level request into one or more command APDUs sent on the card channel kept in
 * m_hdv, and maps the card's status to a result code. connect_dev must run first: it opens the
 * channel and selects the applet, and every later method sends on that channel. Application, Key
 * and Digest objects get the same channel number and are registered as handles before they are
 * handed back. Each answer holds its data followed by two status bytes, which is why raw sizes
 * below exceed data offsets by two. Long input is split over several commands (random bytes) or
 * hashed on the card first (RSA verification).
 */
#include "Device.h"

#include <algorithm>

#include "Application.h"
#include "Digest.h"
#include "Key.h"
#include "sdkey_interface.h"

namespace kestrel {

namespace {
// Application identifier sent with the SELECT command in connect_dev.
constexpr std::uint8_t kAid[] = {0xA0, 0x00, 0x00, 0x00, 'L', 'u', 'm', 'i', 'n', 'a', '.', 'I', 'o', 'T'};
// Longest message rsaVerify sends to the card as is; anything longer is replaced by its 20-byte
// SHA-1.
constexpr ULONG kRsaDirectMax = 113;
// Bounds both the plaintext of extecc_encrypt and the CipherLen of extecc_decrypt.
constexpr ULONG kPlainMax = 256;  // SM2 plaintext whose answer fits one packet of every form
}  // namespace

// strncpy copies at most 31 bytes into a zeroed array, so m_szName stays terminated; a null name
// leaves it empty.
Device::Device(const char* szName) {
  if (szName) std::strncpy(m_szName, szName, sizeof m_szName - 1);
}

ULONG Device::connect_dev() {
  int h = -1;
  // A handle of zero or below counts as a failed open even when open_device returns 0; m_hdv goes
  // back to 0, which dev_auth and transmiteAPDU treat as no channel.
  if (open_device(m_szName, &h) != 0 || h <= 0) {
    m_hdv = 0;
    return SAR_OPEN_DEVICE_ERR;
  }
  m_hdv = h;
  Response r;
  // ISO 7816 SELECT by name (INS A4, P1 04) with the applet identifier; a transport error or a
  // non-success status gives SAR_TRANSMIT_ERR, and m_hdv keeps the opened handle.
  Apdu select(0x00, 0xA4, 0x04, 0x00);
  select.add(kAid, sizeof kAid);
  if (exchange(m_hdv, select.bytes(), r) != 0 || !r.ok()) return SAR_TRANSMIT_ERR;
  return SAR_OK;
}

ULONG Device::disconnect_dev() {
  // 0 (never connected or failed open) and -1 both mean no channel, so disconnecting without a
  // connection succeeds without calling close_device.
  if (m_hdv == 0 || m_hdv == -1) return SAR_OK;
  return ULONG(close_device(m_hdv));
}

// The 16 bytes at pbAuthData are sent as they are; the length argument is ignored.
ULONG Device::dev_auth(const BYTE* pbAuthData, ULONG) {
  if (!pbAuthData) return SAR_FAIL;
  if (m_hdv <= 0) return SAR_INVALIDHANDLEERR;
  Response r;
  if (ULONG rc = send(m_hdv, Apdu(0x80, 0x10, 0, 2).add(pbAuthData, 16).bytes(), r)) return rc;
  if (r.ok()) return SAR_OK;
  // An SW1 of 0x63 is reported as SAR_DEVAUTH_RETRY instead of going through checkErrorState.
  if (r.sw1() == 0x63) return SAR_DEVAUTH_RETRY;
  return checkErrorState(r);
}

ULONG Device::change_devauthkey(const BYTE* pbKeyValue, ULONG) {
  Apdu a(0x84, 0x12, 1, 2);
  // The data field is the 16 key bytes followed by four masked copies of key bytes 0, 4, 8 and 12,
  // giving 20 bytes; pbKeyValue must hold 16 bytes because the length argument is ignored.
  a.add(pbKeyValue, 16).byte(pbKeyValue[0] & 0xA0).byte(pbKeyValue[4] & 0x1B).byte(pbKeyValue[8] & 0xC2)
      .byte(pbKeyValue[12] & 0x3D);
  Response r;
  if (ULONG rc = send(m_hdv, a.bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Device::getDevInfo(DEVINFO* pDevInfo) {
  Response r;
  if (ULONG rc = send(m_hdv, Apdu(0x80, 0x04, 0, 0).bytes_le(0), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  // Fewer than 4 data bytes cannot hold the two leading bytes and the skipped pair.
  if (r.data_size() < 4) return SAR_FAIL;
  auto* out = reinterpret_cast<std::uint8_t*>(pDevInfo);
  std::memset(out, 0, sizeof *pDevInfo);
  // Answer bytes 0 and 1 fill the first two bytes of the structure; bytes 2 and 3 are skipped and
  // the rest is laid over the structure from offset 2.
  out[0] = r.raw[0];
  out[1] = r.raw[1];
  // Example: 100 data bytes give 96 bytes copied, or fewer if the structure has less room than
  // that after its first two bytes.
  const std::size_t n = std::min(r.data_size() - 4, sizeof *pDevInfo - 2);
  std::memcpy(out + 2, r.raw.data() + 4, n);
  ULONG* fields[] = {&pDevInfo->AlgSymCap,   &pDevInfo->AlgAsymCap, &pDevInfo->AlgHashCap,
                     &pDevInfo->DevAuthAlgId, &pDevInfo->TotalSpace, &pDevInfo->FreeSpace,
                     &pDevInfo->MaxECCBufferSize, &pDevInfo->MaxBufferSize};
  // The card sends these fields big-endian; each one is reread from its own bytes and stored back
  // in host order.
  for (ULONG* f : fields) *f = be32(reinterpret_cast<const std::uint8_t*>(f));
  // The two buffer sizes are fixed values that replace whatever the card reported.
  pDevInfo->MaxECCBufferSize = 86;
  pDevInfo->MaxBufferSize = 1024;
  return SAR_OK;
}

ULONG Device::create_application(const char* szAppName, const char* szAdminPin, ULONG dwAdminPinRetryCount,
                                 const char* szUserPin, ULONG dwUserPinRetryCount, ULONG dwCreateFileRights) {
  const std::size_t nameLen = std::strlen(szAppName), adminLen = std::strlen(szAdminPin),
                    userLen = std::strlen(szUserPin);
  // The name must be 1 to 32 bytes and each PIN at most 16; each field is zero-padded to that
  // width.
  if (nameLen == 0 || nameLen > 32) return SAR_INVALIDPARAMERR;
  if (adminLen > 16 || userLen > 16) return SAR_PIN_LEN_RANGE;
  Apdu a(0x80, 0x20, 0, 0);
  a.add(szAppName, nameLen).zeros(32 - nameLen);
  a.add(szAdminPin, adminLen).zeros(16 - adminLen).be32(dwAdminPinRetryCount);
  a.add(szUserPin, userLen).zeros(16 - userLen).be32(dwUserPinRetryCount);
  // Layout: 32 name + 16 admin PIN + 4 retry count + 16 user PIN + 4 retry count + 4 rights + 4
  // constant = 80 data bytes, with all counts big-endian.
  a.be32(dwCreateFileRights).be32(0x04000009);
  Response r;
  if (ULONG rc = send(m_hdv, a.bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Device::enum_application(char* szAppName, ULONG* pulSize) {
  // Sending the command and filling szAppName and *pulSize are left to enum_list.
  return enum_list(m_hdv, Apdu(0x80, 0x22, 0, 0).bytes_le(0), szAppName, pulSize);
}

ULONG Device::deleteApplication(const char* szAppName) {
  const std::size_t n = std::strlen(szAppName);
  // Only the upper bound is checked; an empty name is sent as an empty data field.
  if (n > 32) return SAR_INVALIDPARAMERR;
  Response r;
  if (ULONG rc = send(m_hdv, Apdu(0x80, 0x24, 0, 0).add(szAppName, n).bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Device::open_application(const char* szAppName, HAPPLICATION* phApplication) {
  if (!szAppName) return SAR_INVALIDPARAMERR;
  // The Application is registered and written to *phApplication before it is opened, so the caller
  // holds a handle even when open_application fails.
  auto* app = new Application(m_hdv, szAppName);
  register_handle(app, Kind::Application);
  *phApplication = app;
  return app->open_application();
}

ULONG Device::gen_random(BYTE* pbRandom, ULONG ulRandomLen) {
  if (!pbRandom || ulRandomLen == 0) return SAR_FAIL;
  for (ULONG off = 0; off < ulRandomLen;) {
    // The card is asked for at most 255 bytes per command; 600 bytes take three commands of 255,
    // 255 and 90.
    const ULONG n = std::min<ULONG>(255, ulRandomLen - off);
    Response r;
    if (ULONG rc = send(m_hdv, Apdu(0x80, 0x50, 0, 0).bytes_le(std::uint8_t(n)), r)) return rc;
    if (!r.ok()) return checkErrorState(r);
    // An answer of the wrong size fails the whole call, and bytes already written to pbRandom stay
    // there.
    if (r.data_size() != n) return SAR_FAIL;
    std::copy(r.data(), r.data() + n, pbRandom + off);
    off += n;
  }
  return SAR_OK;
}

ULONG Device::setLabel(const char* szLabel) {
  const std::size_t n = std::strlen(szLabel);
  Response r;
  if (ULONG rc = send(m_hdv, Apdu(0x80, 0x02, 0, 0).add(szLabel, n).bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Device::transmiteAPDU(const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) {
  if (!pbCommand || !pbData || !pulDataLen || m_hdv <= 0) return SAR_INVALIDPARAMERR;
  Response r;
  const Bytes cmd(pbCommand, pbCommand + ulCommandLen);
  // A transport error returns exchange's own code; the card's status is not examined, so a card
  // error still gives SAR_OK, with the status bytes in pbData.
  if (int rc = exchange(m_hdv, cmd, r); rc != 0) return ULONG(rc);
  // The caller's length is the capacity of its buffer.
  if (r.raw.size() > *pulDataLen) {
    *pulDataLen = ULONG(r.raw.size());
    // Nothing is copied; *pulDataLen now holds the size the caller must provide.
    return SAR_BUFFER_TOO_SMALL;
  }
  // The copy includes the trailing status bytes, so the returned length is that of the whole
  // answer.
  std::copy(r.raw.begin(), r.raw.end(), pbData);
  *pulDataLen = ULONG(r.raw.size());
  return SAR_OK;
}

ULONG Device::resetPIN() {
  BYTE random[4];
  return gen_random(random, sizeof random);
}

ULONG Device::setSymmKey(const BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  if (!pbKey || !phKey) return SAR_INVALIDPARAMERR;
  // No key identifier yet; setSymmKey stores the one the card assigns, after the key has already
  // been registered and handed out.
  auto* k = new Key(ulAlgID, nullptr, m_hdv);
  register_handle(k, Kind::Key);
  *phKey = k;
  return k->setSymmKey(pbKey);
}

ULONG Device::digest_init(ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pucID, ULONG ulIDLen,
                          HANDLE* phHash) {
  // Only algorithm IDs 1 to 3 are accepted, checked before any object is made.
  if (ulAlgID < 1 || ulAlgID > 3) return SAR_NOTSUPPORTYETERR;
  if (!phHash) return SAR_INVALIDPARAMERR;
  auto* d = new Digest(m_hdv);
  register_handle(d, Kind::Digest);
  *phHash = d;
  return d->digest_init(ulAlgID, pPubKey, pucID, ulIDLen);
}

ULONG Device::eccVerify(const ECCPUBLICKEYBLOB* pub, const BYTE* pbData, ULONG ulDataLen,
                        const ECCSIGNATUREBLOB* sig) {
  // The caller's digest is 32 bytes; shorter data would be read past its end.
  if (ulDataLen < 32) return SAR_INDATALENERR;
  // Data field: bit length 256, the public key coordinates, digest length 32, the 32-byte digest,
  // then signature r and s, each coordinate and signature part passed through low32.
  Apdu a(0x80, 0x76, 0, 0);
  a.be32(256).add(low32(pub->XCoordinate)).add(low32(pub->YCoordinate)).be32(32).add(pbData, 32)
      .add(low32(sig->r)).add(low32(sig->s));
  Response r;
  if (ULONG rc = send(m_hdv, a.bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Device::rsaVerify(const RSAPUBLICKEYBLOB* pub, const BYTE* pbData, ULONG ulDataLen, const BYTE* pbSignature,
                        ULONG ulSignLen) {
  // The modulus must be a whole number of bytes up to 2048 bits and the signature at most 256
  // bytes.
  if (pub->BitLen == 0 || pub->BitLen > 2048 || pub->BitLen % 8 != 0 || ulSignLen > 256) return SAR_INVALIDPARAMERR;
  std::uint8_t hash[20];
  const BYTE* data = pbData;
  ULONG dataLen = ulDataLen;
  std::uint8_t p = 1;
  // Example: 100 bytes are sent as is with P1=P2=1; 200 bytes are hashed on the card and the
  // 20-byte hash goes with P1=P2=2.
  if (ulDataLen > kRsaDirectMax) {
    if (ULONG rc = card_sha1(m_hdv, pbData, ulDataLen, hash)) return rc;
    data = hash;
    dataLen = 20;
    p = 2;
  }
  Apdu a(0x80, 0x5E, p, p);
  // The modulus takes BitLen/8 bytes (256 for 2048 bits) and the exponent 4; the data length is 4
  // bytes big-endian and the signature length 2.
  a.be32(pub->BitLen).add(pub->Modulus, pub->BitLen / 8).add(pub->PublicExponent, 4).be32(dataLen).add(data, dataLen)
      .be16(ulSignLen).add(pbSignature, ulSignLen);
  Response r;
  if (ULONG rc = send(m_hdv, a.bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Device::extecc_encrypt(const ECCPUBLICKEYBLOB* pub, const BYTE* pbPlainText, ULONG ulPlainTextLen,
                             ECCCIPHERBLOB* pCipherText) {
  if (!pub || !pbPlainText) return SAR_INVALIDPARAMERR;
  if (ulPlainTextLen == 0 || ulPlainTextLen > kPlainMax) return SAR_INDATALENERR;
  Apdu a(0x80, 0x7A, 0, 0);
  a.be32(256).add(low32(pub->XCoordinate)).add(low32(pub->YCoordinate)).be32(ulPlainTextLen)
      .add(pbPlainText, ulPlainTextLen);
  Response r;
  if (ULONG rc = send(m_hdv, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  // 106 is the 104 data bytes in front of C2 plus the two status bytes, so an answer of exactly
  // 106 bytes has an empty C2.
  if (r.raw.size() < 106) return SAR_FAIL;
  const std::uint8_t* d = r.data();
  // Data offsets: X at 4, Y at 36, hash at 68, C2 at 104; bytes 0 to 3 and 100 to 103 are not
  // read.
  set_low32(pCipherText->XCoordinate, d + 4);
  set_low32(pCipherText->YCoordinate, d + 36);
  std::memcpy(pCipherText->HASH, d + 68, 32);
  // C2 is as long as the plaintext; the caller's blob has room for that.
  if (r.raw.size() - 106 != ulPlainTextLen) return SAR_FAIL;
  // Example: 16 bytes of plaintext need a 122-byte answer, giving a CipherLen of 16 copied from
  // data offset 104.
  pCipherText->CipherLen = ULONG(r.raw.size() - 106);
  std::memcpy(pCipherText->Cipher, d + 104, pCipherText->CipherLen);
  return SAR_OK;
}

ULONG Device::extecc_decrypt(const ECCPRIVATEKEYBLOB* pri, const ECCCIPHERBLOB* c, BYTE* pbPlainText,
                             ULONG* pulPlainTextLen) {
  if (c->CipherLen == 0 || c->CipherLen > kPlainMax) return SAR_INDATALENERR;
  Apdu a(0x80, 0x7C, 0, 0);
  a.be32(256).add(low32(pri->PrivateKey)).add(low32(c->XCoordinate)).add(low32(c->YCoordinate)).add(c->HASH, 32)
      .be32(c->CipherLen).add(c->Cipher, c->CipherLen);
  Response r;
  if (ULONG rc = send(m_hdv, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  // 6 is the 4-byte length field plus the two status bytes.
  if (r.raw.size() < 6) return SAR_FAIL;
  const ULONG n = ULONG(r.raw.size() - 6);
  // The answer's data is a 4-byte big-endian length followed by the plaintext; the length field
  // and the byte count must both equal CipherLen.
  if (be32(r.data()) != n || n != c->CipherLen) return SAR_FAIL;
  // On a short buffer the needed size goes to *pulPlainTextLen and nothing is copied.
  if (*pulPlainTextLen < n) {
    *pulPlainTextLen = n;
    return SAR_BUFFER_TOO_SMALL;
  }
  std::memcpy(pbPlainText, r.data() + 4, n);
  *pulPlainTextLen = n;
  return SAR_OK;
}

}  // namespace kestrel
