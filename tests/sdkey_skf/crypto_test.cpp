// Containers, SM2 key pairs and signatures, external SM2, session keys with
// SM4, digests and MACs, certificates and RSA, each checked against OpenSSL.
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "skf_helpers.h"

namespace skf_test {
namespace {

// Fixture for the tests below. Each test uses the device handle dev->h, the application app->h and
// the container handle cont, which CardWithContainer sets up on the container named c1. The user
// PIN is already verified, since signing succeeds until SKF_ClearSecureState. A test that closes
// one of these handles sets it to nullptr afterwards.
class Crypto : public CardWithContainer {
 protected:
  // The SM3 digest with Z of `msg` for `pub`, made on the card.
  Bytes cardDigestWithZ(const ECCPUBLICKEYBLOB& pub, const Bytes& id, const Bytes& msg) {
    // Passing the public key and identifier to SKF_DigestInit makes the card prepend Z to the
    // message, so the result is the e that SKF_ECCSignData takes. pub is copied because the call
    // takes a non-const pointer. Failures are EXPECTs, not ASSERTs, so the helper always returns
    // its 32-byte buffer, which is still all zero if DigestFinal wrote nothing.
    HANDLE h = nullptr;
    ECCPUBLICKEYBLOB p = pub;
    EXPECT_EQ(SAR_OK, SKF_DigestInit(dev->h, SGD_SM3, &p, const_cast<BYTE*>(id.data()), ULONG(id.size()), &h));
    EXPECT_EQ(SAR_OK, SKF_DigestUpdate(h, const_cast<BYTE*>(msg.data()), ULONG(msg.size())));
    Bytes e(32);
    ULONG len = 32;
    EXPECT_EQ(SAR_OK, SKF_DigestFinal(h, e.data(), &len));
    EXPECT_EQ(len, 32u);
    SKF_CloseHandle(h);
    return e;
  }
};

TEST_P(Crypto, Sm2SignatureMadeOnTheCardVerifiesWithOpenSsl) {
  ECCPUBLICKEYBLOB pub{};
  EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_GenECCKeyPair(cont, SGD_SM2_3, &pub));
  ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub));
  EXPECT_EQ(pub.BitLen, 256u);
  // type starts at 9 so that the check proves the call wrote it. The tests see 2 after an SM2
  // pair, 1 after an RSA pair and 0 for a container without keys.
  ULONG type = 9;
  ASSERT_EQ(SAR_OK, SKF_GetContianerType(cont, &type));
  EXPECT_EQ(type, 2u);

  // The exported key is the generated one; a size query costs no card traffic.
  ULONG len = 0;
  // A null buffer asks only for the size. 132 is sizeof ECCPUBLICKEYBLOB: a 4-byte BitLen plus
  // 64-byte X and Y fields.
  ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(cont, TRUE, nullptr, &len));
  EXPECT_EQ(len, 132u);
  ECCPUBLICKEYBLOB exported{};
  ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(cont, TRUE, reinterpret_cast<BYTE*>(&exported), &len));
  EXPECT_EQ(pubOf(exported), pubOf(pub));
  // TRUE selects the signing key and FALSE the encryption key. The same code comes back when a
  // deleted container is opened.
  EXPECT_EQ(0x0A000058u, SKF_ExportPublicKey(cont, FALSE, reinterpret_cast<BYTE*>(&exported), &len))
      << "no encryption key pair yet";

  const Bytes id = ct::ascii("1234567812345678"), msg = pattern(450, 3);
  Bytes e = cardDigestWithZ(pub, id, msg);
  ECCSIGNATUREBLOB sig;
  // Filling with 0xEE lets the loop below prove that the card zeroes the first 32 bytes of r and
  // s. Each 64-byte field carries its 256-bit value right-aligned, so the high half must be zero.
  std::memset(&sig, 0xEE, sizeof sig);
  ASSERT_EQ(SAR_OK, SKF_ECCSignData(cont, e.data(), 32, &sig));
  for (int i = 0; i < 32; ++i) ASSERT_EQ(sig.r[i] | sig.s[i], 0) << "leading bytes zeroed";
  // An empty private part gives a public-only OpenSSL key. oracle::verify gets id and msg rather
  // than e, so it computes Z and the digest itself. A pass shows that the card's digest and its
  // signature both match OpenSSL's SM2.
  EVP_PKEY* key = oracle::make_pkey({}, pubOf(pub));
  EXPECT_TRUE(oracle::verify(key, id, msg, rsOf(sig)));
  Bytes other = msg;
  other[0] ^= 1;
  EXPECT_FALSE(oracle::verify(key, id, other, rsOf(sig)));
  EVP_PKEY_free(key);

  // The card verifies it too, and refuses a changed digest.
  EXPECT_EQ(SAR_OK, SKF_ECCVerify(dev->h, &pub, e.data(), 32, &sig));
  e[5] ^= 0x40;
  EXPECT_EQ(SAR_FAIL, SKF_ECCVerify(dev->h, &pub, e.data(), 32, &sig));
  // More than 32 bytes is not signed, and the blob is left zeroed.
  Bytes big(33, 1);
  // e is 32 bytes, the SM3 length, and that is the most the card signs. Only r is checked after
  // the refusal.
  EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_ECCSignData(cont, big.data(), 33, &sig));
  for (BYTE b : sig.r) ASSERT_EQ(b, 0);

  // Without the user PIN the card refuses to sign.
  ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app->h));
  // The secure state is now cleared. e still holds the altered digest, but the expected code is
  // the security-state refusal.
  EXPECT_EQ(SAR_SECURITY_STATE_NOT_SATISFIED, SKF_ECCSignData(cont, e.data(), 32, &sig));
}

