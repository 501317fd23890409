// The soft key through its exported C interface, in a temporary key
// directory, with OpenSSL as the oracle for the cryptography.
#include <regex>
#include <sys/stat.h>

#include "ossl.h"
#include "softkey_fixture.h"

using namespace softkey_test;

namespace {

// Sends file descriptor 2 into a temporary file from construction until finish(), so a test can
// inspect what the library printed to stderr. finish() is what restores the real stderr, so each
// capture must end with exactly one call to it.
class StderrCapture {
public:
    // The flush comes first so that anything already buffered for stderr goes to the real stream
    // and not into the capture. saved_ keeps a duplicate of the original descriptor for finish()
    // to put back. mkstemp rewrites the XXXXXX in t in place, which is why path_ is copied from t
    // only after the call.
    StderrCapture() {
        fflush(stderr);
        saved_ = dup(2);
        char t[] = "/tmp/skerr.XXXXXX";
        fd_ = mkstemp(t);
        path_ = t;
        dup2(fd_, 2);
    }
    // The flush makes output still held in stdio's buffer reach the temporary file before
    // descriptor 2 is pointed back at the saved one. The file is then read again by path rather
    // than through fd_, whose position is already at the end. Unlinking removes it, so repeated
    // captures leave nothing behind.
    std::string finish() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
        std::string s = read_all(path_);
        unlink(path_.c_str());
        return s;
    }

private:
    // saved_ is the duplicate of the original stderr and fd_ is the temporary file; both are
    // closed in finish().
    int saved_, fd_;
    std::string path_;
};

// ---- paths, listing, provisioning ---------------------------------------

TEST_F(KeyDir, PathWithTrailingSlashAndLengthLimit) {
    // A trailing slash on the key directory is accepted, and connecting then creates the device
    // file directly in dir_. Connecting also creates a Files directory beside it; the mode checks
    // expect 0700 for that directory and 0600 for the device file.
    std::string withSlash = dir_ + "/";
    ASSERT_EQ(SKF_SetUKeyPath(withSlash.c_str()), SAR_OK);
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "devA", &h), SAR_OK);
    SKF_DisConnectDev(h);
    EXPECT_EQ(access((dir_ + "/devA").c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/Files").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir_ + "/devA").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The two paths differ by one character: p400 is 400 characters long ('/' plus 399) and is
    // accepted, while p401 is 401 and is refused with SAR_FAIL.
    std::string p400 = "/" + std::string(399, 'p');
    std::string p401 = "/" + std::string(400, 'p');
    EXPECT_EQ(SKF_SetUKeyPath(p401.c_str()), SAR_FAIL);
    ULONG size = 0;
    // A null buffer asks only for the size needed. Because the refused path did not replace the
    // earlier one, the listing still comes from dir_ and shows devA.
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);  // still the old directory
    std::vector<char> list(size);
    ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
    EXPECT_EQ(split_multi(list.data(), size), std::vector<std::string>{"devA"});
    EXPECT_EQ(SKF_SetUKeyPath(p400.c_str()), SAR_OK);
    // A null path is also answered with SAR_OK.
    EXPECT_EQ(SKF_SetUKeyPath(nullptr), SAR_OK);
}

TEST_F(KeyDir, EnumDevListsOnlyShortRegularNames) {
    // The 99 only proves that size is overwritten. An empty directory needs one byte, the final
    // NUL of an empty multi-string.
    ULONG size = 99;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 1u);  // empty directory: one NUL
    // The 31-character name is listed and the 32-character one is skipped. The PublicKeyFile and
    // sub directories are not listed either, because only regular files count.
    write_all(dir_ + "/" + std::string(31, 'a'), "");
    write_all(dir_ + "/" + std::string(32, 'b'), "");
    mkdir((dir_ + "/PublicKeyFile").c_str(), 0700);
    mkdir((dir_ + "/sub").c_str(), 0700);
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    std::vector<char> list(size + 8, 'Z');
    // A buffer one byte short makes EnumDev answer SAR_FAIL and write nothing, which list[0] still
    // holding 'Z' confirms. The application, file and container listings answer
    // SAR_BUFFER_TOO_SMALL in the same situation.
    ULONG small = size - 1;
    EXPECT_EQ(SKF_EnumDev(TRUE, list.data(), &small), SAR_FAIL);
    EXPECT_EQ(list[0], 'Z');
    ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
    EXPECT_EQ(split_multi(list.data(), size), std::vector<std::string>{std::string(31, 'a')});
    // The 33 bytes are the 31 name characters, the name's NUL and the final NUL.
    EXPECT_EQ(size, 33u);
    // A null size pointer is refused even when a buffer is given.
    EXPECT_EQ(SKF_EnumDev(TRUE, list.data(), nullptr), SAR_INVALIDPARAMERR);
}

// Each listed name costs 32 bytes (31 characters and a NUL), plus one final NUL for the whole
// list.
TEST_F(KeyDir, DeviceListStaysWithinItsBuffer) {
    // 300 names of 31 characters would need 9601 bytes; the list stops
    // before 8192 and stays a well-formed multi-string.
    for (int i = 0; i < 300; i++) {
        char name[32];
        // %031d zero-pads each index to exactly 31 digits, so all 300 names are distinct and of
        // the longest length that is still listed.
        snprintf(name, sizeof name, "%031d", i);
        write_all(dir_ + "/" + name, "");
    }
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    // Together with the check below that at least 255 names are present, this bounds the count
    // exactly. 255 names need 255*32+1 = 8161 bytes, while 256 would need 8193, which is over
    // 8192.
    EXPECT_LE(size, 8192u);
    std::vector<char> list(size);
    ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
    auto names = split_multi(list.data(), size);
    EXPECT_EQ(size, names.size() * 32 + 1);
    EXPECT_EQ(list[size - 1], '\0');
    EXPECT_GE(names.size(), 255u);
    for (auto& n : names) EXPECT_EQ(n.size(), 31u);
}

// The first connection writes a [DevInfo] section. The regex accepts only these exact lines and
// captures the serial number, 15 to 20 digits, in m[1].
TEST_F(KeyDir, ConnectWritesDevInfoOnceAndDevInfoReadsIt) {
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "dev1", &hDev_), SAR_OK);
    std::string first = devfile();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m,
                                 std::regex("\\[DevInfo\\]\nManufacturer=Orvantis\nLabel=HalcyonUKey\n"
                                            "Issuer=Orvantis\nSerialNumber=([0-9]{15,20})\n")))
        << first;
    DEVHANDLE h2 = nullptr;
    // A second connection to the same device must leave the file byte for byte as it was, so the
    // serial number is fixed at creation.
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "dev1", &h2), SAR_OK);
    EXPECT_EQ(devfile(), first);
    DEVINFO info;
    // Filling with 0x5A means any string the call left unwritten would lack its NUL, and the STREQ
    // checks would then fail.
    memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(SKF_GetDevInfo(h2, &info), SAR_OK);
    EXPECT_STREQ(info.Label, "HalcyonUKey");
    EXPECT_STREQ(info.Manufacturer, "Orvantis");
    EXPECT_STREQ(info.Issuer, "Orvantis");
    EXPECT_EQ(std::string(info.SerialNumber), m[1].str());
    EXPECT_EQ(info.Version.major, 1);
    EXPECT_EQ(info.Version.minor, 0);
    SKF_DisConnectDev(h2);
    // A second device gets another serial number.
    DEVHANDLE h3 = nullptr;
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "dev2", &h3), SAR_OK);
    // All other lines of dev2's file are the same as dev1's, so a difference here can only come
    // from the serial number.
    EXPECT_NE(devfile("dev2"), first);
    SKF_DisConnectDev(h3);
}

