/*
 * Drives one container on the card through vendor commands with CLA 0x80. Each method builds an
 * Apdu, sends it with send(), maps a non-9000 status through checkErrorState() and then reads
 * fields at fixed offsets of the answer data. command() prefixes the data with the application id
 * and the container id. The container id is filled only by open_container(), so commands built
 * that way carry zeros until the container has been opened. Key and agreement handles are built
 * from bytes the card returns. Curve coordinates are copied into the low 32 bytes of the 64-byte
 * blob fields.
 */
#include "Container.h"

#include <algorithm>

#include "Digest.h"
#include "Key.h"

namespace kestrel {

namespace {
// A certificate may be at most 2044 bytes on import, since 4 bytes of the 2048 are its length
// prefix.
constexpr std::size_t kCertMax = 2048;    // collected certificate answer
// The first command's data is 2 application + 2 container + 1 flag + 4 length bytes. Adding 245
// certificate bytes makes 254, and adding 246 makes 255. Each later piece carries only certificate
// bytes, up to 255.
constexpr std::size_t kCertOneCommand = 245;
constexpr std::size_t kCertFirstPiece = 246;
constexpr std::size_t kCertPiece = 255;
constexpr std::size_t kRsaDirectMax = 113;  // longer data is signed through its SHA-1

// The start of the answer data is what identifies the key to new_key_handle.
HANDLE key_from(const Response& r, ULONG algId, int devhd) {
  return new_key_handle(algId, r.data(), devhd);
}
}  // namespace

// appID must point at two bytes. The name is cut to 99 characters, and the last byte stays zero
// from the member's initialiser. A null name leaves the name empty.
Container::Container(int devhd, const std::uint8_t* appID, const char* szContainerName) : m_devHandle(devhd) {
  std::copy(appID, appID + 2, m_appid.begin());
  if (szContainerName) std::strncpy(m_szContainerName, szContainerName, sizeof m_szContainerName - 1);
}

Apdu Container::command(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2) const {
  Apdu a(0x80, ins, p1, p2);
  a.add(m_appid).add(containid);
  return a;
}

// Opens the container by name, not by id. The first two bytes of the answer become containid,
// which every later command() carries.
ULONG Container::open_container() {
  Apdu a(0x80, 0x42, 0, 0);
  a.add(m_appid).add(m_szContainerName, std::strlen(m_szContainerName));
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() < 2) return SAR_FAIL;
  std::copy(r.data(), r.data() + 2, containid.begin());
  return SAR_OK;
}

ULONG Container::close_container() {
  Response r;
  if (ULONG rc = send(m_devHandle, command(0x44).bytes(), r)) return rc;
  return checkErrorState(r);
}

// The first data byte is the type. importSessionKey() and importSessionKey2() treat type 2 as a
// container that takes an ECC cipher blob.
ULONG Container::get_contianer_Type(ULONG* pulContainerType) {
  Apdu a(0x80, 0x4A, 0, 0);
  a.add(m_appid).add(m_szContainerName, std::strlen(m_szContainerName));
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() < 1) return SAR_FAIL;
  *pulContainerType = r.raw[0];
  return SAR_OK;
}