// Key pairs survive closing the container, reopening it, and a new mount.
// A handle from SKF_CreateContainer addresses its own container, also after
// another container has been made.
TEST_P(Crypto, CreatedContainerHandleAddressesItsOwnContainer) {
  // c2 is created after c1, the container behind cont. A handle that followed the container
  // created last would therefore put the pair into c2, and the exports below show which container
  // got it.
  HCONTAINER second = nullptr;
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(app->h, const_cast<char*>("c2"), &second));
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub));
  // The pair is in c1: c1 opened by name exports it, c2 has none.
  HCONTAINER byName = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(app->h, const_cast<char*>("c1"), &byName));
  ECCPUBLICKEYBLOB again{};
  ULONG len = sizeof again;
  EXPECT_EQ(SAR_OK, SKF_ExportPublicKey(byName, TRUE, reinterpret_cast<BYTE*>(&again), &len));
  EXPECT_EQ(pubOf(again), pubOf(pub));
  len = sizeof again;
  EXPECT_NE(SAR_OK, SKF_ExportPublicKey(second, TRUE, reinterpret_cast<BYTE*>(&again), &len));
  // And a signature made through the first handle verifies under its key.
  Bytes e = pattern(32, 6);
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SAR_OK, SKF_ECCSignData(cont, e.data(), 32, &sig));
  EXPECT_EQ(SAR_OK, SKF_ECCVerify(dev->h, &pub, e.data(), 32, &sig));
  SKF_CloseContainer(byName);
  SKF_CloseContainer(second);
}

// Handles are closed in the order container, application, device, and each is nulled, so nothing
// later uses a handle from before the remount.
TEST_P(Crypto, KeyPairAndFilesSurviveARemount) {
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub));
  char file[] = "keep.bin";
  Bytes data = pattern(700, 9);
  // Read rights go to anyone and write rights to the user.
  ASSERT_EQ(SAR_OK, SKF_CreateFile(app->h, file, 700, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
  ASSERT_EQ(SAR_OK, SKF_WriteFile(app->h, file, 0, data.data(), 700));
  SKF_CloseContainer(cont);
  cont = nullptr;
  SKF_CloseApplication(app->h);
  app->h = nullptr;
  SKF_DisConnectDev(dev->h);
  dev->h = nullptr;

  // After restartCard the mount point is asked for again. The device connection, application and
  // PIN state are then built anew before any card command that needs them.
  restartCard(GetParam());
  std::string mount = card(GetParam()).mount_point();
  ASSERT_EQ(SAR_OK, SKF_ConnectDev(mount.data(), &dev->h));
  ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev->h, app->name.data(), &app->h));
  ULONG retries = 0;
  ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app->h, USER_TYPE, const_cast<char*>(kUserPin), &retries));
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(app->h, const_cast<char*>("c1"), &cont));
  ECCPUBLICKEYBLOB again{};
  ULONG len = sizeof again;
  ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(cont, TRUE, reinterpret_cast<BYTE*>(&again), &len));
  // The exported key equals the original pub, and a fresh signature verifies under it. Together
  // these show that the private key persisted, not only the public half.
  EXPECT_EQ(pubOf(again), pubOf(pub));
  Bytes e = pattern(32, 1);
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SAR_OK, SKF_ECCSignData(cont, e.data(), 32, &sig));
  EXPECT_EQ(SAR_OK, SKF_ECCVerify(dev->h, &pub, e.data(), 32, &sig));
  Bytes back(700);
  ASSERT_EQ(SAR_OK, SKF_ReadFile(app->h, file, 0, 700, back.data(), &len));
  EXPECT_EQ(back, data);
}

TEST_P(Crypto, ExternalSm2EncryptionMatchesOpenSsl) {
  Sm2Key key;
  ECCPUBLICKEYBLOB pub = key.blob();
  // The lengths include a single byte, one SM4 block and lengths that are not block multiples.
  // CipherLen must equal the plaintext length in each case.
  for (std::size_t n : {1u, 16u, 86u, 200u}) {
    Bytes plain = pattern(n, std::uint8_t(n));
    CipherBuf c;
    ASSERT_EQ(SAR_OK, SKF_ExtECCEncrypt(dev->h, &pub, plain.data(), ULONG(n), c.get())) << n;
    ASSERT_EQ(c.get()->CipherLen, n);
    Bytes decrypted;
    // c1c3c2Of turns the SKF blob into the byte string that oracle::decrypt takes.
    ASSERT_TRUE(oracle::decrypt(key.pkey, c1c3c2Of(*c.get()), decrypted)) << n;
    EXPECT_EQ(decrypted, plain) << n;

    // And the other way: OpenSSL's cipher text decrypted by the card.
    CipherBuf theirs;
    // fill loads OpenSSL's cipher text into the SKF blob layout for the card.
    theirs.fill(oracle::encrypt(key.pkey, plain));
    // PrivateKey is a 64-byte field. The 32-byte d goes right-aligned at offset 32, and the high
    // half stays zero.
    ECCPRIVATEKEYBLOB pri{};
    pri.BitLen = 256;
    std::memcpy(pri.PrivateKey + 32, key.d.data(), 32);
    // Eight spare bytes of capacity are given. outLen comes back as the real plaintext length, and
    // out is cut to it.
    Bytes out(n + 8);
    ULONG outLen = ULONG(out.size());
    ASSERT_EQ(SAR_OK, SKF_ExtECCDecrypt(dev->h, &pri, theirs.get(), out.data(), &outLen)) << n;
    out.resize(outLen);
    EXPECT_EQ(out, plain) << n;
  }
}

