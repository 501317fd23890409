// The soft key against a hostile caller: a second application on the same
// key directory, wrong handle types, buffers that end at a guard page, a
// key directory that cannot be written.
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <regex>

#include "ossl.h"
#include "softkey_fixture.h"

using namespace softkey_test;

namespace {

// The key under which protected_pin encrypts the PIN blocks that tests write straight into device
// files.
const unsigned char kStorageKey[16] = {'H', 'a', 'l', 'c', 'y', 'o', 'n', 'U',
                                       'K', 'e', 'y', 'S', 't', 'o', 'r', 'e'};

// Zero-pads the PIN to one 16-byte block, SM4-ECB encrypts it under kStorageKey and returns 32 hex
// characters.
std::string protected_pin(const char* pin) {
    ossl::Bytes block(16, 0);
    memcpy(block.data(), pin, strlen(pin));
    return hex(ossl::sm4_ecb(kStorageKey, block, true).data(), 16);
}

// An application section as an earlier build wrote it (names were not
// restricted then), with user and administrator PIN `pin`.
std::string app_section(const std::string& app, const char* pin) {
    // The user and administrator PIN fields hold the same protected value, each with a retry count
    // of 5.
    return "[APP_" + app + "]\nadminPin = " + protected_pin(pin) + "\nadminPinRetryCnt = 5\nuserPin = " +
           protected_pin(pin) + "\nuserPinRetryCnt = 5\nright = 16\n";
}

// A file section naming its owning application, with size 64 and read and write rights of 16.
std::string file_section(const std::string& file, const std::string& app) {
    return "[FILE_" + file + "]\napp = " + app + "\nname = " + file +
           "\nsize = 64\nread = 16\nwrite = 16\n";
}

// The device information section that heads each hand-written device file.
const char kDevInfo[] =
    "[DevInfo]\nManufacturer=Orvantis\nLabel=HalcyonUKey\nIssuer=Orvantis\nSerialNumber=7\n";

// Memory whose last byte is followed by an inaccessible page, so reading or
// writing one byte too far faults.
class GuardedBuffer {
public:
    // Maps n rounded up to whole pages plus one more page, then makes that last page inaccessible.
    // With 4096-byte pages and n = 180 the span is 8192, the guard starts at 4096, and data starts
    // at 3916. With n = 0 the span is one page, the guard itself, and data points at its start.
    explicit GuardedBuffer(size_t n) : n_(n) {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        size_t span = ((n + page_ - 1) / page_ + 1) * page_;
        base_ = (unsigned char*)mmap(nullptr, span, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        span_ = span;
        // Any access to the guard page raises SIGSEGV. In an EXPECT_EXIT child that is a death by
        // signal, which ExitedWithCode(0) rejects.
        mprotect(base_ + span - page_, page_, PROT_NONE);
        // data is placed so that its last byte is the final byte before the guard. Its start is
        // therefore not aligned to anything in particular.
        data_ = base_ + span - page_ - n;
    }
    ~GuardedBuffer() { munmap(base_, span_); }
    unsigned char* data() { return data_; }
    size_t size() const { return n_; }

private:
    unsigned char *base_, *data_;
    size_t n_, span_, page_;
};

// ---- 1. content files of different applications -----------------------------

TEST_F(KeyDir, NewNamesCannotShareContentFiles) {
    provision();
    HAPPLICATION h = nullptr;
    DEVHANDLE d2 = nullptr;
    // Content files are named device_application_file, as Files/dev1_APP1_secret shows. An
    // application name containing "_" could therefore produce the same file name as another
    // application's file.
    EXPECT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "APP1_X", (LPSTR) "a", 3, (LPSTR) "u", 3, 0xFF, &h),
              SAR_INVALIDPARAMERR);
    // Device names containing "_" are refused the same way, and no device file is created for
    // them.
    EXPECT_EQ(SKF_ConnectDev((LPSTR) "dev1_APP1", &d2), SAR_INVALIDPARAMERR);
    EXPECT_NE(access((dir_ + "/dev1_APP1").c_str(), F_OK), 0);
    // "_" in file names stays allowed; the file is the application's own.
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "APP1", &hApp_), SAR_OK);
    login_user();
    const BYTE data[] = "own data";
    // The file name "X_f" contains "_" and is still accepted.
    ASSERT_EQ(SKF_CreateFile(hApp_, (LPSTR) "X_f", 64, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
    ASSERT_EQ(SKF_WriteFile(hApp_, (LPSTR) "X_f", 0, (BYTE*)data, 8), SAR_OK);
    BYTE out[8];
    ULONG n = 0;
    ASSERT_EQ(SKF_ReadFile(hApp_, (LPSTR) "X_f", 0, 8, out, &n), SAR_OK);
    EXPECT_EQ(0, memcmp(out, data, 8));
}

TEST_F(KeyDir, AnOlderApplicationNameCannotReachAnotherApplicationsFile) {
    // Device "d" holds application "A" with its protected file "B_C", and
    // an application "A_B" made before such names were refused; device
    // "d_A" (also older) holds application "B" with protected file "x".
    // The hostile side knows the PINs of "A_B" and of "A" only.
    write_all(dir_ + "/d", std::string(kDevInfo) + app_section("A", "pinA") + app_section("A_B", "evil") +
                               file_section("B_C", "A"));
    write_all(dir_ + "/d_A", std::string(kDevInfo) + app_section("B", "pinB") + file_section("x", "B"));
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "d", &hDev_), SAR_OK);
    const std::string secret = "secret of A", secretB = "secret of B";
    // "d_A_B_C" is what device d, application A, file B_C produces. It is also what device d,
    // application A_B, file C produces.
    write_all(dir_ + "/Files/d_A_B_C", secret);
    write_all(dir_ + "/Files/d_A_B_x", secretB + "!");  // one name, two owners: d/A "B_x" vs d_A/B "x"
    struct Attack {
        const char* app;
        const char* pin;
        const char* file;
        std::string victimContent;
    } attacks[] = {
        {"A_B", "evil", "C", secret},          // same device, other split
        {"A", "pinA", "B_x", secretB + "!"},   // device "d" against device "d_A"
    };
    // Each entry logs in to its own application with its own PIN. Every file operation on the
    // colliding name must then fail.
    for (auto& a : attacks) {
        HAPPLICATION h = nullptr;
        ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR)a.app, &h), SAR_OK);
        ULONG retry = 0;
        ASSERT_EQ(SKF_VerifyPIN(h, USER_TYPE, (LPSTR)a.pin, &retry), SAR_OK);
        std::vector<BYTE> out(64, 0);
        ULONG n = 0;
        EXPECT_NE(SKF_ReadFile(h, (LPSTR)a.file, 0, (ULONG)a.victimContent.size(), out.data(), &n), SAR_OK)
            << a.app << " read " << a.file;
        // out starts zeroed and is inspected only up to the length of the other application's
        // content, so even a partial copy of "secret" is caught.
        EXPECT_EQ(std::string((char*)out.data(), a.victimContent.size()).find("secret"), std::string::npos);
        EXPECT_NE(SKF_WriteFile(h, (LPSTR)a.file, 0, (BYTE*)"overwritten", 11), SAR_OK) << a.app;
        EXPECT_NE(SKF_CreateFile(h, (LPSTR)a.file, 8, 0xFF, 0xFF), SAR_OK) << a.app;
        EXPECT_NE(SKF_DeleteFile(h, (LPSTR)a.file), SAR_OK) << a.app;
    }
    // Both content files still hold their first contents after all the attempts.
    EXPECT_EQ(read_all(dir_ + "/Files/d_A_B_C"), secret);
    EXPECT_EQ(read_all(dir_ + "/Files/d_A_B_x"), secretB + "!");
    // The owner itself still reads its file.
    HAPPLICATION hA = nullptr;
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "A", &hA), SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(hA, USER_TYPE, (LPSTR) "pinA", &retry), SAR_OK);
    std::vector<BYTE> out(secret.size());
    ULONG n = 0;
    ASSERT_EQ(SKF_ReadFile(hA, (LPSTR) "B_C", 0, (ULONG)secret.size(), out.data(), &n), SAR_OK);
    EXPECT_EQ(std::string(out.begin(), out.end()), secret);
}

}  // namespace