TEST_F(KeyDir, ConnectRefusesNamesThatAreNotPlainDeviceNames) {
    DEVHANDLE h = nullptr;
    // The refused names cover an empty name, 64 characters, path separators, the two dot names, a
    // name that would open a new section, and a semicolon, which the parser treats as the start of
    // a comment (compare the hand-written file below). Each of these is refused with
    // SAR_INVALIDPARAMERR.
    const std::string cases[] = {"", std::string(64, 'n'), "../escape", "a/b", ".", "..",
                                 "x]\n[DevInfo", "semi;colon"};
    for (const auto& name : cases)
        EXPECT_EQ(SKF_ConnectDev((LPSTR)name.c_str(), &h), SAR_INVALIDPARAMERR) << name;
    // The refused "../escape" must not have created anything outside dir_.
    EXPECT_NE(access((dir_ + "/../escape").c_str(), F_OK), 0);
    // 63 characters is the longest accepted name, one less than the refused 64.
    std::string ok63(63, 'n');
    ASSERT_EQ(SKF_ConnectDev((LPSTR)ok63.c_str(), &h), SAR_OK);
    SKF_DisConnectDev(h);
}

TEST_F(KeyDir, ProvisionedDevicesComeFromThePublicKeyList) {
    unsigned char d[32], x[32], y[32];
    ossl::sm2_generate(d, x, y);
    mkdir((dir_ + "/PublicKeyFile").c_str(), 0700);
    // The keys file names a device by its section. Its publickey value is 128 bytes in hex: 32
    // zero bytes, X, 32 zero bytes, Y, which is the padded 64-byte coordinate form used by
    // ECCPUBLICKEYBLOB. The "../bad" section must be neither listed nor turned into a file.
    write_all(dir_ + "/PublicKeyFile/keys",
              "[devP]\npublickey = " + std::string(64, '0') + hex(x, 32) + std::string(64, '0') +
                  hex(y, 32) + "\n[../bad]\npublickey = 00\n");
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    std::vector<char> list(size);
    ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
    EXPECT_EQ(split_multi(list.data(), size), std::vector<std::string>{"devP"});
    // A provisioned device is listed before any device file exists for it.
    EXPECT_EQ(devfile("devP"), "");
    EXPECT_NE(access((dir_ + "/../bad").c_str(), F_OK), 0);

    ASSERT_EQ(SKF_ConnectDev((LPSTR) "devP", &hDev_), SAR_OK);
    // For a provisioned device, its name becomes the serial number.
    EXPECT_NE(devfile("devP").find("SerialNumber=devP\n"), std::string::npos);
    ASSERT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "A", (LPSTR)kAdminPin, 3, (LPSTR)kUserPin, 3,
                                    SECURE_ANYONE_ACCOUNT, &hApp_),
              SAR_OK);
    ASSERT_EQ(SKF_CreateContainer(hApp_, (LPSTR) "C", &hCont_), SAR_OK);
    // Both the signing key (TRUE) and the encryption key (FALSE) export the one key from the list.
    // The 132 bytes are the 4-byte BitLen plus two 64-byte coordinates, with each value in the
    // last 32 bytes of its field.
    for (BOOL sign : {TRUE, FALSE}) {
        ECCPUBLICKEYBLOB blob;
        ULONG len = 0;
        ASSERT_EQ(SKF_ExportPublicKey(hCont_, sign, nullptr, &len), SAR_OK);
        EXPECT_EQ(len, 132u);
        ASSERT_EQ(SKF_ExportPublicKey(hCont_, sign, (BYTE*)&blob, &len), SAR_OK);
        EXPECT_EQ(blob.BitLen, 256u);
        EXPECT_EQ(0, memcmp(blob.XCoordinate + 32, x, 32));
        EXPECT_EQ(0, memcmp(blob.YCoordinate + 32, y, 32));
    }
    // A key of the wrong length in the list.
    write_all(dir_ + "/PublicKeyFile/keys", "[devP]\npublickey = ABCD\n");
    ULONG len = 0;
    EXPECT_EQ(SKF_ExportPublicKey(hCont_, TRUE, nullptr, &len), SAR_INDATALENERR);
}

// ---- PINs and applications --------------------------------------------------

TEST_F(KeyDir, DeviceFileHasTheExactLayoutAndPinsUnderTheStorageKey) {
    provision(SECURE_USER_ACCOUNT);
    login_user();
    ECCPUBLICKEYBLOB pub;
    // Generating a key pair writes PRIKEY and PUBKEY lines into the container section, which the
    // regex below checks.
    ASSERT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &pub), SAR_OK);
    std::string f = devfile();
    std::smatch m;
    // The captures are: m[1] and m[2], the 16-byte encrypted PINs; m[3], the 64-byte private key
    // field after the 8 hex digits 00010000, which are BitLen 256 as a little-endian ULONG; and
    // m[4], the whole 132-byte public key blob.
    ASSERT_TRUE(std::regex_match(
        f, m,
        std::regex("\\[DevInfo\\]\nManufacturer=Orvantis\nLabel=HalcyonUKey\nIssuer=Orvantis\n"
                   "SerialNumber=[0-9]+\n"
                   "\\[APP_APP1\\]\nadminPin = ([0-9A-F]{32})\nadminPinRetryCnt = 3\n"
                   "userPin = ([0-9A-F]{32})\nuserPinRetryCnt = 5\nright = 16\n"
                   "userPinErrorCnt = 0\n"
                   "\\[CONT_C1\\]\napp = APP1\nname = C1\n"
                   "PRIKEY = 00010000([0-9A-F]{128})\nPUBKEY = ([0-9A-F]{264})\n")))
        << f;
    const unsigned char key[16] = {'H', 'a', 'l', 'c', 'y', 'o', 'n', 'U',
                                   'K', 'e', 'y', 'S', 't', 'o', 'r', 'e'};
    // Each PIN is stored as its characters padded with zeros to 16 bytes, then encrypted with
    // SM4-ECB under the storage key.
    for (auto [idx, pin] : {std::pair{1, kAdminPin}, std::pair{2, kUserPin}}) {
        ossl::Bytes plain = ossl::sm4_ecb(key, unhex(m[idx].str()), false);
        ossl::Bytes want(16, 0);
        memcpy(want.data(), pin, strlen(pin));
        EXPECT_EQ(plain, want);
    }
    // The private key field is encrypted under the same storage key. Decrypted, it gives 32 zero
    // bytes and then the scalar, and the public point derived from that scalar must equal what
    // GenECCKeyPair returned.
    ossl::Bytes field = ossl::sm4_ecb(key, unhex(m[3].str()), false);
    ASSERT_EQ(field.size(), 64u);
    EXPECT_EQ(ossl::Bytes(field.begin(), field.begin() + 32), ossl::Bytes(32, 0));
    unsigned char x[32], y[32];
    ossl::sm2_public_of(field.data() + 32, x, y);
    EXPECT_EQ(0, memcmp(x, pub.XCoordinate + 32, 32));
    EXPECT_EQ(0, memcmp(y, pub.YCoordinate + 32, 32));
    // PUBKEY is the raw blob in upper-case hex, with no encryption.
    EXPECT_EQ(m[4].str(), hex((unsigned char*)&pub, sizeof pub));
}