// An SM2 key pair made outside, sent wrapped under the container's key.
TEST_P(Crypto, EnvelopedKeyPairImportSignsWithTheImportedKey) {
  // The symmetric key is wrapped below under this generated signing pair's public key.
  ECCPUBLICKEYBLOB signPub{};
  ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(cont, SGD_SM2_1, &signPub));
  Sm2Key pair;
  Bytes symKey = pattern(16, 77);
  // The blob ends with ECCCipherBlob and its Cipher array. The 16 extra bytes give room for the
  // 16-byte wrapped symmetric key written there.
  std::vector<std::uint8_t> storage(sizeof(ENVELOPEDKEYBLOB) + 16);
  auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(storage.data());
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  // d is 32 bytes, two SM4 blocks, so ECB needs no padding. The result goes right-aligned into the
  // 64-byte cbEncryptedPriKey at offset 32.
  Bytes encD = sm4("SM4-ECB", true, symKey, {}, pair.d);
  std::memcpy(env->cbEncryptedPriKey + 32, encD.data(), 32);
  env->PubKey = pair.blob();
  EVP_PKEY* wrapKey = oracle::make_pkey({}, pubOf(signPub));
  Bytes wrapped = oracle::encrypt(wrapKey, symKey);
  EVP_PKEY_free(wrapKey);
  ECCCIPHERBLOB& cb = env->ECCCipherBlob;
  // oracle::encrypt's output is laid out as 04, X, Y, hash, cipher. The point fields start at
  // bytes 1 and 33, the SM3 hash at 65 and the 16-byte cipher at 97, 113 bytes in all. X and Y go
  // right-aligned into 64-byte fields.
  std::memcpy(cb.XCoordinate + 32, wrapped.data() + 1, 32);
  std::memcpy(cb.YCoordinate + 32, wrapped.data() + 33, 32);
  std::memcpy(cb.HASH, wrapped.data() + 65, 32);
  cb.CipherLen = 16;
  std::memcpy(cb.Cipher, wrapped.data() + 97, 16);
  ASSERT_EQ(SAR_OK, SKF_ImportECCKeyPair(cont, env));

  ECCPUBLICKEYBLOB encPub{};
  ULONG len = sizeof encPub;
  // FALSE exports the encryption key, which is now the imported pair's public key rather than the
  // generated signing key.
  ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(cont, FALSE, reinterpret_cast<BYTE*>(&encPub), &len));
  EXPECT_EQ(pubOf(encPub), pair.pub);

  // A blob whose private key does not match its public key is refused.
  env->cbEncryptedPriKey[40] ^= 1;
  // Byte 40 lies in the first SM4 block of the encrypted d (offsets 32 to 47). Decryption
  // therefore yields a different d, which no longer matches PubKey.
  EXPECT_EQ(SAR_FAIL, SKF_ImportECCKeyPair(cont, env));
  // The altered key is still in place, yet a BitLen of 520 gives SAR_MODULUSLENERR, so the length
  // error is the one reported.
  env->PubKey.BitLen = 520;
  EXPECT_EQ(SAR_MODULUSLENERR, SKF_ImportECCKeyPair(cont, env));
}