namespace {

// ---- 2. containers belong to their application -------------------------------

// Device "dev1": application "APP1" (the victim, container "C1" with a
// signing key) and application "MINE", whose PINs the hostile side knows.
class TwoApps : public KeyDir {
protected:
    // After provisioning, APP1's user logs in, a signing key is generated and the file "secret" is
    // written. "MINE" is created as well. The device is then disconnected and connected again, so
    // the connection starts with no PIN verified.
    void SetUp() override {
        KeyDir::SetUp();
        provision();
        login_user();
        // victimPub_ is kept so that signatures made later with C1 can be verified.
        ASSERT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &victimPub_), SAR_OK);
        ASSERT_EQ(SKF_CreateFile(hApp_, (LPSTR) "secret", 64, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT),
                  SAR_OK);
        ASSERT_EQ(SKF_WriteFile(hApp_, (LPSTR) "secret", 0, (BYTE*)"victim", 6), SAR_OK);
        ASSERT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "MINE", (LPSTR) "mine-admin", 5, (LPSTR) "mine-user",
                                        5, SECURE_ANYONE_ACCOUNT, &mine_),
                  SAR_OK);
        ASSERT_EQ(SKF_DisConnectDev(hDev_), SAR_OK);
        hDev_ = nullptr;
        ASSERT_EQ(SKF_ConnectDev((LPSTR) "dev1", &hDev_), SAR_OK);
    }
    // Opens "MINE" on the hostile connection and logs in as its user and
    // administrator.
    void login_mine() {
        // Replaces the mine_ handle from SetUp with one opened on the new connection.
        ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "MINE", &mine_), SAR_OK);
        ULONG retry = 0;
        ASSERT_EQ(SKF_VerifyPIN(mine_, USER_TYPE, (LPSTR) "mine-user", &retry), SAR_OK);
        ASSERT_EQ(SKF_VerifyPIN(mine_, ADMIN_TYPE, (LPSTR) "mine-admin", &retry), SAR_OK);
    }
    ECCPUBLICKEYBLOB victimPub_;
    HAPPLICATION mine_ = nullptr;
};

TEST_F(TwoApps, AnotherApplicationsContainerDoesNotSign) {
    // A 32-byte value whose first byte is 0x42 and all others are zero.
    unsigned char e[32] = {0x42};
    ECCSIGNATUREBLOB sig;
    // Through the hostile application's own handle.
    login_mine();
    HCONTAINER c = nullptr;
    // Neither opening nor creating "C1" through MINE may succeed. c is then used only if one of
    // them still handed out a handle.
    EXPECT_NE(SKF_OpenContainer(mine_, (LPSTR) "C1", &c), SAR_OK);
    EXPECT_NE(SKF_CreateContainer(mine_, (LPSTR) "C1", &c), SAR_OK);
    if (c != nullptr) {
        EXPECT_NE(SKF_ECCSignData(c, e, 32, &sig), SAR_OK);
    }
    // Through a container handle opened in the victim's application (which
    // needs no PIN), used after switching the slot to the hostile one.
    HAPPLICATION victim = nullptr;
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "APP1", &victim), SAR_OK);
    // Opening the container needs no PIN, so this succeeds.
    ASSERT_EQ(SKF_OpenContainer(victim, (LPSTR) "C1", &c), SAR_OK);
    login_mine();
    // Signing must go by the container's own application, whatever application is logged in on the
    // connection.
    EXPECT_NE(SKF_ECCSignData(c, e, 32, &sig), SAR_OK);
    // The victim's own container is untouched and still its owner's.
    std::string f = devfile();
    // The device file still records C1 as belonging to APP1.
    EXPECT_NE(f.find("[CONT_C1]\napp = APP1\n"), std::string::npos) << f;
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "APP1", &hApp_), SAR_OK);
    ASSERT_EQ(SKF_OpenContainer(hApp_, (LPSTR) "C1", &hCont_), SAR_OK);
    login_user();
    ASSERT_EQ(SKF_ECCSignData(hCont_, e, 32, &sig), SAR_OK);
    // The signature verifies under the key from SetUp, so C1's key was not replaced.
    EXPECT_EQ(SKF_ECCVerify(hDev_, &victimPub_, e, 32, &sig), SAR_OK);
}

}  // namespace