TEST_F(KeyDir, HandWrittenDeviceFileIsReadWithPinsAndClearKey) {
    // A directory made by another writer of the same format.
    const unsigned char key[16] = {'H', 'a', 'l', 'c', 'y', 'o', 'n', 'U',
                                   'K', 'e', 'y', 'S', 't', 'o', 'r', 'e'};
    // The PINs are built the way the library stores them: padded with zeros to 16 bytes and
    // encrypted with SM4-ECB under the storage key.
    ossl::Bytes pin(16, 0);
    memcpy(pin.data(), "1234", 4);
    std::string userPin = hex(ossl::sm4_ecb(key, pin, true).data(), 16);
    memcpy(pin.data(), "8888", 4);
    std::string adminPin = hex(ossl::sm4_ecb(key, pin, true).data(), 16);
    std::string d = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
    std::string px = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
    std::string py = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";
    // The hand-written file differs from what the library writes in several ways: CRLF line
    // endings, spaces inside the brackets, a lower-case app_ prefix, no spaces around '=', a
    // trailing "; ..." comment after a value, no error-count lines, and a PRIKEY stored in the
    // clear as BitLen, 32 zero bytes and d. All of these must still be read.
    write_all(dir_ + "/hand",
              "[DevInfo]\r\nManufacturer=Orvantis\r\nLabel=HalcyonUKey\r\nIssuer=Orvantis\r\n"
              "SerialNumber=42\r\n[ app_W ]\r\nadminPin=" + adminPin +
                  "\r\nadminPinRetryCnt=3\r\nuserPin=" + userPin +
                  " ; set by the issuer\r\nuserPinRetryCnt=3\r\nright=255\r\n"
                  "[CONT_K]\r\napp=W\r\nname=K\r\nPRIKEY=00010000" + std::string(64, '0') + d +
                  "\r\nPUBKEY=00010000" + std::string(64, '0') + px + std::string(64, '0') + py +
                  "\r\n");
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "hand", &hDev_), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "W", &hApp_), SAR_OK);
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR) "1234", &retry), SAR_OK);
    EXPECT_EQ(SKF_VerifyPIN(hApp_, ADMIN_TYPE, (LPSTR) "8888", &retry), SAR_OK);
    ASSERT_EQ(SKF_OpenContainer(hApp_, (LPSTR) "K", &hCont_), SAR_OK);

    // The published example: Z and e with the ID 1234567812345678.
    ECCPUBLICKEYBLOB pub;
    ULONG len = sizeof pub;
    ASSERT_EQ(SKF_ExportPublicKey(hCont_, TRUE, (BYTE*)&pub, &len), SAR_OK);
    HANDLE hHash = nullptr;
    // With a public key and an ID given, the digest handle hashes Z, derived from the ID and the
    // key, before the message, so SKF_Digest returns e and not a plain SM3 hash.
    ASSERT_EQ(SKF_DigestInit(hDev_, SGD_SM3, &pub, (unsigned char*)"1234567812345678", 16, &hHash),
              SAR_OK);
    unsigned char e[32];
    ULONG elen = sizeof e;
    ASSERT_EQ(SKF_Digest(hHash, (BYTE*)"message digest", 14, e, &elen), SAR_OK);
    EXPECT_EQ(hex(e, 32), "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");
    SKF_CloseHandle(hHash);

    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(SKF_ECCSignData(hCont_, e, 32, &sig), SAR_OK);
    EXPECT_EQ(SKF_ECCVerify(hDev_, &pub, e, 32, &sig), SAR_OK);
    std::vector<unsigned char> msg((unsigned char*)"message digest", (unsigned char*)"message digest" + 14);
    // OpenSSL is given the message and the ID rather than e, so it computes Z and e itself. A
    // signature made from the library's e therefore shows the two agree on Z as well.
    EXPECT_TRUE(ossl::sm2_verify(pub.XCoordinate + 32, pub.YCoordinate + 32, sig.r + 32, sig.s + 32,
                                 "1234567812345678", msg));
}

TEST_F(KeyDir, PinCountersLockAndUnblock) {
    provision();
    // 77 is a value the library never returns, so the checks can show whether retry was written at
    // all.
    ULONG retry = 77;
    ASSERT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "P3", (LPSTR)kAdminPin, 3, (LPSTR)kUserPin, 3,
                                    SECURE_ANYONE_ACCOUNT, &hApp_),
              SAR_OK);
    // Each wrong PIN lowers the remaining count, which with a limit of 3 goes 2, 1, 0.
    for (ULONG left : {2u, 1u, 0u}) {
        EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR) "wrong", &retry), SAR_PIN_INCORRECT);
        EXPECT_EQ(retry, left);
    }
    retry = 77;
    // Once the count reaches 0, even the right PIN answers SAR_PIN_LOCKED, and retry keeps its 77.
    EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR)kUserPin, &retry), SAR_PIN_LOCKED);
    EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR) "wrong", &retry), SAR_PIN_LOCKED);
    EXPECT_EQ(retry, 77u);
    // The file keeps the error count, so the lock outlasts this handle.
    EXPECT_NE(devfile().find("userPinErrorCnt = 3\n"), std::string::npos);
    // A wrong administrator PIN counts against the administrator.
    EXPECT_EQ(SKF_UnblockPIN(hApp_, (LPSTR) "nope", (LPSTR) "newuser", &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 2u);
    // Unblocking with the right administrator PIN sets the new user PIN and unlocks it, and it
    // also resets the administrator's error count to 0.
    ASSERT_EQ(SKF_UnblockPIN(hApp_, (LPSTR)kAdminPin, (LPSTR) "newuser", &retry), SAR_OK);
    EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR) "newuser", &retry), SAR_OK);
    EXPECT_NE(devfile().find("adminPinErrorCnt = 0\n"), std::string::npos);
    // Change: wrong old PIN counts, equal PINs refused, right one changes.
    EXPECT_EQ(SKF_ChangePIN(hApp_, USER_TYPE, (LPSTR) "x", (LPSTR) "x", &retry), SAR_PIN_INVALID);
    EXPECT_EQ(SKF_ChangePIN(hApp_, USER_TYPE, (LPSTR) "bad", (LPSTR) "n2", &retry), SAR_PIN_INCORRECT);
    // The user count had been restored to 3 by the unblock, so one wrong old PIN leaves 2.
    EXPECT_EQ(retry, 2u);
    ASSERT_EQ(SKF_ChangePIN(hApp_, USER_TYPE, (LPSTR) "newuser", (LPSTR) "n2", &retry), SAR_OK);
    EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR) "newuser", &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR) "n2", &retry), SAR_OK);
}