TEST_P(Crypto, Sm4OnTheCardEqualsOpenSslInOneCallAndInParts) {
  const Bytes key = pattern(16, 0x42), iv = pattern(16, 0x17);
  HANDLE hKey = nullptr;
  struct Mode { ULONG alg; const char* name; };
  for (Mode m : {Mode{SGD_SM4_ECB, "SM4-ECB"}, Mode{SGD_SM4_CBC, "SM4-CBC"}}) {
    // The mode is the key's algorithm.
    if (hKey) SKF_CloseHandle(hKey);
    // Each pass makes a new key handle and closes the previous one, so after the loop hKey is the
    // CBC key. ECB ignores the IV, and the OpenSSL side gets an empty IV for it.
    ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev->h, const_cast<BYTE*>(key.data()), m.alg, &hKey));
    BLOCKCIPHERPARAM param{};
    std::memcpy(param.IV, iv.data(), 16);
    param.IVLen = 16;
    const Bytes ivUsed = m.alg == SGD_SM4_CBC ? iv : Bytes{};
    // One call: at most 249 bytes, so 240.
    Bytes plain = pattern(240, 5);
    // 240 is the largest multiple of 16 within 249: 15 blocks, since 16 blocks would be 256.
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(hKey, param)) << m.name;
    ULONG len = 0;
    // A size query with a null output returns the length and leaves the operation in place for the
    // real call that follows.
    ASSERT_EQ(SAR_OK, SKF_Encrypt(hKey, plain.data(), 240, nullptr, &len));
    EXPECT_EQ(len, 240u);
    Bytes out(240);
    ASSERT_EQ(SAR_OK, SKF_Encrypt(hKey, plain.data(), 240, out.data(), &len)) << m.name;
    EXPECT_EQ(out, sm4(m.name, true, key, ivUsed, plain)) << m.name;

    // In parts: 480 + 32 bytes, pieces of 240 on the wire.
    Bytes big = pattern(512, 11);
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(hKey, param));
    Bytes enc(512);
    // The capacities 480 and 32 are exact. n3 starts at 99, so its drop to 0 proves the final
    // wrote it. 480 + 32 = 512 bytes are whole blocks, which leaves nothing for the final.
    ULONG n1 = 480, n2 = 32, n3 = 99;
    ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(hKey, big.data(), 480, enc.data(), &n1));
    ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(hKey, big.data() + 480, 32, enc.data() + 480, &n2));
    ASSERT_EQ(SAR_OK, SKF_EncryptFinal(hKey, nullptr, &n3));
    EXPECT_EQ(n1, 480u);
    EXPECT_EQ(n2, 32u);
    EXPECT_EQ(n3, 0u);
    EXPECT_EQ(enc, sm4(m.name, true, key, ivUsed, big)) << m.name;
  }
  // Decryption uses the key's own algorithm (CBC): back to the plaintext.
  BLOCKCIPHERPARAM param{};
  // This uses the same IV as the CBC encryption. The 496-byte plaintext is 31 blocks.
  std::memcpy(param.IV, iv.data(), 16);
  param.IVLen = 16;
  Bytes plain = pattern(496, 21), cipher = sm4("SM4-CBC", true, key, iv, plain);
  ASSERT_EQ(SAR_OK, SKF_DecryptInit(hKey, param));
  Bytes dec(496);
  ULONG n = 496;
  ASSERT_EQ(SAR_OK, SKF_DecryptUpdate(hKey, cipher.data(), 496, dec.data(), &n));
  EXPECT_EQ(n, 496u);
  // rest is the 16-byte capacity of tail. 0 comes back because the update already returned every
  // block.
  ULONG rest = 16;
  BYTE tail[16];
  ASSERT_EQ(SAR_OK, SKF_DecryptFinal(hKey, tail, &rest));
  EXPECT_EQ(rest, 0u);
  EXPECT_EQ(dec, plain);
  ASSERT_EQ(SAR_OK, SKF_DecryptInit(hKey, param));
  n = 496;
  // A one-call decryption of the first 240 bytes, the single-call limit, with a capacity of 496.
  ASSERT_EQ(SAR_OK, SKF_Decrypt(hKey, cipher.data(), 240, dec.data(), &n));
  EXPECT_EQ(Bytes(dec.begin(), dec.begin() + 240), Bytes(plain.begin(), plain.begin() + 240));
  // Data that is not whole blocks is refused by the card.
  ASSERT_EQ(SAR_OK, SKF_EncryptInit(hKey, param));
  // 15 bytes is one short of a block, and the one-call Encrypt refuses it.
  EXPECT_EQ(SAR_INDATALENERR, SKF_Encrypt(hKey, plain.data(), 15, dec.data(), &n));
  ASSERT_EQ(SAR_OK, SKF_CloseHandle(hKey));
}

// Key commands address the container by identifiers kept by value: closing
// the container they came from leaves the key usable.
TEST_P(Crypto, KeysStayUsableAfterTheirContainerIsClosed) {
  // cont is closed and nulled right after the key is made, so the encryption below runs with no
  // open container.
  const Bytes key = pattern(16, 0x99);
  HANDLE hKey = nullptr;
  ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev->h, const_cast<BYTE*>(key.data()), SGD_SM4_ECB, &hKey));
  ASSERT_EQ(SAR_OK, SKF_CloseContainer(cont));
  cont = nullptr;
  // Refill the heap so that a dangling container would hold other bytes.
  std::vector<Bytes> churn(64, Bytes(300, 0x5A));
  BLOCKCIPHERPARAM param{};
  ASSERT_EQ(SAR_OK, SKF_EncryptInit(hKey, param));
  Bytes plain = pattern(32, 1), out(32);
  ULONG n = 32;
  ASSERT_EQ(SAR_OK, SKF_Encrypt(hKey, plain.data(), 32, out.data(), &n));
  EXPECT_EQ(out, sm4("SM4-ECB", true, key, {}, plain));
  SKF_CloseHandle(hKey);
}