namespace {

// ---- 3. one way of comparing application names -------------------------------

TEST_F(KeyDir, ACaseVariantNeverReachesAnApplication) {
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "dev1", &hDev_), SAR_OK);
    ASSERT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "Bank", (LPSTR)kAdminPin, 5, (LPSTR)kUserPin, 5,
                                    SECURE_USER_ACCOUNT, &hApp_),
              SAR_OK);
    ASSERT_EQ(SKF_CreateContainer(hApp_, (LPSTR) "K", &hCont_), SAR_OK);
    login_user();
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &pub), SAR_OK);
    ULONG retry = 0;
    // Both PINs are verified, so a refused delete below can only come from the name lookup, not
    // from missing rights.
    ASSERT_EQ(SKF_VerifyPIN(hApp_, ADMIN_TYPE, (LPSTR)kAdminPin, &retry), SAR_OK);

    HAPPLICATION h = nullptr;
    // The case variant is taken to exist when creating but is not found when deleting. Neither
    // path changes "Bank".
    EXPECT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "BANK", (LPSTR) "mine", 5, (LPSTR) "mine", 5, 0xFF, &h),
              SAR_APPLICATION_EXISTS);
    EXPECT_EQ(SKF_DeleteApplication(hDev_, (LPSTR) "BANK"), SAR_APPLICATION_NOT_EXISTS);
    std::string f = devfile();
    EXPECT_NE(f.find("[APP_Bank]"), std::string::npos) << f;
    EXPECT_NE(f.find("[CONT_K]\napp = Bank\n"), std::string::npos) << f;
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "Bank", &hApp_), SAR_OK);
    // "mine" does not verify as Bank's user PIN, so the refused create left Bank's PINs unchanged.
    EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR) "mine", &retry), SAR_PIN_INCORRECT);

    // What an earlier build left behind such a delete: the section gone,
    // the container still naming "Bank".
    size_t a = f.find("[APP_Bank]"), c = f.find("[CONT_K]");
    // Removes the text from the start of [APP_Bank] up to [CONT_K], which drops the application
    // section and keeps the container section.
    write_all(dir_ + "/dev1", f.substr(0, a) + f.substr(c));
    // Opening still succeeds without the section, so the refusal has to come later.
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "Bank", &hApp_), SAR_OK);
    for (ULONG type : {USER_TYPE, ADMIN_TYPE})
        EXPECT_EQ(SKF_VerifyPIN(hApp_, type, (LPSTR) "anything", &retry), SAR_APPLICATION_NOT_EXISTS);
    ASSERT_EQ(SKF_OpenContainer(hApp_, (LPSTR) "K", &hCont_), SAR_OK);
    unsigned char e[32] = {7};
    ECCSIGNATUREBLOB sig;
    // A container whose application section is missing cannot sign.
    EXPECT_NE(SKF_ECCSignData(hCont_, e, 32, &sig), SAR_OK);
    // Nor can a new application of that name take the key over.
    EXPECT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "Bank", (LPSTR) "mine", 5, (LPSTR) "mine", 5, 0xFF, &h),
              SAR_APPLICATION_EXISTS);
    EXPECT_EQ(devfile().find("[APP_Bank]"), std::string::npos);
}

}  // namespace

namespace {

// ---- 4. deleting takes the rights of writing -----------------------------------

TEST_F(TwoApps, DeletesNeedTheOwnersRights) {
    // The hostile application, with both of its own PINs verified.
    login_mine();
    const std::string before = devfile();
    // Compares the whole device file and the content file with their state before the attempts.
    auto intact = [&](const char* when) {
        EXPECT_EQ(devfile(), before) << when;
        EXPECT_EQ(read_all(dir_ + "/Files/dev1_APP1_secret"), "victim") << when;
    };
    // MINE has both of its own PINs verified, and each delete of APP1's objects must still fail.
    EXPECT_NE(SKF_DeleteFile(mine_, (LPSTR) "secret"), SAR_OK);
    EXPECT_NE(SKF_DeleteContainer(mine_, (LPSTR) "C1"), SAR_OK);
    EXPECT_NE(SKF_DeleteApplication(hDev_, (LPSTR) "APP1"), SAR_OK);
    intact("by another application");
    // The victim's application opened without its PINs.
    struct {
        const char* what;
        std::function<ULONG()> call;
    } deletes[] = {
        {"file", [&] { return SKF_DeleteFile(hApp_, (LPSTR) "secret"); }},
        {"container", [&] { return SKF_DeleteContainer(hApp_, (LPSTR) "C1"); }},
        {"application", [&] { return SKF_DeleteApplication(hDev_, (LPSTR) "APP1"); }},
    };
    // APP1 is opened afresh before each call. Each delete must fail with SAR_USER_NOT_LOGGED_IN
    // specifically, not with some other error.
    for (auto& del : deletes) {
        ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "APP1", &hApp_), SAR_OK);
        EXPECT_EQ(del.call(), SAR_USER_NOT_LOGGED_IN) << del.what;
    }
    // The user PIN is not the administrator's.
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "APP1", &hApp_), SAR_OK);
    login_user();
    // Deleting the application needs the administrator PIN; the user PIN alone is refused.
    EXPECT_EQ(SKF_DeleteApplication(hDev_, (LPSTR) "APP1"), SAR_USER_NOT_LOGGED_IN);
    intact("without the owner's PIN");

    // With the owner's PINs each delete goes through.
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "APP1", &hApp_), SAR_OK);
    login_user();
    // With the user PIN the file delete succeeds and its content file is removed.
    ASSERT_EQ(SKF_DeleteFile(hApp_, (LPSTR) "secret"), SAR_OK);
    EXPECT_NE(access((dir_ + "/Files/dev1_APP1_secret").c_str(), F_OK), 0);
    ASSERT_EQ(SKF_DeleteContainer(hApp_, (LPSTR) "C1"), SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(hApp_, ADMIN_TYPE, (LPSTR)kAdminPin, &retry), SAR_OK);
    // With the administrator PIN verified the application is deleted, and no "APP1" text remains
    // while MINE stays.
    ASSERT_EQ(SKF_DeleteApplication(hDev_, (LPSTR) "APP1"), SAR_OK);
    std::string f = devfile();
    EXPECT_EQ(f.find("APP1"), std::string::npos) << f;
    EXPECT_NE(f.find("[APP_MINE]"), std::string::npos) << f;
}

}  // namespace