TEST_F(KeyDir, PinArgumentRules) {
    provision();
    ULONG retry = 0;
    struct {
        ULONG type;
        const char* pin;
        ULONG want;
    } cases[] = {
        {USER_TYPE, "0123456789abcdefX", SAR_PIN_LEN_RANGE},  // 17 characters
        {USER_TYPE, "0123456789abcdef", SAR_PIN_INCORRECT},   // 16: passes, never matches
        {2, kUserPin, SAR_USER_TYPE_INVALID},
    };
    for (auto& c : cases) EXPECT_EQ(SKF_VerifyPIN(hApp_, c.type, (LPSTR)c.pin, &retry), c.want) << c.pin;
    EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, nullptr, &retry), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR)kUserPin, nullptr), SAR_INVALIDPARAMERR);
    // ChangePIN refuses a 16-character new PIN with SAR_PIN_LEN_RANGE even though VerifyPIN
    // accepted 16 characters above. CreateApplication likewise refuses the 16-character
    // administrator PIN on the next call.
    EXPECT_EQ(SKF_ChangePIN(hApp_, USER_TYPE, (LPSTR)kUserPin, (LPSTR) "0123456789abcdef", &retry),
              SAR_PIN_LEN_RANGE);
    HAPPLICATION h = nullptr;
    EXPECT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "Z", (LPSTR) "0123456789abcdef", 3, (LPSTR) "u", 3,
                                    0xFF, &h),
              SAR_PIN_LEN_RANGE);
    // A retry limit of 0 locks from the start.
    ASSERT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "Z0", (LPSTR)kAdminPin, 0, (LPSTR)kUserPin, 0, 0xFF, &h),
              SAR_OK);
    EXPECT_EQ(SKF_VerifyPIN(h, USER_TYPE, (LPSTR)kUserPin, &retry), SAR_PIN_LOCKED);
}

TEST_F(KeyDir, ApplicationTreeAcrossApplications) {
    provision();  // APP1 with container C1
    HAPPLICATION hB = nullptr;
    ASSERT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "B", (LPSTR)kAdminPin, 3, (LPSTR)kUserPin, 3, 0xFF,
                                    &hB),
              SAR_OK);
    ASSERT_EQ(SKF_CreateFile(hB, (LPSTR) "fb", 100, 0xFF, 0xFF), SAR_OK);
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumApplication(hDev_, nullptr, &size), SAR_OK);
    // The 9 bytes are "APP1", a NUL, "B", a NUL and the final NUL.
    EXPECT_EQ(size, (4u + 2) + (1 + 2));
    std::vector<char> list(size, 'Z');
    ULONG small = size - 1;
    // A buffer that is too small gets SAR_BUFFER_TOO_SMALL. Both size and the buffer are left
    // untouched.
    EXPECT_EQ(SKF_EnumApplication(hDev_, list.data(), &small), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, size - 1);
    EXPECT_EQ(list[0], 'Z');
    ASSERT_EQ(SKF_EnumApplication(hDev_, list.data(), &size), SAR_OK);
    EXPECT_EQ(split_multi(list.data(), size), (std::vector<std::string>{"APP1", "B"}));

    HAPPLICATION h = nullptr;
    // Application names must match exactly: a prefix and a different case are both refused.
    // Container names, in contrast, ignore case (see the "c1" lookup further down).
    EXPECT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "APP", &h), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "app1", &h), SAR_APPLICATION_NOT_EXISTS);
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "APP1", &h), SAR_OK);

    // Creating an existing application opens it and writes nothing.
    std::string before = devfile();
    // Creating an existing application only opens it. The new PINs, limits and right are ignored,
    // and the file is not rewritten. h is now B's handle.
    ASSERT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "B", (LPSTR) "other", 9, (LPSTR) "other", 9, 0, &h),
              SAR_OK);
    EXPECT_EQ(devfile(), before);

    // Deleting B takes its file and content with it; APP1's container stays.
    std::string content = dir_ + "/Files/dev1_B_fb";
    ASSERT_EQ(access(content.c_str(), F_OK), 0);
    ULONG retry = 0;
    // The administrator PIN is verified on B's handle before B is deleted.
    ASSERT_EQ(SKF_VerifyPIN(h, ADMIN_TYPE, (LPSTR)kAdminPin, &retry), SAR_OK);
    ASSERT_EQ(SKF_DeleteApplication(hDev_, (LPSTR) "B"), SAR_OK);
    EXPECT_NE(access(content.c_str(), F_OK), 0);
    EXPECT_EQ(devfile().find("FILE_fb"), std::string::npos);
    EXPECT_EQ(devfile().find("APP_B"), std::string::npos);
    EXPECT_NE(devfile().find("[CONT_C1]"), std::string::npos);
    EXPECT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "B", &h), SAR_APPLICATION_NOT_EXISTS);
}

TEST_F(KeyDir, ApplicationWithoutItsSectionOpensThroughItsContainerButDoesNotVerify) {
    provision();
    ASSERT_EQ(SKF_CloseApplication(hApp_), SAR_OK);
    // Remove only the APP_ section, as an outside tool might.
    std::string f = devfile();
    size_t a = f.find("[APP_APP1]"), c = f.find("[CONT_C1]");
    // The APP_APP1 section is cut out while the container section, which names its application, is
    // kept.
    write_all(dir_ + "/dev1", f.substr(0, a) + f.substr(c));
    HAPPLICATION h = nullptr;
    // The application still opens because its container names it. Verification needs the PINs from
    // the missing section, so it answers SAR_APPLICATION_NOT_EXISTS.
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "APP1", &h), SAR_OK);
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(h, USER_TYPE, (LPSTR) "anything", &retry), SAR_APPLICATION_NOT_EXISTS);
}

TEST_F(KeyDir, MoreThan32ApplicationsAreRefused) {
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "dev1", &hDev_), SAR_OK);
    HAPPLICATION h = nullptr;
    for (int i = 0; i < 32; i++) {
        std::string n = "a";  // appended: `"a" + std::string` trips GCC 12's false -Wrestrict
        n.append(std::to_string(i));
        ASSERT_EQ(SKF_CreateApplication(hDev_, (LPSTR)n.c_str(), (LPSTR) "a", 1, (LPSTR) "u", 1, 0xFF, &h),
                  SAR_OK);
    }
    // 32 applications is the limit, and the 33rd is refused with SAR_NO_ROOM.
    EXPECT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "a32", (LPSTR) "a", 1, (LPSTR) "u", 1, 0xFF, &h),
              SAR_NO_ROOM);
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumApplication(hDev_, nullptr, &size), SAR_OK);
    std::vector<char> list(size);
    ASSERT_EQ(SKF_EnumApplication(hDev_, list.data(), &size), SAR_OK);
    EXPECT_EQ(split_multi(list.data(), size).size(), 32u);
}

// ---- files and containers ------------------------------------------------------