TEST_P(Crypto, SessionKeysExportedAndImportedUnderSm2) {
  ECCPUBLICKEYBLOB contPub{};
  ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(cont, SGD_SM2_1, &contPub));
  // Exported under a key the test holds: the key OpenSSL recovers is the one
  // the card encrypts with.
  Sm2Key mine;
  ECCPUBLICKEYBLOB minePub = mine.blob();
  CipherBuf wrapped;
  HANDLE hKey = nullptr;
  // A new SM4-ECB key comes back wrapped under minePub, together with a handle to it. CipherLen 16
  // is the SM4 key length.
  ASSERT_EQ(SAR_OK, SKF_ECCExportSessionKey(cont, SGD_SM4_ECB, &minePub, wrapped.get(), &hKey));
  ASSERT_EQ(wrapped.get()->CipherLen, 16u);
  Bytes k;
  ASSERT_TRUE(oracle::decrypt(mine.pkey, c1c3c2Of(*wrapped.get()), k));
  BLOCKCIPHERPARAM param{};
  Bytes plain = pattern(64, 4), out(64);
  ULONG n = 64;
  ASSERT_EQ(SAR_OK, SKF_EncryptInit(hKey, param));
  ASSERT_EQ(SAR_OK, SKF_Encrypt(hKey, plain.data(), 64, out.data(), &n));
  EXPECT_EQ(out, sm4("SM4-ECB", true, k, {}, plain));

  // Imported: a key wrapped by OpenSSL under the container's public key.
  Bytes chosen = pattern(16, 0xC3);
  // The container holds only the pair generated above, so the card unwraps with that pair's
  // private key.
  EVP_PKEY* contKey = oracle::make_pkey({}, pubOf(contPub));
  CipherBuf blob;
  blob.fill(oracle::encrypt(contKey, chosen));
  EVP_PKEY_free(contKey);
  HANDLE hImported = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ImportSessionKey(cont, SGD_SM4_ECB, reinterpret_cast<BYTE*>(blob.get()),
                                         ULONG(blob.storage.size()), &hImported));
  // The whole CipherBuf storage size was given as the blob length.
  ASSERT_EQ(SAR_OK, SKF_EncryptInit(hImported, param));
  ASSERT_EQ(SAR_OK, SKF_Encrypt(hImported, plain.data(), 64, out.data(), &n));
  EXPECT_EQ(out, sm4("SM4-ECB", true, chosen, {}, plain));
  // A blob changed in transit fails its check on the card.
  blob.get()->Cipher[0] ^= 1;
  // hBad starts null and must stay null after the refusal.
  HANDLE hBad = nullptr;
  EXPECT_EQ(SAR_FAIL, SKF_ImportSessionKey(cont, SGD_SM4_ECB, reinterpret_cast<BYTE*>(blob.get()),
                                           ULONG(blob.storage.size()), &hBad));
  EXPECT_EQ(hBad, nullptr);
  SKF_CloseHandle(hKey);
  SKF_CloseHandle(hImported);
}

TEST_P(Crypto, SessionKeyWrappedUnderAnotherSessionKey) {
  // An empty container: the wrapped bytes are the new key under SM4-ECB of
  // the existing key.
  const Bytes outer = pattern(16, 0x10), inner = pattern(16, 0x20);
  // SKF_ImportSessionKey2 takes the outer key as a pointer to its handle. The 16-byte wrapped
  // value is exactly one ECB block.
  HANDLE hOuter = nullptr;
  ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev->h, const_cast<BYTE*>(outer.data()), SGD_SM4_ECB, &hOuter));
  Bytes wrapped = sm4("SM4-ECB", true, outer, {}, inner);
  HANDLE hInner = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ImportSessionKey2(cont, &hOuter, SGD_SM4_ECB, wrapped.data(), 16, &hInner));
  BLOCKCIPHERPARAM param{};
  Bytes plain = pattern(32, 8), out(32);
  ULONG n = 32;
  ASSERT_EQ(SAR_OK, SKF_EncryptInit(hInner, param));
  ASSERT_EQ(SAR_OK, SKF_Encrypt(hInner, plain.data(), 32, out.data(), &n));
  EXPECT_EQ(out, sm4("SM4-ECB", true, inner, {}, plain));
  SKF_CloseHandle(hInner);
  SKF_CloseHandle(hOuter);
}

TEST_P(Crypto, DigestsEqualOpenSsl) {
  struct Case { ULONG alg; const char* md; std::size_t len; };
  for (Case c : {Case{SGD_SM3, "SM3", 0}, Case{SGD_SM3, "SM3", 450}, Case{SGD_SM3, "SM3", 400},
                 Case{SGD_SHA1, "SHA1", 55}, Case{SGD_SHA1, "SHA1", 1000}}) {
    // Every case is hashed by update and final. The one-call form is tried only up to 255 bytes,
    // since 256 bytes in one call fails below, so 400, 450 and 1000 go only through update.
    Bytes data = pattern(c.len, std::uint8_t(c.len));
    HANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev->h, c.alg, nullptr, nullptr, 0, &h));
    ASSERT_EQ(SAR_OK, SKF_DigestUpdate(h, data.data(), ULONG(c.len)));
    ULONG len = 0;
    ASSERT_EQ(SAR_OK, SKF_DigestFinal(h, nullptr, &len));
    // A null output asks for the size: 20 for SHA-1, 32 for SM3. out has 32 bytes, so it fits
    // either, and it is then cut to len.
    EXPECT_EQ(len, c.alg == SGD_SHA1 ? 20u : 32u);
    Bytes out(32);
    ASSERT_EQ(SAR_OK, SKF_DigestFinal(h, out.data(), &len));
    out.resize(len);
    EXPECT_EQ(out, digest(c.md, data)) << c.md << " " << c.len;
    SKF_CloseHandle(h);
    if (c.len <= 255) {
      ASSERT_EQ(SAR_OK, SKF_DigestInit(dev->h, c.alg, nullptr, nullptr, 0, &h));
      Bytes one(32);
      BYTE dummy = 0;
      // For the empty case data.data() may be null, so a pointer to dummy is passed with length 0.
      ASSERT_EQ(SAR_OK, SKF_Digest(h, c.len ? data.data() : &dummy, ULONG(c.len), one.data(), &len));
      one.resize(len);
      EXPECT_EQ(one, digest(c.md, data));
      SKF_CloseHandle(h);
    }
  }
  HANDLE h = nullptr;
  // SHA-256 is refused at init. The handle from the SM3 init is then fed 256 bytes in one call,
  // which fails.
  EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_DigestInit(dev->h, SGD_SHA256, nullptr, nullptr, 0, &h));
  ASSERT_EQ(SAR_OK, SKF_DigestInit(dev->h, SGD_SM3, nullptr, nullptr, 0, &h));
  Bytes big(256), out(32);
  ULONG len = 32;
  EXPECT_EQ(SAR_FAIL, SKF_Digest(h, big.data(), 256, out.data(), &len));
  SKF_CloseHandle(h);
}