namespace {

// ---- 5. the retry counter fails closed -----------------------------------------

TEST_F(KeyDir, PinIsNotComparedWhenItsCountCannotBeStored) {
    provision();  // user PIN: 5 tries
    const std::string before = devfile();
    // The child sends its results through a pipe, because failures recorded in the child never
    // reach the parent's results.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A private mount namespace in which the key directory is read-only.
        close(fds[0]);
        // Unshares the mount namespace and makes all mounts private, so the change stays in the
        // child. It then bind-mounts the key directory onto itself and remounts it read-only. Exit
        // code 77 means this was not permitted.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            _exit(77);
        // Layout: pairs of result and retry count for ten wrong guesses at 0 to 19, the right user
        // PIN at 20 and 21, the administrator PIN at 22, and key generation at 23.
        ULONG out[24];
        for (int i = 0; i < 10; i++) {
            // 1000 marks a count that the call never wrote.
            ULONG retry = 1000;
            // Ten wrong guesses are more than the 5 tries. Counting them in memory only would have
            // shown up as a falling retry count or a lock.
            out[2 * i] = SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR) "guess", &retry);
            out[2 * i + 1] = retry;
        }
        ULONG retry = 1000;
        out[20] = SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR)kUserPin, &retry);
        out[21] = retry;
        out[22] = SKF_VerifyPIN(hApp_, ADMIN_TYPE, (LPSTR)kAdminPin, &retry);
        ECCPUBLICKEYBLOB pub;
        // Key generation must report not logged in, showing that neither of the correct PINs above
        // logged anyone in.
        out[23] = SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &pub);  // not logged in
        _exit(write(fds[1], out, sizeof out) == sizeof out ? 0 : 1);
    }
    close(fds[1]);
    ULONG out[24] = {0};
    // A child that exited with 77 or failed writes too few bytes. Status 77 is checked first, so
    // that case is skipped rather than failing the size check.
    ssize_t got = read(fds[0], out, sizeof out);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private read-only mount here";
    ASSERT_EQ(got, (ssize_t)sizeof out);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(out[2 * i], SAR_FILEERR) << "wrong PIN " << i;
        EXPECT_EQ(out[2 * i + 1], 1000u) << "a count that was never stored was reported";
    }
    EXPECT_EQ(out[20], SAR_FILEERR) << "the right PIN was compared without its attempt being counted";
    EXPECT_EQ(out[22], SAR_FILEERR);
    EXPECT_EQ(out[23], SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(devfile(), before);
    // Writable again: the count goes on from where the disk has it.
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR) "guess", &retry), SAR_PIN_INCORRECT);
    // 5 tries minus this one wrong guess leaves 4, so none of the ten read-only guesses was
    // counted.
    EXPECT_EQ(retry, 4u);
    EXPECT_NE(devfile().find("userPinErrorCnt = 1\n"), std::string::npos);
    EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR)kUserPin, &retry), SAR_OK);
    // A correct PIN sets the stored error count back to 0.
    EXPECT_NE(devfile().find("userPinErrorCnt = 0\n"), std::string::npos);
}

}  // namespace