TEST_F(KeyDir, WriteAtOffsetAppendsAndReadBounds) {
    provision();
    const BYTE ten[] = "0123456789", five[] = "abcde";
    ASSERT_EQ(SKF_WriteFile(hApp_, (LPSTR) "f", 0, (BYTE*)ten, 10), SAR_OK);
    // A non-zero offset appends at the end whatever its value. Writing at offset 3 therefore
    // yields 15 bytes and overwrites nothing.
    ASSERT_EQ(SKF_WriteFile(hApp_, (LPSTR) "f", 3, (BYTE*)five, 5), SAR_OK);
    EXPECT_EQ(read_all(dir_ + "/Files/dev1_APP1_f"), "0123456789abcde");
    BYTE out[16] = {0};
    ULONG n = 0;
    // Reading 6 bytes from offset 10 would end at 16, past the 15 stored bytes, and is refused. 5
    // bytes ends exactly at the end and succeeds.
    EXPECT_EQ(SKF_ReadFile(hApp_, (LPSTR) "f", 10, 6, out, &n), SAR_READFILEERR);
    ASSERT_EQ(SKF_ReadFile(hApp_, (LPSTR) "f", 10, 5, out, &n), SAR_OK);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string((char*)out, 5), "abcde");
    // In 32-bit arithmetic 0xFFFFFFFF + 2 wraps around to 1. The refusal shows the bounds check
    // does not wrap.
    EXPECT_EQ(SKF_ReadFile(hApp_, (LPSTR) "f", 0xFFFFFFFFu, 2, out, &n), SAR_READFILEERR);
    EXPECT_EQ(SKF_ReadFile(hApp_, (LPSTR) "nofile", 0, 1, out, &n), SAR_FILE_NOT_EXIST);
    // Offset 0 starts the content anew.
    ASSERT_EQ(SKF_WriteFile(hApp_, (LPSTR) "f", 0, (BYTE*)five, 2), SAR_OK);
    EXPECT_EQ(read_all(dir_ + "/Files/dev1_APP1_f"), "ab");
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/Files/dev1_APP1_f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A file name containing path separators is refused before any path is built from it.
    EXPECT_EQ(SKF_WriteFile(hApp_, (LPSTR) "../../x", 0, (BYTE*)five, 2), SAR_INVALIDPARAMERR);
}

TEST_F(KeyDir, FileAndContainerListsAndInfo) {
    provision();
    ASSERT_EQ(SKF_CreateFile(hApp_, (LPSTR) "one", 64, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(hApp_, (LPSTR) "second", 8, 0xFF, 0xFF), SAR_OK);
    HCONTAINER c2 = nullptr;
    ASSERT_EQ(SKF_CreateContainer(hApp_, (LPSTR) "C2", &c2), SAR_OK);
    for (bool files : {true, false}) {
        auto enumf = files ? SKF_EnumFiles : SKF_EnumContainer;
        std::vector<std::string> want = files ? std::vector<std::string>{"one", "second"}
                                              : std::vector<std::string>{"C1", "C2"};
        ULONG size = 0;
        ASSERT_EQ(enumf(hApp_, nullptr, &size), SAR_OK);
        // The expected size is 1 plus each name and its NUL. For "one" and "second" that is 1+4+7
        // = 12; for "C1" and "C2" it is 1+3+3 = 7.
        ULONG expect = 1;
        for (auto& w : want) expect += (ULONG)w.size() + 1;
        EXPECT_EQ(size, expect);
        std::vector<char> buf(size + 4, 'Z');
        ULONG small = size - 1;
        EXPECT_EQ(enumf(hApp_, buf.data(), &small), SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(buf[0], 'Z');
        ULONG got = size;
        ASSERT_EQ(enumf(hApp_, buf.data(), &got), SAR_OK);
        EXPECT_EQ(got, size);
        // The byte just past the reported size must still be 'Z', so nothing is written beyond it.
        EXPECT_EQ(buf[size], 'Z');
        EXPECT_EQ(split_multi(buf.data(), got), want);
    }
    FILEATTRIBUTE fa;
    ASSERT_EQ(SKF_GetFileInfo(hApp_, (LPSTR) "one", &fa), SAR_OK);
    EXPECT_STREQ(fa.FileName, "one");
    EXPECT_EQ(fa.FileSize, 64u);
    // The rights come back as stored: 0xFF for read by anyone and 0x10 for write by the user.
    EXPECT_EQ(fa.ReadRights, 0xFFu);
    EXPECT_EQ(fa.WriteRights, 0x10u);
    // A file that does not exist has no attributes to report.
    EXPECT_EQ(SKF_GetFileInfo(hApp_, (LPSTR) "ghost", &fa), SAR_FILE_NOT_EXIST);
    login_user();
    ASSERT_EQ(SKF_DeleteFile(hApp_, (LPSTR) "one"), SAR_OK);
    EXPECT_NE(access((dir_ + "/Files/dev1_APP1_one").c_str(), F_OK), 0);
    HCONTAINER h = nullptr;
    // An unknown container is refused with SAR_FAIL, which differs from the error code used for an
    // unknown application.
    EXPECT_EQ(SKF_OpenContainer(hApp_, (LPSTR) "nope", &h), SAR_FAIL);
    ASSERT_EQ(SKF_DeleteContainer(hApp_, (LPSTR) "C2"), SAR_OK);
    EXPECT_EQ(SKF_OpenContainer(hApp_, (LPSTR) "C2", &h), SAR_FAIL);
    EXPECT_EQ(SKF_OpenContainer(hApp_, (LPSTR) "c1", &h), SAR_OK);  // sections ignore case
}

// ---- security state ---------------------------------------------------------------

TEST_F(KeyDir, PrivateKeyUseNeedsTheUserPin) {
    provision();
    ECCPUBLICKEYBLOB pub;
    unsigned char e[32] = {1};
    ECCSIGNATUREBLOB sig;
    ENVELOPEDKEYBLOB env;
    memset(&env, 0, sizeof env);
    HANDLE hKey = nullptr;
    ECCCIPHERBLOB wrapped;
    memset(&wrapped, 0, sizeof wrapped);
    // The same four private-key operations are tried after each way the user login can be lost.
    // Each must answer SAR_USER_NOT_LOGGED_IN, and the inputs are zeroed, so the refusal must come
    // before their content matters.
    auto all_refused = [&](const char* when) {
        EXPECT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &pub), SAR_USER_NOT_LOGGED_IN) << when;
        EXPECT_EQ(SKF_ImportECCKeyPair(hCont_, &env), SAR_USER_NOT_LOGGED_IN) << when;
        EXPECT_EQ(SKF_ECCSignData(hCont_, e, 32, &sig), SAR_USER_NOT_LOGGED_IN) << when;
        EXPECT_EQ(SKF_ImportSessionKey(hCont_, SGD_SM4_ECB, (BYTE*)&wrapped, sizeof wrapped, &hKey),
                  SAR_USER_NOT_LOGGED_IN)
            << when;
    };
    all_refused("never verified");
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(hApp_, ADMIN_TYPE, (LPSTR)kAdminPin, &retry), SAR_OK);
    all_refused("administrator only");
    login_user();
    ASSERT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &pub), SAR_OK);
    ASSERT_EQ(SKF_ECCSignData(hCont_, e, 32, &sig), SAR_OK);
    ASSERT_EQ(SKF_ClearSecureState(hApp_), SAR_OK);
    all_refused("after ClearSecureState");
    login_user();
    // A wrong PIN also ends a login that was already in place.
    EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR) "wrong", &retry), SAR_PIN_INCORRECT);
    all_refused("after a wrong PIN");
    login_user();
    ASSERT_EQ(SKF_CloseApplication(hApp_), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "APP1", &hApp_), SAR_OK);
    ASSERT_EQ(SKF_OpenContainer(hApp_, (LPSTR) "C1", &hCont_), SAR_OK);
    all_refused("after closing the application");
    login_user();
    HAPPLICATION other = nullptr;
    // CreateApplication opens the new application. Opening APP1 again afterwards does not bring
    // back the old container handle, nor the user login.
    ASSERT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "OTHER", (LPSTR) "a", 3, (LPSTR) "u", 3, 0xFF, &other),
              SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "APP1", &hApp_), SAR_OK);
    // The container handle went with the change of application.
    EXPECT_NE(SKF_ECCSignData(hCont_, e, 32, &sig), SAR_OK);
    ASSERT_EQ(SKF_OpenContainer(hApp_, (LPSTR) "C1", &hCont_), SAR_OK);
    all_refused("after another application was opened");
    // A second connection to the same device has its own state.
    login_user();
    DEVHANDLE h2 = nullptr;
    HAPPLICATION a2 = nullptr;
    HCONTAINER c2 = nullptr;
    // A second connection to the same device must log in by itself. The first connection's login
    // is still valid for hCont_.
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "dev1", &h2), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(h2, (LPSTR) "APP1", &a2), SAR_OK);
    ASSERT_EQ(SKF_OpenContainer(a2, (LPSTR) "C1", &c2), SAR_OK);
    EXPECT_EQ(SKF_ECCSignData(c2, e, 32, &sig), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(SKF_ECCSignData(hCont_, e, 32, &sig), SAR_OK);
    SKF_DisConnectDev(h2);
}