TEST_P(Crypto, MacEqualsOpenSslCbcLastBlock) {
  const Bytes key = pattern(16, 0x61), iv = pattern(16, 0x71);
  HANDLE hKey = nullptr, hMac = nullptr;
  // The expected MAC is the last block of SM4-CBC over the data with the same IV. No padding
  // enters, since every length is a block multiple.
  ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev->h, const_cast<BYTE*>(key.data()), SGD_SM4_MAC, &hKey));
  BLOCKCIPHERPARAM param{};
  std::memcpy(param.IV, iv.data(), 16);
  param.IVLen = 16;
  for (std::size_t n : {16u, 240u, 480u, 496u}) {
    Bytes data = pattern(n, std::uint8_t(n));
    Bytes cbc = sm4("SM4-CBC", true, key, iv, data);
    Bytes expect(cbc.end() - 16, cbc.end());
    ASSERT_EQ(SAR_OK, SKF_MacInit(hKey, &param, &hMac));
    ASSERT_EQ(SAR_OK, SKF_MacUpdate(hMac, data.data(), ULONG(n)));
    Bytes mac(16);
    ULONG len = 16;
    ASSERT_EQ(SAR_OK, SKF_MacFinal(hMac, mac.data(), &len));
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(mac, expect) << n;
    SKF_CloseHandle(hMac);
    // The one-call MAC is tried only up to 240 bytes, the same bound as one-call encryption. 480
    // and 496 go only through update and final.
    if (n <= 240) {
      ASSERT_EQ(SAR_OK, SKF_MacInit(hKey, &param, &hMac));
      ASSERT_EQ(SAR_OK, SKF_Mac(hMac, data.data(), ULONG(n), mac.data(), &len));
      EXPECT_EQ(mac, expect) << n;
      SKF_CloseHandle(hMac);
    }
  }
  SKF_CloseHandle(hKey);
}

TEST_P(Crypto, CertificatesOfEveryLengthComeBackWhole) {
  ULONG len = 0;
  Bytes buf(2048);
  len = ULONG(buf.size());
  // Before any import the signing certificate is reported as not found.
  EXPECT_EQ(SAR_CERTNOTFOUNTERR, SKF_ExportCertificate(cont, TRUE, buf.data(), &len));
  for (std::size_t n : {1u, 245u, 246u, 501u, 502u, 600u, 1500u}) {
    for (BOOL sign : {TRUE, FALSE}) {
      // Seeding the pattern with n + sign makes the signing and encryption certificates differ, so
      // a mix-up between the two slots would show. Each import replaces the previous certificate
      // of that kind.
      Bytes cert = pattern(n, std::uint8_t(n + sign));
      ASSERT_EQ(SAR_OK, SKF_ImportCertificate(cont, sign, cert.data(), ULONG(n))) << n;
      len = ULONG(buf.size());
      ASSERT_EQ(SAR_OK, SKF_ExportCertificate(cont, sign, buf.data(), &len)) << n;
      ASSERT_EQ(len, n);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), cert) << n << " sign " << sign;
    }
  }
  // A buffer too small is told the size instead of being overrun.
  len = 10;
  // The last import into the signing slot was 1500 bytes, so a 10-byte capacity is answered with
  // 1500.
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_ExportCertificate(cont, TRUE, buf.data(), &len));
  EXPECT_EQ(len, 1500u);
}