namespace {

// ---- 6. the wrapped session key is read within its stated length ----------------

// A container with a signing key and an enveloped encryption key pair made
// with OpenSSL; `encX`, `encY` receive the encryption public key.
void import_envelope(HCONTAINER hCont, const ECCPUBLICKEYBLOB& signPub, unsigned char encX[32],
                     unsigned char encY[32]) {
    // Builds an enveloped key pair for the container. A fresh SM2 encryption key is generated, and
    // its private key is SM4-ECB encrypted under sym. sym itself is SM2-encrypted to the
    // container's signing public key, and the whole envelope is imported.
    unsigned char encD[32], sym[16];
    ossl::sm2_generate(encD, encX, encY);
    // sym is fixed: bytes 5, 0x16, 0x27 and so on, rising by 0x11.
    for (int i = 0; i < 16; i++) sym[i] = (unsigned char)(0x11 * i + 5);
    ossl::Bytes encPriv = ossl::sm4_ecb(sym, ossl::Bytes(encD, encD + 32), true);
    // The coordinate fields are 64 bytes with the 32-byte value right-aligned, hence the +32
    // offsets.
    ossl::Sm2Cipher sw = ossl::sm2_encrypt(signPub.XCoordinate + 32, signPub.YCoordinate + 32,
                                           ossl::Bytes(sym, sym + 16));
    // The 64 spare bytes past the struct keep c2, copied into Cipher, inside buf.
    std::vector<unsigned char> buf(sizeof(ENVELOPEDKEYBLOB) + 64, 0);
    ENVELOPEDKEYBLOB* env = (ENVELOPEDKEYBLOB*)buf.data();
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = 256;
    memcpy(env->cbEncryptedPriKey + 32, encPriv.data(), 32);
    env->PubKey.BitLen = 256;
    memcpy(env->PubKey.XCoordinate + 32, encX, 32);
    memcpy(env->PubKey.YCoordinate + 32, encY, 32);
    memcpy(env->ECCCipherBlob.XCoordinate + 32, sw.x, 32);
    memcpy(env->ECCCipherBlob.YCoordinate + 32, sw.y, 32);
    memcpy(env->ECCCipherBlob.HASH, sw.hash, 32);
    env->ECCCipherBlob.CipherLen = (ULONG)sw.c2.size();
    memcpy(env->ECCCipherBlob.Cipher, sw.c2.data(), sw.c2.size());
    // A failed ASSERT here only returns from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(SKF_ImportECCKeyPair(hCont, env), SAR_OK);
}

// The first g.size() bytes of the ECCCIPHERBLOB of `key` wrapped to (x, y),
// ending at the guard page.
void wrap_at_guard(GuardedBuffer& g, const unsigned char x[32], const unsigned char y[32],
                   const ossl::Bytes& key) {
    ossl::Sm2Cipher w = ossl::sm2_encrypt(x, y, key);
    // 164 is the fixed part: X 64 + Y 64 + HASH 32 + CipherLen 4. The cipher text follows, 16
    // bytes for a 16-byte key, giving 180.
    std::vector<unsigned char> blob(164 + w.c2.size(), 0);
    ECCCIPHERBLOB* b = (ECCCIPHERBLOB*)blob.data();
    memcpy(b->XCoordinate + 32, w.x, 32);
    memcpy(b->YCoordinate + 32, w.y, 32);
    memcpy(b->HASH, w.hash, 32);
    b->CipherLen = (ULONG)w.c2.size();
    memcpy(b->Cipher, w.c2.data(), w.c2.size());
    // Only g.size() bytes are copied. A shorter buffer gets a cut-off blob whose CipherLen still
    // claims the full cipher length.
    memcpy(g.data(), blob.data(), g.size());
}

TEST_F(KeyDir, WrappedKeyIsReadWithinItsLength) {
    provision();
    login_user();
    ECCPUBLICKEYBLOB signPub;
    ASSERT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &signPub), SAR_OK);
    unsigned char encX[32], encY[32];
    ASSERT_NO_FATAL_FAILURE(import_envelope(hCont_, signPub, encX, encY));
    const ossl::Bytes session = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    // The whole blob, exactly as long as stated: imported.
    GuardedBuffer whole(164 + 16);
    wrap_at_guard(whole, encX, encY, session);
    HANDLE hKey = nullptr;
    // 180 is the whole blob: 164 fixed bytes plus 16 bytes of cipher text.
    ASSERT_EQ(SKF_ImportSessionKey(hCont_, SGD_SM4_ECB, whole.data(), 180, &hKey), SAR_OK);
    ossl::Bytes in(16, 0xA5), out(16);
    ULONG outLen = 16;
    ASSERT_EQ(SKF_Encrypt(hKey, in.data(), 16, out.data(), &outLen), SAR_OK);
    // Matching OpenSSL's SM4-ECB under the session key shows the unwrapped key is the one wrapped.
    EXPECT_EQ(out, ossl::sm4_ecb(session.data(), in, true));
    SKF_CloseHandle(hKey);

    // Blobs shorter than their own fields say: each read beyond the stated
    // length would hit the guard page.
    struct {
        size_t len;
        const char* what;
    } cases[] = {{100, "shorter than the fixed part"},
                 {164, "no cipher text at all"},
                 {164 + 8, "half of the cipher text"},
                 {164 + 15, "one byte of cipher text missing"}};
    for (auto& c : cases) {
        GuardedBuffer g(c.len);
        // Below 164 even CipherLen would lie in the guard page, so the bytes are just zeroed.
        if (c.len >= 164) {
            wrap_at_guard(g, encX, encY, session);
        } else {
            memset(g.data(), 0, c.len);
        }
        // The import runs in a child, where a read into the guard page kills it by signal. The
        // child exits 0 only for SAR_INDATALENERR with no handle returned.
        EXPECT_EXIT(
            {
                HANDLE k = nullptr;
                ULONG rv = SKF_ImportSessionKey(hCont_, SGD_SM4_ECB, g.data(), (ULONG)c.len, &k);
                _exit(rv == SAR_INDATALENERR && k == nullptr ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.what;
    }
}

}  // namespace

namespace {

// ---- 7. declared output sizes ----------------------------------------------------

TEST_F(KeyDir, OutputsHonourTheCallersCapacity) {
    provision();
    login_user();
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &pub), SAR_OK);
    unsigned char encX[32], encY[32];
    ASSERT_NO_FATAL_FAILURE(import_envelope(hCont_, pub, encX, encY));
    unsigned char key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    HANDLE hKey = nullptr, hHash = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(hDev_, key, SGD_SM4_ECB, &hKey), SAR_OK);
    // The hash is set up with the public key and a 16-byte ID.
    ASSERT_EQ(SKF_DigestInit(hDev_, SGD_SM3, &pub, (unsigned char*)"1234567812345678", 16, &hHash), SAR_OK);
    ossl::Bytes data(48, 0x3C);
    // 48 bytes are three SM4 blocks; OpenSSL's result is what SKF_Encrypt must produce.
    ossl::Bytes cipher = ossl::sm4_ecb(key, data, true);

    struct Case {
        const char* what;
        ULONG need;
        std::function<ULONG(BYTE*, ULONG*)> call;
        ossl::Bytes want;  // empty: only the size is checked
    } cases[] = {
        {"SKF_Encrypt", 48, [&](BYTE* o, ULONG* n) { return SKF_Encrypt(hKey, data.data(), 48, o, n); }, cipher},
        {"SKF_Decrypt", 48, [&](BYTE* o, ULONG* n) { return SKF_Decrypt(hKey, cipher.data(), 48, o, n); }, data},
        {"SKF_Digest", 32, [&](BYTE* o, ULONG* n) { return SKF_Digest(hHash, data.data(), 48, o, n); }, {}},
        {"SKF_ExportPublicKey(sign)", 132,
         [&](BYTE* o, ULONG* n) { return SKF_ExportPublicKey(hCont_, TRUE, o, n); },
         ossl::Bytes((unsigned char*)&pub, (unsigned char*)&pub + sizeof pub)},
        {"SKF_ExportPublicKey(encryption)", 132,
         [&](BYTE* o, ULONG* n) { return SKF_ExportPublicKey(hCont_, FALSE, o, n); }, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A null buffer asks for the size.
        ULONG n = 7;
        EXPECT_EQ(c.call(nullptr, &n), SAR_OK);
        EXPECT_EQ(n, c.need);
        // Too small by one byte, ending at a guard page: the size and
        // SAR_BUFFER_TOO_SMALL, nothing written.
        for (ULONG cap : {0u, c.need - 1}) {
            GuardedBuffer g(cap);
            // 0xEE marks every byte, so any write before the error is seen.
            memset(g.data(), 0xEE, cap);
            EXPECT_EXIT(
                {
                    ULONG len = cap;
                    ULONG rv = c.call(cap ? g.data() : (BYTE*)"", &len);
                    bool untouched = true;
                    for (ULONG i = 0; i < cap; i++) untouched = untouched && g.data()[i] == 0xEE;
                    _exit(rv == SAR_BUFFER_TOO_SMALL && len == c.need && untouched ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "")
                << "capacity " << cap;
        }
        // Exactly the size, ending at a guard page.
        GuardedBuffer g(c.need);
        n = c.need;
        // A buffer of exactly the needed size ends at the guard, so writing one byte more would
        // crash the test.
        ASSERT_EQ(c.call(g.data(), &n), SAR_OK);
        EXPECT_EQ(n, c.need);
        if (!c.want.empty()) {
            EXPECT_EQ(ossl::Bytes(g.data(), g.data() + n), c.want);
        }
    }
    SKF_CloseHandle(hHash);
    SKF_CloseHandle(hKey);
}

}  // namespace

namespace {

// ---- 8. the mode asked for, or none ---------------------------------------------

ossl::Bytes openssl_sm4_cbc(const unsigned char key[16], const unsigned char iv[16], const ossl::Bytes& in,
                            bool enc, bool pad) {
    // Reference SM4-CBC from OpenSSL's EVP interface, with pad switching PKCS#7 padding on or off.
    // out has room for up to two extra blocks, and it is cut to the length that Update and Final
    // produced.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_sm4_cbc(), nullptr, key, iv, enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
    ossl::Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(c, out.data(), &n, in.data(), (int)in.size());
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(n + m);
    return out;
}

TEST_F(KeyDir, CbcKeysEncryptInCbcWithTheirIvAndPadding) {
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "dev1", &hDev_), SAR_OK);
    unsigned char key[16], iv[16];
    // key is 0x10 to 0x1F; iv falls by 3 from 0xF0.
    for (int i = 0; i < 16; i++) {
        key[i] = (unsigned char)(0x10 + i);
        iv[i] = (unsigned char)(0xF0 - 3 * i);
    }
    HANDLE hKey = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(hDev_, key, SGD_SM4_CBC, &hKey), SAR_OK);
    BLOCKCIPHERPARAM bp;
    memset(&bp, 0, sizeof bp);
    memcpy(bp.IV, iv, 16);
    bp.IVLen = 16;
    for (ULONG padding : {SKF_NO_PADDING, SKF_PKCS5_PADDING}) {
        // 16 and 48 are whole blocks, 20 is not, and 0 is empty. Without padding only whole blocks
        // are tried. With PKCS5 padding, 0 becomes one 16-byte block, and 16 and 20 both become
        // 32.
        for (size_t n : {16u, 48u, 20u, 0u}) {
            if (padding == SKF_NO_PADDING && n % 16 != 0) continue;
            SCOPED_TRACE("padding " + std::to_string(padding) + ", " + std::to_string(n) + " bytes");
            ossl::Bytes in(n);
            for (size_t i = 0; i < n; i++) in[i] = (unsigned char)(i * 11);
            ossl::Bytes want = openssl_sm4_cbc(key, iv, in, true, padding == SKF_PKCS5_PADDING);
            bp.PaddingType = padding;
            // Every operation gets its own Init, which supplies the IV and the padding type.
            ASSERT_EQ(SKF_EncryptInit(hKey, bp), SAR_OK);
            // n + 16 leaves room for the one block that padding can add.
            ossl::Bytes out(n + 16);
            ULONG len = (ULONG)out.size();
            ASSERT_EQ(SKF_Encrypt(hKey, in.data(), (ULONG)n, out.data(), &len), SAR_OK);
            out.resize(len);
            EXPECT_EQ(out, want);
            ASSERT_EQ(SKF_DecryptInit(hKey, bp), SAR_OK);
            ossl::Bytes back(out.size());
            len = (ULONG)back.size();
            ASSERT_EQ(SKF_Decrypt(hKey, out.data(), (ULONG)out.size(), back.data(), &len), SAR_OK);
            back.resize(len);
            EXPECT_EQ(back, in);
        }
    }
    // The IV comes from the Init: without one there is nothing to chain from.
    ossl::Bytes block(16, 1), out(32);
    ULONG len = (ULONG)out.size();
    // The Decrypt above ended the operation, so an Encrypt with no new EncryptInit is refused.
    EXPECT_EQ(SKF_Encrypt(hKey, block.data(), 16, out.data(), &len), SAR_NOTINITIALIZEERR);
    bp.IVLen = 8;
    // An 8-byte IV is refused, since an SM4 block is 16 bytes.
    EXPECT_EQ(SKF_EncryptInit(hKey, bp), SAR_INVALIDPARAMERR);
    // Padding that does not check out is refused.
    bp.IVLen = 16;
    bp.PaddingType = SKF_PKCS5_PADDING;
    ASSERT_EQ(SKF_DecryptInit(hKey, bp), SAR_OK);
    // A zero block encrypted without padding decrypts to a last byte of 0, and no valid PKCS#5 pad
    // ends in 0.
    ossl::Bytes junk = openssl_sm4_cbc(key, iv, ossl::Bytes(16, 0x00), true, false);
    len = (ULONG)out.size();
    EXPECT_EQ(SKF_Decrypt(hKey, junk.data(), 16, out.data(), &len), SAR_DECRYPTPADERR);
    SKF_CloseHandle(hKey);
    // Modes this key cannot run are refused, not replaced.
    for (ULONG alg : {SGD_SM1_ECB, SGD_SM1_CBC, SGD_SM4_MAC, 0u}) {
        HANDLE k = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(hDev_, key, alg, &k), SAR_NOTSUPPORTYETERR) << alg;
    }
}

}  // namespace

