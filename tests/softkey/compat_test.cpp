// A key directory written by an earlier build of the soft key (data/) keeps
// working: its PINs verify, its keys sign and unwrap, its files read.
#include <regex>

#include "ossl.h"
#include "softkey_fixture.h"

using namespace softkey_test;

namespace {

// Finds the first line of the form "KEY = HEX" at the start of text or right after a newline, and
// returns only its run of uppercase hex digits. For example, "PUBKEY = 0A1B" gives "0A1B". Returns
// an empty string when no such line exists.
std::string value_of(const std::string& text, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("(^|\n)" + key + " = ([0-9A-F]+)"))) return "";
    return m[2].str();
}

class LegacyKeyDir : public KeyDir {
protected:
    void SetUp() override {
        KeyDir::SetUp();
        // The trailing "/." copies the directory's contents, hidden files included, into dir_.
        // This must happen before SKF_ConnectDev so the device opens the copied legacy files.
        std::string cmd = "cp -R '" SOFTKEY_DATA "/legacy_keydir/.' '" + dir_ + "/'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        ASSERT_EQ(SKF_ConnectDev((LPSTR) "legacy", &hDev_), SAR_OK);
        ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "LEGACY", &hApp_), SAR_OK);
    }
};

TEST_F(LegacyKeyDir, VerifiesSignsUnwrapsAndReads) {
    // The device file is read before any call below can rewrite it, so the stored values are the
    // legacy ones.
    const std::string stored = devfile("legacy");
    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(hDev_, &info), SAR_OK);
    EXPECT_STREQ(info.Label, "HalcyonUKey");

    ULONG retry = 0;
    // The wrong PIN is tried first, so the retry count reflects exactly one failure. The correct
    // user and admin PINs are then verified before the file, key and container calls.
    EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR) "legacy-admin", &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 4u);
    ASSERT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR) "legacy-user", &retry), SAR_OK);
    ASSERT_EQ(SKF_VerifyPIN(hApp_, ADMIN_TYPE, (LPSTR) "legacy-admin", &retry), SAR_OK);

    // The file written then.
    char buf[64] = {0};
    ULONG n = 0;
    const std::string notes = "notes written before the hardening\n";
    // Reads exactly notes.size() bytes from offset 0, which fits within the 64-byte buffer.
    ASSERT_EQ(SKF_ReadFile(hApp_, (LPSTR) "notes", 0, (ULONG)notes.size(), (BYTE*)buf, &n), SAR_OK);
    EXPECT_EQ(std::string(buf, n), notes);

    // The signing key: exported as stored, signs what OpenSSL verifies.
    ASSERT_EQ(SKF_OpenContainer(hApp_, (LPSTR) "sig", &hCont_), SAR_OK);
    ECCPUBLICKEYBLOB pub;
    ULONG len = sizeof pub;
    ASSERT_EQ(SKF_ExportPublicKey(hCont_, TRUE, (BYTE*)&pub, &len), SAR_OK);
    EXPECT_EQ(hex((unsigned char*)&pub, sizeof pub), value_of(stored, "PUBKEY"));
    HANDLE hHash = nullptr;
    // The digest is bound to the public key and a 16-byte ID. sm2_verify gets the same ID, so both
    // sides hash the same message.
    ASSERT_EQ(SKF_DigestInit(hDev_, SGD_SM3, &pub, (unsigned char*)"1234567812345678", 16, &hHash),
              SAR_OK);
    const ossl::Bytes msg = {'l', 'e', 'g', 'a', 'c', 'y'};
    unsigned char e[32];
    ULONG elen = sizeof e;
    ASSERT_EQ(SKF_Digest(hHash, (BYTE*)msg.data(), (ULONG)msg.size(), e, &elen), SAR_OK);
    SKF_CloseHandle(hHash);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(SKF_ECCSignData(hCont_, e, 32, &sig), SAR_OK);
    // Each coordinate and signature field is passed from byte 32 onward, skipping its first 32
    // bytes.
    EXPECT_TRUE(ossl::sm2_verify(pub.XCoordinate + 32, pub.YCoordinate + 32, sig.r + 32, sig.s + 32,
                                 "1234567812345678", msg));

    // The enveloped key pair: its public half, and a session key it unwraps.
    std::string env = value_of(stored, "ENVELOPEDKEY");
    ASSERT_FALSE(env.empty());
    len = sizeof pub;
    ASSERT_EQ(SKF_ExportPublicKey(hCont_, FALSE, (BYTE*)&pub, &len), SAR_OK);
    // Each byte is two hex digits, so this takes the 132 bytes starting at byte 76 of the stored
    // enveloped blob.
    EXPECT_EQ(hex((unsigned char*)&pub, sizeof pub), env.substr(2 * 76, 2 * 132));
    std::string session = read_all(SOFTKEY_DATA "/legacy_session.txt");
    ossl::Bytes wrapped = unhex(value_of(session, "wrapped"));
    ossl::Bytes key = unhex(value_of(session, "session"));
    ASSERT_EQ(key.size(), 16u);
    HANDLE hKey = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(hCont_, SGD_SM4_ECB, wrapped.data(), (ULONG)wrapped.size(), &hKey),
              SAR_OK);
    // The plaintext is two 16-byte SM4 blocks. Matching OpenSSL's output under the known key
    // proves the unwrap recovered that key.
    ossl::Bytes plain(32, 0x5C), out(32);
    ULONG outLen = (ULONG)out.size();
    ASSERT_EQ(SKF_Encrypt(hKey, plain.data(), (ULONG)plain.size(), out.data(), &outLen), SAR_OK);
    EXPECT_EQ(out, ossl::sm4_ecb(key.data(), plain, true));
    SKF_CloseHandle(hKey);
}