TEST_P(Crypto, RsaSignaturesVerifyWithOpenSsl) {
  RSAPUBLICKEYBLOB pub{};
  // 1028 and 1992 bits are refused, and only then does 1024 succeed.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenRSAKeyPair(cont, 1028, &pub));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenRSAKeyPair(cont, 1992, &pub));
  ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(cont, 1024, &pub));
  EXPECT_EQ(pub.BitLen, 1024u);
  ULONG type = 0;
  ASSERT_EQ(SAR_OK, SKF_GetContianerType(cont, &type));
  EXPECT_EQ(type, 1u);
  // OpenSSL public key from the left-aligned modulus.
  BIGNUM* n = BN_bin2bn(pub.Modulus, 128, nullptr);
  // PublicExponent is a 4-byte big-endian field, read whole.
  BIGNUM* e = BN_bin2bn(pub.PublicExponent, 4, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(fctx);
  ASSERT_EQ(1, EVP_PKEY_fromdata(fctx, &pkey, EVP_PKEY_PUBLIC_KEY, params));
  EVP_PKEY_CTX_free(fctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);

  // 113 is the longest input signed as is, and 114 the shortest signed through SHA-1 in the branch
  // below. 20 and 700 lie on either side.
  for (std::size_t len : {20u, 113u, 114u, 700u}) {
    Bytes data = pattern(len, std::uint8_t(len));
    Bytes sig(256);
    ULONG sigLen = 0;
    ASSERT_EQ(SAR_OK, SKF_RSASignData(cont, data.data(), ULONG(len), sig.data(), &sigLen)) << len;
    ASSERT_EQ(sigLen, 128u);
    sig.resize(sigLen);
    EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_verify_init(v);
    // With no digest set, OpenSSL checks PKCS#1 v1.5 padding over the raw bytes. With SHA-1 set,
    // it expects the DigestInfo of the 20-byte hash.
    EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING);
    Bytes signedBytes = data;
    if (len > 113) {
      // Longer data is signed through its SHA-1 hash.
      EVP_PKEY_CTX_set_signature_md(v, EVP_sha1());
      signedBytes = digest("SHA1", data);
    }
    EXPECT_EQ(1, EVP_PKEY_verify(v, sig.data(), sig.size(), signedBytes.data(), signedBytes.size())) << len;
    EVP_PKEY_CTX_free(v);
    // The card's own verification agrees, and refuses a changed signature.
    EXPECT_EQ(SAR_OK, SKF_RSAVerify(dev->h, &pub, data.data(), ULONG(len), sig.data(), sigLen)) << len;
    sig[5] ^= 1;
    EXPECT_EQ(SAR_FAIL, SKF_RSAVerify(dev->h, &pub, data.data(), ULONG(len), sig.data(), sigLen)) << len;
  }

  // A session key exported under an RSA key of the test: OpenSSL unwraps
  // the key the card encrypts with.
  EVP_PKEY* mine = EVP_RSA_gen(1024);
  RSAPUBLICKEYBLOB minePub{};
  minePub.AlgID = SGD_RSA;
  minePub.BitLen = 1024;
  BIGNUM* mn = nullptr;
  BIGNUM* me = nullptr;
  EVP_PKEY_get_bn_param(mine, OSSL_PKEY_PARAM_RSA_N, &mn);
  EVP_PKEY_get_bn_param(mine, OSSL_PKEY_PARAM_RSA_E, &me);
  // EVP_RSA_gen uses exponent 65537, so the 4-byte field holds 00 01 00 01. BN_bn2binpad pads on
  // the left, so the 1024-bit modulus fills all 128 bytes.
  BN_bn2binpad(mn, minePub.Modulus, 128);
  BN_bn2binpad(me, minePub.PublicExponent, 4);
  BN_free(mn);
  BN_free(me);
  Bytes wrapped(256);
  ULONG wrappedLen = ULONG(wrapped.size());
  HANDLE hKey = nullptr;
  // The card makes a new SM4-ECB key, encrypts it under minePub and hands back a handle. 128 bytes
  // is one block of the 1024-bit key.
  ASSERT_EQ(SAR_OK, SKF_RSAExportSessionKey(cont, SGD_SM4_ECB, &minePub, wrapped.data(), &wrappedLen, &hKey));
  ASSERT_EQ(wrappedLen, 128u);
  EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(mine, nullptr);
  EVP_PKEY_decrypt_init(d);
  EVP_PKEY_CTX_set_rsa_padding(d, RSA_PKCS1_PADDING);
  Bytes k(128);
  std::size_t kLen = k.size();
  // PKCS#1 v1.5 decryption with the test's private key must yield the 16-byte SM4 key the handle
  // encrypts with.
  ASSERT_EQ(1, EVP_PKEY_decrypt(d, k.data(), &kLen, wrapped.data(), wrappedLen));
  k.resize(kLen);
  EVP_PKEY_CTX_free(d);
  ASSERT_EQ(k.size(), 16u);
  BLOCKCIPHERPARAM param{};
  Bytes plain = pattern(16, 2), out(16);
  ULONG outLen = 16;
  ASSERT_EQ(SAR_OK, SKF_EncryptInit(hKey, param));
  ASSERT_EQ(SAR_OK, SKF_Encrypt(hKey, plain.data(), 16, out.data(), &outLen));
  EXPECT_EQ(out, sm4("SM4-ECB", true, k, {}, plain));
  SKF_CloseHandle(hKey);
  minePub.BitLen = 1864;
  // A BitLen of 1864 over the same modulus field is refused.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSAExportSessionKey(cont, SGD_SM4_ECB, &minePub, wrapped.data(), &wrappedLen, &hKey));
  EVP_PKEY_free(mine);
  EVP_PKEY_free(pkey);
}