TEST_F(KeyDir, FileRightsAreEnforced) {
    // The argument sets the right to create files, here to the administrator, so a user login
    // alone is not enough.
    provision(SECURE_ADM_ACCOUNT);
    EXPECT_EQ(SKF_CreateFile(hApp_, (LPSTR) "f", 8, SECURE_USER_ACCOUNT, SECURE_ADM_ACCOUNT),
              SAR_USER_NOT_LOGGED_IN);
    login_user();
    EXPECT_EQ(SKF_CreateFile(hApp_, (LPSTR) "f", 8, SECURE_USER_ACCOUNT, SECURE_ADM_ACCOUNT),
              SAR_USER_NOT_LOGGED_IN);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(hApp_, ADMIN_TYPE, (LPSTR)kAdminPin, &retry), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(hApp_, (LPSTR) "f", 8, SECURE_USER_ACCOUNT, SECURE_ADM_ACCOUNT), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(hApp_, (LPSTR) "never", 8, SECURE_NEVER_ACCOUNT, SECURE_NEVER_ACCOUNT),
              SAR_OK);
    BYTE data[4] = {1, 2, 3, 4}, out[4];
    ULONG n = 0;
    // The write right on f is the administrator's. Verifying both PINs covers it, while
    // SECURE_NEVER_ACCOUNT refuses even then.
    ASSERT_EQ(SKF_WriteFile(hApp_, (LPSTR) "f", 0, data, 4), SAR_OK);  // admin and user verified
    EXPECT_EQ(SKF_WriteFile(hApp_, (LPSTR) "never", 0, data, 4), SAR_USER_NOT_LOGGED_IN);
    // A read of 0 bytes is still refused, so rights are checked before the length.
    EXPECT_EQ(SKF_ReadFile(hApp_, (LPSTR) "never", 0, 0, out, &n), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(SKF_ClearSecureState(hApp_), SAR_OK);
    EXPECT_EQ(SKF_ReadFile(hApp_, (LPSTR) "f", 0, 4, out, &n), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(SKF_WriteFile(hApp_, (LPSTR) "f", 0, data, 4), SAR_USER_NOT_LOGGED_IN);
    // A file written without being created falls under the create-file rights.
    EXPECT_EQ(SKF_WriteFile(hApp_, (LPSTR) "loose", 0, data, 4), SAR_USER_NOT_LOGGED_IN);
    login_user();
    ASSERT_EQ(SKF_ReadFile(hApp_, (LPSTR) "f", 0, 4, out, &n), SAR_OK);
    EXPECT_EQ(0, memcmp(out, data, 4));
    // With only the user logged in, reading f is allowed but writing it, which needs the
    // administrator, is not.
    EXPECT_EQ(SKF_WriteFile(hApp_, (LPSTR) "f", 0, data, 4), SAR_USER_NOT_LOGGED_IN);
}

// ---- cryptography -------------------------------------------------------------------

TEST_F(KeyDir, SignatureVerifiesHereAndWithOpenSSL) {
    provision();
    login_user();
    ECCPUBLICKEYBLOB pub;
    // SGD_SM2_3 is not accepted as an algorithm for generating a key pair.
    EXPECT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_3, &pub), SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &pub), SAR_OK);
    ECCPUBLICKEYBLOB exported;
    ULONG len = sizeof exported;
    ASSERT_EQ(SKF_ExportPublicKey(hCont_, TRUE, (BYTE*)&exported, &len), SAR_OK);
    ASSERT_EQ(len, 132u);
    EXPECT_EQ(0, memcmp(&exported, &pub, sizeof pub));

    // Short and long IDs (beyond 32 bytes the whole ID still enters Z).
    for (std::string id : {std::string("1234567812345678"), std::string(40, 'L'), std::string(64, 'M')}) {
        HANDLE hHash = nullptr;
        // The IDs are 16, 40 and 64 bytes long, and each must give the same e as OpenSSL computes
        // for that ID.
        ASSERT_EQ(SKF_DigestInit(hDev_, SGD_SM3, &pub, (unsigned char*)id.data(), (ULONG)id.size(), &hHash),
                  SAR_OK);
        ossl::Bytes msg(1000);
        for (size_t i = 0; i < msg.size(); i++) msg[i] = (unsigned char)(i * 7);
        unsigned char e[32], e2[32];
        ULONG elen = sizeof e;
        ASSERT_EQ(SKF_Digest(hHash, msg.data(), (ULONG)msg.size(), e, &elen), SAR_OK);
        ASSERT_EQ(elen, 32u);
        ASSERT_EQ(SKF_Digest(hHash, msg.data(), (ULONG)msg.size(), e2, &elen), SAR_OK);
        EXPECT_EQ(0, memcmp(e, e2, 32));  // the handle is not used up
        SKF_CloseHandle(hHash);

        ECCSIGNATUREBLOB sig;
        // Filling with 0xEE shows whether the upper 32 bytes of r are written. They must come out
        // zero, with the value in the lower half.
        memset(&sig, 0xEE, sizeof sig);
        ASSERT_EQ(SKF_ECCSignData(hCont_, e, 32, &sig), SAR_OK);
        EXPECT_EQ(ossl::Bytes(sig.r, sig.r + 32), ossl::Bytes(32, 0));
        EXPECT_EQ(SKF_ECCVerify(hDev_, &pub, e, 32, &sig), SAR_OK);
        EXPECT_TRUE(ossl::sm2_verify(pub.XCoordinate + 32, pub.YCoordinate + 32, sig.r + 32,
                                     sig.s + 32, id, msg))
            << "ID of " << id.size() << " bytes";
        // Flipping one bit in the first, a middle and the last byte of e must each make
        // verification fail.
        for (int i : {0, 17, 31}) {
            unsigned char bad[32];
            memcpy(bad, e, 32);
            bad[i] ^= 0x01;
            EXPECT_EQ(SKF_ECCVerify(hDev_, &pub, bad, 32, &sig), SAR_FAIL);
        }
    }
    unsigned char e[33] = {0};
    ECCSIGNATUREBLOB sig;
    // The digest must be exactly 32 bytes long, so 31 and 33 are both refused.
    EXPECT_EQ(SKF_ECCSignData(hCont_, e, 31, &sig), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ECCSignData(hCont_, e, 33, &sig), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ECCVerify(hDev_, &pub, e, 31, &sig), SAR_INVALIDPARAMERR);
}