namespace {

// ---- 9. a damaged private key does not sign ---------------------------------------

TEST_F(KeyDir, DamagedPrivateKeyGivesAnErrorNotABadSignature) {
    provision();
    login_user();
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &pub), SAR_OK);
    const std::string good = devfile();
    const size_t at = good.find("PRIKEY = ") + strlen("PRIKEY = ");
    ASSERT_NE(at, std::string::npos);
    // Position 100 lies in the encrypted key field (after BitLen and the
    // first 32 encrypted bytes).
    auto with_char = [&](size_t pos, char ch) {
        // Returns a copy of the good device file with one character of the PRIKEY value replaced.
        std::string f = good;
        f[at + pos] = ch;
        return f;
    };
    auto flipped_digit = [&](size_t pos) {
        char c = good[at + pos];
        // '0' becomes '1' and any other character becomes '0', so the digit always changes.
        return with_char(pos, c == '0' ? '1' : '0');
    };
    const BYTE otherKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct {
        const char* what;
        std::string file;
        bool otherStorageKey;
    } cases[] = {
        {"a character that is not a hex digit", with_char(100, 'G'), false},
        {"a blank inside the value", with_char(40, ' '), false},
        {"one changed hex digit", flipped_digit(100), false},
        {"read under another storage key", good, true},
    };
    unsigned char e[32] = {0x5E, 0x1F};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The still-open hCont_ is used against the rewritten device file.
        write_all(dir_ + "/dev1", c.file);
        if (c.otherStorageKey) {
            ASSERT_EQ(SKF_SetStorageKey(otherKey, 16), SAR_OK);
        }
        ECCSIGNATUREBLOB sig;
        memset(&sig, 0, sizeof sig);
        ULONG rv = SKF_ECCSignData(hCont_, e, 32, &sig);
        // The storage key is reset right after signing, so another key never carries over into
        // later cases or the final check.
        SKF_SetStorageKey(nullptr, 0);
        EXPECT_NE(rv, SAR_OK);
        // Should a damaged key still sign, that signature must at least verify; the EXPECT_NE
        // above already fails the case.
        if (rv == SAR_OK) {
            EXPECT_EQ(SKF_ECCVerify(hDev_, &pub, e, 32, &sig), SAR_OK) << "a signature that does not verify";
        }
    }
    // Undamaged, it signs what verifies.
    write_all(dir_ + "/dev1", good);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(SKF_ECCSignData(hCont_, e, 32, &sig), SAR_OK);
    EXPECT_EQ(SKF_ECCVerify(hDev_, &pub, e, 32, &sig), SAR_OK);
}

}  // namespace