// A key pair made outside and imported in plain: 1184 bytes of command,
// more than one packet of the single-sector form carries.
TEST_P(Crypto, RsaKeyPairImportedInPlainSignsForOpenSsl) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  RSAPRIVATEKEYBLOB blob{};
  blob.AlgID = SGD_RSA;
  blob.BitLen = 1024;
  struct Part { const char* name; BYTE* field; int width; };
  const Part parts[] = {{OSSL_PKEY_PARAM_RSA_N, blob.Modulus, 128},
                        {OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4},
                        {OSSL_PKEY_PARAM_RSA_D, blob.PrivateExponent, 128},
                        {OSSL_PKEY_PARAM_RSA_FACTOR1, blob.Prime1, 64},
                        {OSSL_PKEY_PARAM_RSA_FACTOR2, blob.Prime2, 64},
                        {OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.Prime1Exponent, 64},
                        {OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.Prime2Exponent, 64},
                        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.Coefficient, 64}};
  // Each number is written zero-padded on the left to its field width: 128 bytes for n and d, 4
  // for e, and 64 for the 512-bit primes, their exponents and the coefficient.
  for (const Part& p : parts) {
    BIGNUM* v = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(key, p.name, &v)) << p.name;
    BN_bn2binpad(v, p.field, p.width);  // numbers lead their fields
    BN_free(v);
  }
  // With no wrapping key data and length 0, the blob is sent as it stands.
  ULONG rc = SKF_ImportRSAKeyPair(cont, SGD_SM4_ECB, reinterpret_cast<BYTE*>(&blob), sizeof blob, nullptr, 0);
  // Only the iso7816 form expects a refusal. The other forms must accept the pair and sign with
  // it.
  if (std::string(GetParam().interface) == "iso7816") {
    EXPECT_NE(rc, SAR_OK) << "a command longer than the form's packet cannot have reached the card";
  } else {
    ASSERT_EQ(rc, SAR_OK);
    Bytes data = pattern(50, 1), sig(256);
    ULONG sigLen = 0;
    ASSERT_EQ(SAR_OK, SKF_RSASignData(cont, data.data(), 50, sig.data(), &sigLen));
    sig.resize(sigLen);
    EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_verify_init(v);
    EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING);
    EXPECT_EQ(1, EVP_PKEY_verify(v, sig.data(), sig.size(), data.data(), data.size()));
    EVP_PKEY_CTX_free(v);
    // Parts that do not make one key pair are refused.
    blob.Prime1[10] ^= 1;
    // Flipping a byte of Prime1 breaks p·q = n, and the card answers SAR_CARD_DATA_STRUCTURE_ERR.
    EXPECT_EQ(SAR_CARD_DATA_STRUCTURE_ERR,
              SKF_ImportRSAKeyPair(cont, SGD_SM4_ECB, reinterpret_cast<BYTE*>(&blob), sizeof blob, nullptr, 0));
  }
  EVP_PKEY_free(key);
}

TEST_P(Crypto, ContainersAreListedTypedAndDeleted) {
  HCONTAINER second = nullptr;
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(app->h, const_cast<char*>("second"), &second));
  HCONTAINER dup = nullptr;
  // The second create with an existing name must leave dup null.
  EXPECT_EQ(SAR_FILE_ALREADY_EXIST, SKF_CreateContainer(app->h, const_cast<char*>("second"), &dup));
  EXPECT_EQ(dup, nullptr);
  ULONG size = 0;
  // The size is queried first, then the list is fetched. Each name ends in a NUL and a final NUL
  // ends the list: 2+1+6+1+1 = 11 bytes for c1 and second.
  ASSERT_EQ(SAR_OK, SKF_EnumContainer(app->h, nullptr, &size));
  std::vector<char> list(size);
  ASSERT_EQ(SAR_OK, SKF_EnumContainer(app->h, list.data(), &size));
  EXPECT_EQ(std::string(list.data(), size), std::string("c1\0second\0\0", 11));
  ULONG type = 9;
  ASSERT_EQ(SAR_OK, SKF_GetContianerType(second, &type));
  EXPECT_EQ(type, 0u);
  SKF_CloseContainer(second);
  ASSERT_EQ(SAR_OK, SKF_DeleteContainer(app->h, const_cast<char*>("second")));
  HCONTAINER gone = nullptr;
  // Opening the deleted name returns the same code as exporting a missing key pair.
  EXPECT_EQ(0x0A000058u, SKF_OpenContainer(app->h, const_cast<char*>("second"), &gone));
  // A failed open hands out no handle and leaves the caller's variable alone,
  // whatever it held.
  EXPECT_EQ(gone, nullptr);
  if (gone) SKF_CloseContainer(gone);
  // junk holds a marker value so that the check shows a refused open leaves the variable
  // unchanged. The 200-character name is refused with SAR_INVALIDPARAMERR.
  HCONTAINER junk = reinterpret_cast<HCONTAINER>(std::uintptr_t(0x10));
  std::string longName(200, 'n');
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_OpenContainer(app->h, longName.data(), &junk));
  EXPECT_EQ(junk, reinterpret_cast<HCONTAINER>(std::uintptr_t(0x10)));
}

// Every test in the suite runs once for each form in kForms, named by formName.
INSTANTIATE_TEST_SUITE_P(Forms, Crypto, ::testing::ValuesIn(kForms), formName);

}  // namespace
}  // namespace skf_test