TEST_F(LegacyKeyDir, WhatThisBuildWritesKeepsTheLayout) {
    // Changes made now are written in the same lines an earlier build reads.
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR) "legacy-user", &retry), SAR_OK);
    // The new PIN is verified again before the key pair is generated in the newly created
    // container.
    ASSERT_EQ(SKF_ChangePIN(hApp_, USER_TYPE, (LPSTR) "legacy-user", (LPSTR) "renewed", &retry), SAR_OK);
    ASSERT_EQ(SKF_CreateContainer(hApp_, (LPSTR) "two", &hCont_), SAR_OK);
    ASSERT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR) "renewed", &retry), SAR_OK);
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &pub), SAR_OK);
    std::string f = devfile("legacy");
    std::smatch m;
    // The trailing $ requires the new container's section to end the file. Its private field is a
    // fixed prefix plus 64 bytes, and its public blob is 132 bytes.
    ASSERT_TRUE(std::regex_search(
        f, m,
        std::regex("\\[CONT_two\\]\napp = LEGACY\nname = two\nPRIKEY = 00010000([0-9A-F]{128})\n"
                   "PUBKEY = ([0-9A-F]{264})\n$")))
        << f;
    EXPECT_EQ(m[2].str(), hex((unsigned char*)&pub, sizeof pub));
    const unsigned char storage[16] = {'H', 'a', 'l', 'c', 'y', 'o', 'n', 'U',
                                       'K', 'e', 'y', 'S', 't', 'o', 'r', 'e'};
    // The PRIKEY payload is SM4-ECB decrypted with the 16-byte storage key. Bytes 32 to 63 of the
    // result then yield a public X that must equal the generated key's.
    ossl::Bytes field = ossl::sm4_ecb(storage, unhex(m[1].str()), false);
    unsigned char x[32], y[32];
    ossl::sm2_public_of(field.data() + 32, x, y);
    EXPECT_EQ(0, memcmp(x, pub.XCoordinate + 32, 32));
    // The stored user PIN decrypts to "renewed" padded with zeros to 16 bytes.
    ossl::Bytes pin = ossl::sm4_ecb(storage, unhex(value_of(f, "userPin")), false);
    ossl::Bytes want(16, 0);
    memcpy(want.data(), "renewed", 7);
    EXPECT_EQ(pin, want);
}

}  // namespace