namespace {

// ---- 10. what is created can be found again -----------------------------------------

TEST_F(KeyDir, NamesTooLongToBeListedAreNotCreated) {
    provision();
    login_user();
    // The lengths sit at the limits: application names of 27 are accepted and 28 refused,
    // container and file names of 26 are accepted and 27 refused.
    const std::string app27(27, 'a'), app28(28, 'b'), obj26(26, 'c'), obj27(27, 'd');
    HAPPLICATION h = nullptr;
    EXPECT_EQ(SKF_CreateApplication(hDev_, (LPSTR)app28.c_str(), (LPSTR) "a", 3, (LPSTR) "u", 3, 0xFF, &h),
              SAR_NAMELENERR);
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "APP1", &hApp_), SAR_OK);
    login_user();
    HCONTAINER c = nullptr;
    EXPECT_EQ(SKF_CreateContainer(hApp_, (LPSTR)obj27.c_str(), &c), SAR_NAMELENERR);
    EXPECT_EQ(SKF_CreateFile(hApp_, (LPSTR)obj27.c_str(), 8, 0xFF, 0xFF), SAR_NAMELENERR);
    // The refused file leaves no content file behind.
    EXPECT_NE(access((dir_ + "/Files/dev1_APP1_" + obj27).c_str(), F_OK), 0);
    ASSERT_EQ(SKF_CreateContainer(hApp_, (LPSTR)obj26.c_str(), &c), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(hApp_, (LPSTR)obj26.c_str(), 8, 0xFF, 0xFF), SAR_OK);
    ASSERT_EQ(SKF_CreateApplication(hDev_, (LPSTR)app27.c_str(), (LPSTR) "a", 3, (LPSTR) "u", 3, 0xFF, &h),
              SAR_OK);
    // No section of the refused names appears in the device file.
    EXPECT_EQ(devfile().find(app28), std::string::npos);
    EXPECT_EQ(devfile().find(obj27), std::string::npos);

    // Everything that was created is listed and opens again.
    auto listed = [&](auto enumf, auto handle) {
        // The first call with a null buffer asks for the size. The second fills a buffer one byte
        // larger, and split_multi turns the packed list into names.
        ULONG size = 0;
        EXPECT_EQ(enumf(handle, nullptr, &size), SAR_OK);
        std::vector<char> buf(size + 1);
        EXPECT_EQ(enumf(handle, buf.data(), &size), SAR_OK);
        return split_multi(buf.data(), size);
    };
    // Each name that was accepted is listed, after the ones that were already there.
    EXPECT_EQ(listed(SKF_EnumApplication, hDev_), (std::vector<std::string>{"APP1", app27}));
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "APP1", &hApp_), SAR_OK);
    EXPECT_EQ(listed(SKF_EnumContainer, hApp_), (std::vector<std::string>{"C1", obj26}));
    EXPECT_EQ(listed(SKF_EnumFiles, hApp_), (std::vector<std::string>{obj26}));
    ASSERT_EQ(SKF_OpenContainer(hApp_, (LPSTR)obj26.c_str(), &c), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR)app27.c_str(), &h), SAR_OK);
}

}  // namespace