// A 600-byte certificate goes as the first 246 bytes, then a 255-byte piece with P1 0x01 (offset
// 501), then the last 99 bytes with P1 0x80. The loop ends at offset 600. Any failing piece stops
// the import with that piece's status.
ULONG Container::import_cer(BOOL bSignFlag, const BYTE* pbCert, ULONG ulCertLen) {
  if (ulCertLen == 0 || ulCertLen > kCertMax - 4) return SAR_INDATALENERR;
  Apdu first = command(0x4C);
  first.byte(std::uint8_t(bSignFlag)).be32(ulCertLen);
  Response r;
  if (ulCertLen <= kCertOneCommand) {
    first.add(pbCert, ulCertLen);
    if (ULONG rc = send(m_devHandle, first.bytes(), r)) return rc;
    return r.ok() ? SAR_OK : SAR_FAIL;
  }
  first.add(pbCert, kCertFirstPiece);
  if (ULONG rc = send(m_devHandle, first.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  std::size_t off = kCertFirstPiece;
  while (off < ulCertLen) {
    const std::size_t rest = ulCertLen - off;
    const bool last = rest <= kCertPiece;
    const std::size_t n = last ? rest : kCertPiece;
    Apdu piece(0x80, 0x4C, last ? 0x80 : 0x01, 0);
    piece.add(pbCert + off, n);
    if (ULONG rc = send(m_devHandle, piece.bytes(), r)) return rc;
    if (!r.ok()) return checkErrorState(r);
    off += n;
  }
  return SAR_OK;
}

ULONG Container::export_cer(BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
  // The same command is sent again each round, and P1 carries the signing flag.
  const Bytes cmd = command(0x4E, std::uint8_t(bSignFlag)).bytes();
  Bytes collected;
  Response r;
  // Each repetition brings at least one byte, so the loop ends within the
  // collected limit.
  for (;;) {
    if (ULONG rc = send(m_devHandle, cmd, r)) return rc;
    // Only the answer data is kept; the two status bytes are dropped each round.
    collected.insert(collected.end(), r.raw.begin(), r.raw.end() - 2);
    if (collected.size() > kCertMax) return SAR_FAIL;
    // Status 6A 9E with data means more data follows. The same status with no data ends the loop
    // and is then translated as an error.
    if (r.sw1() == 0x6A && r.sw2() == 0x9E && r.data_size() > 0) continue;
    break;
  }
  if (!r.ok()) return checkErrorState(r);
  if (collected.size() < 4) return SAR_FAIL;
  // The collected bytes begin with the certificate length in big-endian order. For example, 1004
  // collected bytes starting 00 00 03 E8 yield 1000 certificate bytes. A null pbCert only reports
  // that length.
  const ULONG len = be32(collected.data());
  if (len > collected.size() - 4) return SAR_FAIL;
  if (pbCert) {
    // The caller's length is the capacity of its buffer.
    if (*pulCertLen < len) {
      *pulCertLen = len;
      return SAR_BUFFER_TOO_SMALL;
    }
    std::copy(collected.begin() + 4, collected.begin() + 4 + len, pbCert);
  }
  *pulCertLen = len;
  return SAR_OK;
}

ULONG Container::genEccKeyPair(ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  if (!pBlob) return SAR_INVALIDPARAMERR;
  if (ulAlgId != SGD_SM2_1) return SAR_NOTSUPPORTYETERR;
  // The data after the ids is the key size 256 as a big-endian word.
  const Bytes cmd = command(0x70).be32(256).bytes();
  Response r;
  for (int attempt = 0;; ++attempt) {
    if (ULONG rc = send(m_devHandle, cmd, r)) return rc;
    // At most kGenRetries sends in all: attempts 0 to 7 each retry on 6F 00, and the eighth answer
    // is kept whatever it is.
    if (r.sw1() == 0x6F && r.sw2() == 0x00 && attempt + 1 < kGenRetries) continue;
    break;
  }
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() < 64) return SAR_FAIL;
  pBlob->BitLen = 256;
  // X is the first 32 answer bytes and Y the next 32. The upper 32 bytes of each coordinate field
  // are not written.
  set_low32(pBlob->XCoordinate, r.data());
  set_low32(pBlob->YCoordinate, r.data() + 32);
  return SAR_OK;
}

// The third parameter is not used. The caller has already bounded CipherLen to 64, which keeps the
// copy inside the blob's cipher field.
ULONG Container::add_cipher(Apdu& a, const ECCCIPHERBLOB* blob, ULONG) {
  a.be32(256).add(low32(blob->XCoordinate)).add(low32(blob->YCoordinate)).add(blob->HASH, 32).be32(blob->CipherLen)
      .add(blob->Cipher, blob->CipherLen);
  return SAR_OK;
}

ULONG Container::import_EccKey_pair(const ENVELOPEDKEYBLOB* p) {
  // The bit-length and cipher-length checks run before any command is built.
  if (p->PubKey.BitLen > 512) return SAR_MODULUSLENERR;
  if (p->ECCCipherBlob.CipherLen > 64) return SAR_INDATALENERR;
  Apdu a = command(0x72);
  a.be32(0x00020200).be32(p->ulSymmAlgID).be32(256);
  a.add(low32(p->ECCCipherBlob.XCoordinate)).add(low32(p->ECCCipherBlob.YCoordinate)).add(p->ECCCipherBlob.HASH, 32)
      .be32(p->ECCCipherBlob.CipherLen).add(p->ECCCipherBlob.Cipher, p->ECCCipherBlob.CipherLen);
  // Only the low 32 bytes of cbEncryptedPriKey are sent, preceded by their length 32.
  a.be32(256).add(low32(p->PubKey.XCoordinate)).add(low32(p->PubKey.YCoordinate)).be32(32)
      .add(p->cbEncryptedPriKey + 32, 32);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Container::eccSignData(const BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
  // The signature blob is zeroed first, so the upper halves of r and s stay zero. Data longer than
  // 32 bytes is refused before anything is sent.
  std::memset(pSignature, 0, sizeof *pSignature);
  if (ulDataLen > 32) return SAR_NOTSUPPORTYETERR;
  Response r;
  if (ULONG rc = send(m_devHandle, command(0x74, 2).add(pbData, ulDataLen).bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() < 68) return SAR_FAIL;
  // The answer's first 4 bytes are skipped; r is data bytes 4..35 and s is bytes 36..67.
  std::memcpy(pSignature->r + 32, r.data() + 4, 32);
  std::memcpy(pSignature->s + 32, r.data() + 36, 32);
  return SAR_OK;
}

ULONG Container::exportPublicKey(BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
  if (!pulBlobLen) return SAR_INVALIDPARAMERR;
  // The length query and the buffer-size check are answered without talking to the card.
  if (!pbBlob) {
    *pulBlobLen = sizeof(ECCPUBLICKEYBLOB);
    return SAR_OK;
  }
  if (*pulBlobLen < sizeof(ECCPUBLICKEYBLOB)) {
    *pulBlobLen = sizeof(ECCPUBLICKEYBLOB);
    return SAR_BUFFER_TOO_SMALL;
  }
  Response r;
  // P1 is 0 when bSignFlag is exactly 1, and 1 for every other value.
  if (ULONG rc = send(m_devHandle, command(0x88, bSignFlag == 1 ? 0 : 1).bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() < 68) return SAR_FAIL;
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  set_low32(blob.XCoordinate, r.data() + 4);
  set_low32(blob.YCoordinate, r.data() + 36);
  std::memcpy(pbBlob, &blob, sizeof blob);
  *pulBlobLen = sizeof blob;
  return SAR_OK;
}

ULONG Container::genRSAKeyPair(ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
  Response r;
  if (ULONG rc = send(m_devHandle, command(0x54).be16(ulBitsLen).bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  // 2048 bits give n = 256. The answer must carry the modulus followed by a 4-byte exponent, and
  // pBlob->Modulus must hold n bytes.
  const std::size_t n = ulBitsLen / 8;
  if (r.data_size() < n + 4) return SAR_FAIL;
  std::memcpy(pBlob->Modulus, r.data(), n);
  std::memcpy(pBlob->PublicExponent, r.data() + n, 4);
  pBlob->BitLen = ulBitsLen;
  return SAR_OK;
}

ULONG Container::importPlainRSAKeyPair(const BYTE* pbWrappedKey, ULONG ulWrappedKeyLen) {
  Apdu a = command(0x56, 0, 1);
  // After the ids come the byte 1 and two fixed words, and then the caller's bytes unchanged.
  a.byte(1).be32(0x00010000).be32(0x00000200).add(pbWrappedKey, ulWrappedKeyLen);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Container::RSASignData(const BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen) {
  Bytes cmd;
  // Data of up to 113 bytes is signed as given, with P1 = P2 = 1. Longer data, say 200 bytes, is
  // first hashed to 20 bytes by card_sha1 and sent with P1 = P2 = 2.
  if (ulDataLen <= kRsaDirectMax) {
    cmd = command(0x58, 1, 1).add(pbData, ulDataLen).bytes();
  } else {
    std::uint8_t hash[20];
    if (card_sha1(m_devHandle, pbData, ulDataLen, hash) != SAR_OK) return SAR_FAIL;
    cmd = command(0x58, 2, 2).add(hash, 20).bytes();
  }
  Response r;
  if (ULONG rc = send(m_devHandle, cmd, r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() > MAX_RSA_MODULUS_LEN) return SAR_FAIL;
  // pbSignature must have room for MAX_RSA_MODULUS_LEN bytes, because only that bound is checked
  // before the copy.
  std::copy(r.data(), r.data() + r.data_size(), pbSignature);
  *pulSignLen = ULONG(r.data_size());
  return SAR_OK;
}

ULONG Container::rsa_export_sessionkey(ULONG ulAlgId, const RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                       ULONG* pulDataLen, HANDLE* phSessionKey) {
  Apdu a = command(0x5A);
  // Sends BitLen / 8 modulus bytes, so 2048 bits send 256 bytes.
  a.be32(ulAlgId).be32(pPubKey->BitLen).add(pPubKey->Modulus, pPubKey->BitLen / 8).add(pPubKey->PublicExponent, 4);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  // The first two answer bytes identify the session key, and the rest is the wrapped key. A
  // 258-byte answer gives 256 bytes in pbData.
  if (r.data_size() < 2 || r.data_size() - 2 > MAX_RSA_MODULUS_LEN) return SAR_FAIL;
  std::copy(r.data() + 2, r.data() + r.data_size(), pbData);
  *pulDataLen = ULONG(r.data_size() - 2);
  *phSessionKey = key_from(r, ulAlgId, m_devHandle);
  return SAR_OK;
}

ULONG Container::ecc_export_sessionkey(ULONG ulAlgId, const ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData,
                                       HANDLE* phSessionKey) {
  Apdu a = command(0x78);
  a.be32(256).add(low32(pPubKey->XCoordinate)).add(low32(pPubKey->YCoordinate)).be32(ulAlgId);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  // 126 bytes at least: 4 skipped, X and Y at 4 and 36, the hash at 68, 4 more skipped at 100, 16
  // cipher bytes at 104, and 2 key bytes at 120.
  if (r.data_size() < 4 + 96 + 4 + 16 + 2) return SAR_FAIL;
  const std::uint8_t* d = r.data();
  set_low32(pData->XCoordinate, d + 4);
  set_low32(pData->YCoordinate, d + 36);
  std::memcpy(pData->HASH, d + 68, 32);
  std::memcpy(pData->Cipher, d + 104, 16);
  pData->CipherLen = 16;
  *phSessionKey = new_key_handle(ulAlgId, d + 120, m_devHandle);
  return SAR_OK;
}

ULONG Container::importSessionKey(ULONG ulAlgId, const BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey) {
  ULONG type = 0;
  // The return code is ignored. If the query fails, type stays 0 and the plain wrapped-bytes
  // layout is sent.
  get_contianer_Type(&type);
  Apdu a = command(0xA0);
  a.be32(ulAlgId);
  if (type == 2) {
    auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapedData);
    if (blob->CipherLen > 64) return SAR_INDATALENERR;
    // In the ECC layout a fixed word comes before the blob, and ulWrapedLen is not sent.
    a.be32(0x78);
    add_cipher(a, blob, ulWrapedLen);
  } else {
    a.be32(ulWrapedLen).add(pbWrapedData, ulWrapedLen);
  }
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() < 2) return SAR_FAIL;
  *phKey = key_from(r, ulAlgId, m_devHandle);
  return SAR_OK;
}

ULONG Container::importSessionKey2(const std::uint8_t* orgKeyIndex, ULONG ulAlgId, const BYTE* pbWrapedData,
                                   ULONG ulWrapedLen, HANDLE* phKey) {
  ULONG type = 0;
  get_contianer_Type(&type);
  Apdu a = command(0xF0);
  // Unlike importSessionKey(), ulWrapedLen is sent for both layouts, after the two index bytes and
  // the algorithm id.
  a.add(orgKeyIndex, 2).be32(ulAlgId).be32(ulWrapedLen);
  if (type == 2) {
    auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapedData);
    if (blob->CipherLen > 64) return SAR_INDATALENERR;
    add_cipher(a, blob, ulWrapedLen);
  } else {
    a.add(pbWrapedData, ulWrapedLen);
  }
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() < 2) return SAR_FAIL;
  *phKey = key_from(r, ulAlgId, m_devHandle);
  return SAR_OK;
}

ULONG Container::generateAgreementDataWithECC(ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                              ULONG ulIDLen, HANDLE* phAgreementHandle) {
  // 243 is 255 minus the 12 bytes of ids, algorithm and length words, so the data fits one short
  // command.
  if (ulIDLen > 255 - 12) return SAR_INDATALENERR;
  Apdu a = command(0x82);
  a.be32(ulAlgId).be32(ulIDLen).add(pbID, ulIDLen);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  // X and Y are at 4 and 36. Bytes 68..69 are skipped, and the two bytes at 70 go to the agreement
  // object. The blob's BitLen is not set here.
  if (r.data_size() < 4 + 64 + 2 + 2) return SAR_FAIL;
  set_low32(pTempECCPubKeyBlob->XCoordinate, r.data() + 4);
  set_low32(pTempECCPubKeyBlob->YCoordinate, r.data() + 36);
  auto* ag = new CAgreement(ulAlgId, r.data() + 70, m_devHandle);
  // The agreement is registered so that handle_is() accepts it as Kind::Agreement.
  register_handle(ag, Kind::Agreement);
  *phAgreementHandle = ag;
  return SAR_OK;
}

ULONG Container::genAgreementDataAndKeyWithECC(ULONG ulAlgId, const ECCPUBLICKEYBLOB* pSponsor,
                                               const ECCPUBLICKEYBLOB* pSponsorTemp, ECCPUBLICKEYBLOB* pTemp,
                                               const BYTE* pbID, ULONG ulIDLen, const BYTE* pbSponsorID,
                                               ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
  // With both IDs at 48 bytes the data is 4 + 4 + 68 + 68 + 52 + 52 = 248 bytes.
  if (ulIDLen > 48 || ulSponsorIDLen > 48) return SAR_INDATALENERR;  // one short data field
  Apdu a = command(0x84);
  a.be32(ulAlgId);
  a.be32(256).add(low32(pSponsor->XCoordinate)).add(low32(pSponsor->YCoordinate));
  a.be32(256).add(low32(pSponsorTemp->XCoordinate)).add(low32(pSponsorTemp->YCoordinate));
  a.be32(ulSponsorIDLen).add(pbSponsorID, ulSponsorIDLen).be32(ulIDLen).add(pbID, ulIDLen);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() < 4 + 64 + 2 + 2) return SAR_FAIL;
  pTemp->BitLen = 256;
  set_low32(pTemp->XCoordinate, r.data() + 4);
  set_low32(pTemp->YCoordinate, r.data() + 36);
  *phKeyHandle = new_key_handle(ulAlgId, r.data() + 70, m_devHandle);
  return SAR_OK;
}

}  // namespace kestrel