TEST_F(KeyDir, TwoSignaturesOfOneDigestUseDifferentNonces) {
    provision();
    login_user();
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &pub), SAR_OK);
    unsigned char e[32] = {9};
    ECCSIGNATUREBLOB a, b;
    ASSERT_EQ(SKF_ECCSignData(hCont_, e, 32, &a), SAR_OK);
    ASSERT_EQ(SKF_ECCSignData(hCont_, e, 32, &b), SAR_OK);
    // The whole 64-byte r fields are compared. Their upper halves are zero, so a difference can
    // only come from the values, which would match if the same nonce had been used.
    EXPECT_NE(0, memcmp(a.r, b.r, 64));
}

TEST_F(KeyDir, GenRandomUsesTheWholeByteRange) {
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "dev1", &hDev_), SAR_OK);
    std::vector<BYTE> a(4096), b(4096);
    ASSERT_EQ(SKF_GenRandom(hDev_, a.data(), (ULONG)a.size()), SAR_OK);
    ASSERT_EQ(SKF_GenRandom(hDev_, b.data(), (ULONG)b.size()), SAR_OK);
    EXPECT_NE(a, b);  // two requests within one second differ
    int high = 0;
    for (BYTE v : a) high += v >= 0x80;
    // With 4096 bytes, about 2048 are expected to have the high bit set; the bounds allow 1700 to
    // 2400.
    EXPECT_GT(high, 1700);  // about half of 4096
    EXPECT_LT(high, 2400);
    // A null device handle is refused.
    EXPECT_EQ(SKF_GenRandom(nullptr, a.data(), 4), SAR_INVALIDPARAMERR);
}

TEST_F(KeyDir, KeyGenerationNeedsAContainerSection) {
    provision();
    login_user();
    ASSERT_EQ(SKF_DeleteContainer(hApp_, (LPSTR) "C1"), SAR_OK);
    ECCPUBLICKEYBLOB pub;
    memset(&pub, 0, sizeof pub);
    // hCont_ still refers to the deleted container, so finding no section answers SAR_FILEERR and
    // leaves the file without a PRIKEY line.
    EXPECT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &pub), SAR_FILEERR);
    EXPECT_EQ(pub.BitLen, 256u);  // filled before the file was consulted
    EXPECT_EQ(devfile().find("PRIKEY"), std::string::npos);
}

TEST_F(KeyDir, SessionKeyImportFromOpenSSLEnvelopeAndWrappedKey) {
    provision();
    login_user();
    ECCPUBLICKEYBLOB signPub;
    ASSERT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &signPub), SAR_OK);

    // The issuer's side, all with OpenSSL: an encryption key pair, its
    // private key under a symmetric key, that key under the signing key.
    unsigned char encD[32], encX[32], encY[32], sym[16];
    ossl::sm2_generate(encD, encX, encY);
    for (int i = 0; i < 16; i++) sym[i] = (unsigned char)(0xA0 + i);
    ossl::Bytes encPriv = ossl::sm4_ecb(sym, ossl::Bytes(encD, encD + 32), true);
    ossl::Sm2Cipher symWrapped = ossl::sm2_encrypt(signPub.XCoordinate + 32, signPub.YCoordinate + 32,
                                                   ossl::Bytes(sym, sym + 16));
    // The extra 64 bytes make room for cipher text that runs past the blob's fixed part.
    // Zero-filling keeps unwritten bytes defined, because they end up in the stored hex.
    std::vector<unsigned char> envBuf(sizeof(ENVELOPEDKEYBLOB) + 64, 0);
    ENVELOPEDKEYBLOB* env = (ENVELOPEDKEYBLOB*)envBuf.data();
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = 256;
    // The encrypted private key, like the coordinates, goes in the last 32 bytes of its 64-byte
    // field.
    memcpy(env->cbEncryptedPriKey + 32, encPriv.data(), 32);
    env->PubKey.BitLen = 256;
    memcpy(env->PubKey.XCoordinate + 32, encX, 32);
    memcpy(env->PubKey.YCoordinate + 32, encY, 32);
    memcpy(env->ECCCipherBlob.XCoordinate + 32, symWrapped.x, 32);
    memcpy(env->ECCCipherBlob.YCoordinate + 32, symWrapped.y, 32);
    memcpy(env->ECCCipherBlob.HASH, symWrapped.hash, 32);
    // SM2 cipher text is as long as its plaintext, so the 16-byte symmetric key gives 16 bytes
    // here.
    env->ECCCipherBlob.CipherLen = (ULONG)symWrapped.c2.size();
    memcpy(env->ECCCipherBlob.Cipher, symWrapped.c2.data(), symWrapped.c2.size());
    ASSERT_EQ(SKF_ImportECCKeyPair(hCont_, env), SAR_OK);
    // The envelope is stored as its first 372 bytes, up to where the cipher text begins, followed
    // by the cipher text itself.
    std::string stored = hex(envBuf.data(), 372 + symWrapped.c2.size());
    EXPECT_NE(devfile().find("ENVELOPEDKEY = " + stored + "\n"), std::string::npos);

    ECCPUBLICKEYBLOB encPub;
    ULONG len = sizeof encPub;
    ASSERT_EQ(SKF_ExportPublicKey(hCont_, FALSE, (BYTE*)&encPub, &len), SAR_OK);
    // The encryption key exported afterwards is the public key that came in the envelope.
    EXPECT_EQ(0, memcmp(&encPub, &env->PubKey, sizeof encPub));

    // A session key wrapped to the encryption key.
    unsigned char session[16];
    for (int i = 0; i < 16; i++) session[i] = (unsigned char)(i * 17 + 3);
    ossl::Sm2Cipher w = ossl::sm2_encrypt(encX, encY, ossl::Bytes(session, session + 16));
    std::vector<unsigned char> wbuf(sizeof(ECCCIPHERBLOB) + 64, 0);
    ECCCIPHERBLOB* wb = (ECCCIPHERBLOB*)wbuf.data();
    memcpy(wb->XCoordinate + 32, w.x, 32);
    memcpy(wb->YCoordinate + 32, w.y, 32);
    memcpy(wb->HASH, w.hash, 32);
    wb->CipherLen = (ULONG)w.c2.size();
    memcpy(wb->Cipher, w.c2.data(), w.c2.size());
    HANDLE hKey = nullptr;
    // Level 1 logs everything, while 6 is used to restore the level afterwards.
    SKF_SetLogLevel(1);
    StderrCapture log;
    ULONG rv = SKF_ImportSessionKey(hCont_, SGD_SM4_ECB, wbuf.data(), (ULONG)wbuf.size(), &hKey);
    std::string logged = log.finish();
    SKF_SetLogLevel(6);
    ASSERT_EQ(rv, SAR_OK);
    // Lengths only: neither key appears in the log, in either case of hex.
    EXPECT_NE(logged.find("16 bytes"), std::string::npos) << logged;
    for (const unsigned char* k : {session, sym}) {
        std::string upper = hex(k, 16), lower = upper;
        for (auto& ch : lower) ch = (char)tolower(ch);
        EXPECT_EQ(logged.find(upper), std::string::npos);
        EXPECT_EQ(logged.find(lower), std::string::npos);
    }
    ossl::Bytes data(64);
    for (size_t i = 0; i < data.size(); i++) data[i] = (unsigned char)(255 - i);
    ossl::Bytes out(64);
    ULONG outLen = (ULONG)out.size();
    ASSERT_EQ(SKF_Encrypt(hKey, data.data(), 64, out.data(), &outLen), SAR_OK);
    // No EncryptInit is made here: the key imported for SGD_SM4_ECB encrypts directly, and the
    // result matches OpenSSL under the unwrapped session key.
    EXPECT_EQ(out, ossl::sm4_ecb(session, data, true));
    SKF_CloseHandle(hKey);

    // A tampered wrapped key is refused.
    wb->Cipher[0] ^= 1;
    EXPECT_EQ(SKF_ImportSessionKey(hCont_, SGD_SM4_ECB, wbuf.data(), (ULONG)wbuf.size(), &hKey), SAR_FAIL);
    // Oversized inputs are refused, not overrun.
    wb->CipherLen = 159;
    EXPECT_EQ(SKF_ImportSessionKey(hCont_, SGD_SM4_ECB, wbuf.data(), (ULONG)wbuf.size(), &hKey),
              SAR_INDATALENERR);
    env->ECCCipherBlob.CipherLen = 66;
    EXPECT_EQ(SKF_ImportECCKeyPair(hCont_, env), SAR_INDATALENERR);
}