namespace {

// ---- 11. handles of the wrong type, stale and forged handles -------------------------

TEST_F(KeyDir, WrongStaleAndForgedHandlesAreRefused) {
    provision();
    login_user();
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenECCKeyPair(hCont_, SGD_SM2_1, &pub), SAR_OK);
    unsigned char key[16] = {1};
    HANDLE hKey = nullptr, hHash = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(hDev_, key, SGD_SM4_ECB, &hKey), SAR_OK);
    ASSERT_EQ(SKF_DigestInit(hDev_, SGD_SM3, &pub, (unsigned char*)"id", 2, &hHash), SAR_OK);
    // A small object that is no handle at all, ending at a guard page.
    GuardedBuffer forged(16);
    memset(forged.data(), 0, 16);

    DEVINFO info;
    ULONG retry = 0, n = 0;
    BYTE buf[64];
    unsigned char e[32] = {1};
    ECCSIGNATUREBLOB sig;
    // Each entry pairs a function with the handle kinds it must refuse.
    struct Use {
        const char* what;
        std::function<ULONG(void*)> call;
        std::vector<void*> wrong;
    } uses[] = {
        {"SKF_GetDevInfo", [&](void* h) { return SKF_GetDevInfo(h, &info); }, {hApp_, hCont_, hKey, hHash}},
        {"SKF_GenRandom", [&](void* h) { return SKF_GenRandom(h, buf, 8); }, {hApp_, hCont_, hKey, hHash}},
        {"SKF_VerifyPIN", [&](void* h) { return SKF_VerifyPIN(h, USER_TYPE, (LPSTR)kUserPin, &retry); },
         {hDev_, hCont_, hKey, hHash}},
        {"SKF_ReadFile", [&](void* h) { return SKF_ReadFile(h, (LPSTR) "f", 0, 1, buf, &n); },
         {hDev_, hCont_, hKey, hHash}},
        {"SKF_ECCSignData", [&](void* h) { return SKF_ECCSignData(h, e, 32, &sig); },
         {hDev_, hApp_, hKey, hHash}},
        {"SKF_Encrypt", [&](void* h) { n = sizeof buf; return SKF_Encrypt(h, buf, 16, buf, &n); },
         {hDev_, hApp_, hCont_, hHash}},
        {"SKF_Digest", [&](void* h) { n = sizeof buf; return SKF_Digest(h, buf, 16, buf, &n); },
         {hDev_, hApp_, hCont_, hKey}},
        {"SKF_CloseHandle", [&](void* h) { return SKF_CloseHandle(h); }, {hDev_, hApp_, hCont_}},
        {"SKF_DisConnectDev", [&](void* h) { return SKF_DisConnectDev(h); }, {hApp_, hCont_, hKey, hHash}},
    };
    for (auto& u : uses) {
        // Every handle of the wrong kind gives SAR_INVALIDHANDLEERR.
        for (void* h : u.wrong) EXPECT_EQ(u.call(h), SAR_INVALIDHANDLEERR) << u.what;
        // The forged handle is tried in a child, so a crash counts as a failed case instead of
        // ending the test binary.
        EXPECT_EXIT(_exit(u.call(forged.data()) == SAR_INVALIDHANDLEERR ? 0 : 1), ::testing::ExitedWithCode(0),
                    "")
            << u.what << " with a forged handle";
    }
    // Everything still works through the right handles.
    ASSERT_EQ(SKF_ECCSignData(hCont_, e, 32, &sig), SAR_OK);
    ASSERT_EQ(SKF_CloseHandle(hKey), SAR_OK);
    ASSERT_EQ(SKF_CloseHandle(hHash), SAR_OK);

    // Handles that were closed are stale, whatever memory they had.
    EXPECT_EXIT(
        {
            int bad = 0;
            bad += SKF_CloseHandle(hKey) != SAR_INVALIDHANDLEERR;
            n = sizeof buf;
            bad += SKF_Digest(hHash, buf, 16, buf, &n) != SAR_INVALIDHANDLEERR;
            bad += SKF_DisConnectDev(hDev_) != SAR_OK;
            bad += SKF_GetDevInfo(hDev_, &info) != SAR_INVALIDHANDLEERR;
            bad += SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR)kUserPin, &retry) != SAR_INVALIDHANDLEERR;
            bad += SKF_ECCSignData(hCont_, e, 32, &sig) != SAR_INVALIDHANDLEERR;
            bad += SKF_DisConnectDev(hDev_) != SAR_INVALIDHANDLEERR;
            _exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// ---- 12. the PIN comparison keeps its meaning ----------------------------------------

TEST_F(KeyDir, PinComparisonMatchesTheStoredTextOnly) {
    // A stored block from another writer: "4711", a NUL, then stray bytes.
    ossl::Bytes block = {'4', '7', '1', '1', 0, 'x', 'y', 'z', 1, 2, 3, 4, 5, 6, 7, 8};
    // The block is encrypted under the storage key and written as 32 hex characters in place of a
    // protected PIN.
    std::string stray = hex(ossl::sm4_ecb(kStorageKey, block, true).data(), 16);
    // Retry counts of 50 leave enough tries for the five wrong user PINs below.
    write_all(dir_ + "/dev1", std::string(kDevInfo) + "[APP_W]\nadminPin = " + protected_pin("admin") +
                                  "\nadminPinRetryCnt = 50\nuserPin = " + stray +
                                  "\nuserPinRetryCnt = 50\nright = 255\n");
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "dev1", &hDev_), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(hDev_, (LPSTR) "W", &hApp_), SAR_OK);
    struct {
        const char* pin;
        ULONG want;
    } cases[] = {
        {"4711", SAR_OK},           {"471", SAR_PIN_INCORRECT},  {"47111", SAR_PIN_INCORRECT},
        {"4711xyz", SAR_PIN_INCORRECT}, {"", SAR_PIN_INCORRECT}, {"4712", SAR_PIN_INCORRECT},
    };
    for (auto& c : cases) {
        ULONG retry = 0;
        EXPECT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR)c.pin, &retry), c.want) << "\"" << c.pin << "\"";
    }
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(hApp_, ADMIN_TYPE, (LPSTR) "admin", &retry), SAR_OK);
    // "admin0123456789x" is 16 characters and fills a whole block with no NUL, yet must not match
    // "admin".
    EXPECT_EQ(SKF_VerifyPIN(hApp_, ADMIN_TYPE, (LPSTR) "admin0123456789x", &retry), SAR_PIN_INCORRECT);
}

}  // namespace