TEST_F(KeyDir, EncryptAndDecryptMatchOpenSSLSm4Ecb) {
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "dev1", &hDev_), SAR_OK);
    unsigned char key[16];
    for (int i = 0; i < 16; i++) key[i] = (unsigned char)(i * 31);
    HANDLE hKey = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(hDev_, key, SGD_SM4_ECB, &hKey), SAR_OK);
    BLOCKCIPHERPARAM bp;
    memset(&bp, 0, sizeof bp);
    // ECB needs no IV, so an all-zero parameter block is enough.
    EXPECT_EQ(SKF_EncryptInit(hKey, bp), SAR_OK);
    for (size_t n : {16u, 48u, 1024u}) {
        ossl::Bytes in(n);
        for (size_t i = 0; i < n; i++) in[i] = (unsigned char)(i ^ 0x5A);
        ossl::Bytes enc(n), dec(n);
        ULONG len = (ULONG)n;
        ASSERT_EQ(SKF_Encrypt(hKey, in.data(), (ULONG)n, enc.data(), &len), SAR_OK);
        EXPECT_EQ(len, n);
        EXPECT_EQ(enc, ossl::sm4_ecb(key, in, true));
        ASSERT_EQ(SKF_Decrypt(hKey, enc.data(), (ULONG)n, dec.data(), &len), SAR_OK);
        EXPECT_EQ(dec, in);
    }
    BYTE buf[32], out[32];
    ULONG len = sizeof out;
    // Without padding, only whole 16-byte blocks are accepted, so lengths of 1, 15, 17 and 31 are
    // refused, and so is a decryption of 20 bytes.
    for (ULONG bad : {1u, 15u, 17u, 31u})
        EXPECT_EQ(SKF_Encrypt(hKey, buf, bad, out, &len), SAR_INDATALENERR) << bad;
    EXPECT_EQ(SKF_Decrypt(hKey, buf, 20, out, &len), SAR_INDATALENERR);
    EXPECT_EQ(SKF_CloseHandle(hKey), SAR_OK);
}

TEST_F(KeyDir, StorageKeySettingProtectsNewSecretsAndChangesWhatReads) {
    const BYTE other[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // A storage key must be exactly 16 bytes, so 15 is refused.
    EXPECT_EQ(SKF_SetStorageKey(other, 15), SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_SetStorageKey(other, 16), SAR_OK);
    provision();
    std::smatch m;
    std::string f = devfile();
    ASSERT_TRUE(std::regex_search(f, m, std::regex("userPin = ([0-9A-F]{32})")));
    ossl::Bytes want(16, 0);
    memcpy(want.data(), kUserPin, strlen(kUserPin));
    EXPECT_EQ(ossl::sm4_ecb(other, unhex(m[1].str()), false), want);
    login_user();
    // Another key cannot read these PINs.
    ASSERT_EQ(SKF_SetStorageKey(nullptr, 0), SAR_OK);
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR)kUserPin, &retry), SAR_PIN_INCORRECT);
}

TEST_F(KeyDir, NotOfferedFunctionsAnswerNotSupported) {
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "dev1", &hDev_), SAR_OK);
    ULONG u = 0;
    // These calls answer SAR_NOTSUPPORTYETERR even when given null arguments, so no argument is
    // checked first. SKF_DevAuth answers SAR_OK whatever it is given.
    EXPECT_EQ(SKF_GetDevState((LPSTR) "dev1", &u), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_GenRSAKeyPair(nullptr, 2048, nullptr), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_DigestUpdate(nullptr, nullptr, 0), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_MacInit(nullptr, nullptr, nullptr), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_DevAuth(hDev_, nullptr, 0), SAR_OK);
}

// ---- the log ---------------------------------------------------------------------------

TEST_F(KeyDir, LogThresholdAndNoSecretsInTheLog) {
    ULONG size = 0;
    // At level 5 only error lines are written, so the version line is absent while the failed
    // length check is logged.
    SKF_SetLogLevel(5);
    StderrCapture c1;
    SKF_EnumDev(TRUE, nullptr, &size);  // info lines only
    ULONG small = 0;
    char buf[1];
    SKF_EnumDev(TRUE, buf, &small);     // one error line (when a device exists)
    std::string onlyErrors = c1.finish();
    EXPECT_NE(onlyErrors.find("SKF_EnumDev param 3 length"), std::string::npos);
    EXPECT_EQ(onlyErrors.find("softlib version"), std::string::npos);

    SKF_SetLogLevel(1);
    StderrCapture c2;
    SKF_EnumDev(TRUE, nullptr, &size);
    provision();
    login_user();
    ULONG retry = 0;
    SKF_ChangePIN(hApp_, USER_TYPE, (LPSTR)kUserPin, (LPSTR) "fresh-pin-42", &retry);
    std::string all = c2.finish();
    SKF_SetLogLevel(6);
    EXPECT_NE(all.find("softlib version:1.1.1"), std::string::npos);
    // Every line starts with a date and time, a fraction of a second, the source file name and a
    // line number in brackets.
    std::regex prefix("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]+ [a-z_]+\\.cpp\\[[0-9]+\\]: ");
    EXPECT_TRUE(std::regex_search(all, prefix)) << all;
    // Neither the PINs used to provision nor the new PIN given to ChangePIN may appear anywhere in
    // the log.
    for (const char* secret : {kUserPin, kAdminPin, "fresh-pin-42"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;

    StderrCapture c3;
    SKF_SetLogLevel(6);
    // At level 6 even the error from this failing call writes nothing.
    SKF_EnumDev(TRUE, buf, &small);
    EXPECT_EQ(c3.finish(), "");
}

}  // namespace
