// Throughput of the soft key's main calls, each next to a peer measured in
// the same run: OpenSSL for the SM2 work, plain POSIX file work of the same
// durability for the storage work.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "skf.h"
#include "skf_halcyon.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns calls per second. The warm-up call is not timed; after it, calls run in batches of 8
// between clock reads, so the last batch can overrun `seconds` by up to seven calls. Any failed
// call returns -1 at once. Example: at 0.3 s per call and 1 s asked, the first batch takes 2.4 s
// and gives 8 / 2.4 = 3.3.
double ops_per_second(const std::function<bool()>& op, double seconds) {
    // One warm-up call, then as many as fit into the time.
    if (!op()) return -1;
    long n = 0;
    auto start = Clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        for (int i = 0; i < 8; i++) {
            if (!op()) return -1;
            n++;
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return n / elapsed;
}

// The ratio is mine / peer, so above 1 means the soft key was faster; when the peer failed (-1), 0
// is printed.
void report(const char* what, double mine, const char* peerName, double peer) {
    printf("%-30s %12.0f/s   %-40s %12.0f/s   ratio %.2f\n", what, mine, peerName, peer,
           peer > 0 ? mine / peer : 0.0);
}

[[noreturn]] void die(const char* what, ULONG rv) {
    fprintf(stderr, "bench_softkey: %s failed (0x%08X)\n", what, (unsigned)rv);
    exit(1);
}

// #call puts the text of the failing call into the message; do/while(0) lets the macro stand as
// one statement after an if.
#define CHECK(call)                           \
    do {                                      \
        ULONG rv_ = (call);                   \
        if (rv_ != SAR_OK) die(#call, rv_);   \
    } while (0)

EVP_PKEY* openssl_sm2_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"); }

}  // namespace

int main(int argc, char** argv) {
    // atof gives 0 for text that is not a number.
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    char tmpl[] = "/tmp/bench_softkey.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl;
    SKF_SetLogLevel(6);
    // The key directory is set before connecting; the device file then appears as dir/bench, which
    // the PIN peer reads.
    CHECK(SKF_SetUKeyPath(dir.c_str()));

    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
    HCONTAINER hCont = nullptr;
    CHECK(SKF_ConnectDev((LPSTR) "bench", &hDev));
    // Both 10s are the PIN retry counts.
    CHECK(SKF_CreateApplication(hDev, (LPSTR) "APP", (LPSTR) "admin-pin", 10, (LPSTR) "user-pin", 10,
                                SECURE_ANYONE_ACCOUNT, &hApp));
    CHECK(SKF_CreateContainer(hApp, (LPSTR) "C", &hCont));
    ULONG retry = 0;
    CHECK(SKF_VerifyPIN(hApp, USER_TYPE, (LPSTR) "user-pin", &retry));
    ECCPUBLICKEYBLOB pub;
    CHECK(SKF_GenECCKeyPair(hCont, SGD_SM2_1, &pub));
    // Sixteen characters plus the terminator; only the first 16 bytes are used as the SM2 ID, here
    // and in the OpenSSL peer.
    unsigned char id[] = "1234567812345678";
    HANDLE hHash = nullptr;
    // With the public key and the ID, SKF_Digest yields e = SM3(Z || M), the same value OpenSSL
    // signs when given the same ID.
    CHECK(SKF_DigestInit(hDev, SGD_SM3, &pub, id, 16, &hHash));
    unsigned char msg[32];
    // Exactly 32 bytes are copied, so msg carries no terminator.
    memcpy(msg, "a message of thirty-two bytes...", 32);

    printf("libskf_halcyon, key directory on %s, %.1f s per figure\n", dir.c_str(), seconds);

    // PIN verification: one load of the device file, no write when nothing
    // changes. Peer: reading the same file whole.
    std::string devPath = dir + "/bench";
    double pin = ops_per_second(
        [&] { return SKF_VerifyPIN(hApp, USER_TYPE, (LPSTR) "user-pin", &retry) == SAR_OK; }, seconds);
    double readFile = ops_per_second(
        [&] {
            // One read of up to 8192 bytes; any bytes returned count as success.
            char buf[8192];
            int fd = open(devPath.c_str(), O_RDONLY);
            if (fd < 0) return false;
            bool ok = read(fd, buf, sizeof buf) > 0;
            close(fd);
            return ok;
        },
        seconds);
    report("SKF_VerifyPIN", pin, "open+read of the device file", readFile);

    // Digest with Z and signature; peer: OpenSSL SM2 DigestSign with an ID.
    EVP_PKEY* key = openssl_sm2_key();
    double sign = ops_per_second(
        [&] {
            unsigned char e[32];
            ULONG elen = sizeof e;
            ECCSIGNATUREBLOB sig;
            return SKF_Digest(hHash, msg, sizeof msg, e, &elen) == SAR_OK &&
                   SKF_ECCSignData(hCont, e, 32, &sig) == SAR_OK;
        },
        seconds);
    // Captured by reference, so the last osslSign call leaves a DER signature here for the verify
    // peer.
    unsigned char der[128];
    size_t derLen = 0;
    auto osslSign = [&] {
        EVP_MD_CTX* m = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_CTX_set1_id(pc, id, 16);
        EVP_MD_CTX_set_pkey_ctx(m, pc);
        // Reset on every call because EVP_DigestSign reads it as the buffer capacity and writes
        // back the signature length.
        derLen = sizeof der;
        bool ok = EVP_DigestSignInit(m, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                  EVP_DigestSign(m, der, &derLen, msg, sizeof msg) == 1;
        EVP_MD_CTX_free(m);
        EVP_PKEY_CTX_free(pc);
        return ok;
    };
    double peerSign = ops_per_second(osslSign, seconds);
    report("SKF_Digest+SKF_ECCSignData", sign, "OpenSSL SM2 DigestSign (SM3, ID)", peerSign);

    // One fixed digest and signature; the timed loop checks the same pair over and over.
    unsigned char e[32];
    ULONG elen = sizeof e;
    ECCSIGNATUREBLOB sig;
    CHECK(SKF_Digest(hHash, msg, sizeof msg, e, &elen));
    CHECK(SKF_ECCSignData(hCont, e, 32, &sig));
    double verify = ops_per_second(
        [&] { return SKF_ECCVerify(hDev, &pub, e, 32, &sig) == SAR_OK; }, seconds);
    // Signs once more, so der and derLen hold a signature made outside the timing.
    osslSign();
    double peerVerify = ops_per_second(
        [&] {
            EVP_MD_CTX* m = EVP_MD_CTX_new();
            EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
            EVP_PKEY_CTX_set1_id(pc, id, 16);
            EVP_MD_CTX_set_pkey_ctx(m, pc);
            bool ok = EVP_DigestVerifyInit(m, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                      EVP_DigestVerify(m, der, derLen, msg, sizeof msg) == 1;
            EVP_MD_CTX_free(m);
            EVP_PKEY_CTX_free(pc);
            return ok;
        },
        seconds);
    report("SKF_ECCVerify", verify, "OpenSSL SM2 DigestVerify (SM3, ID)", peerVerify);

    // 1 KiB file written (replaced durably) and read back; peer: the same
    // with plain POSIX calls (temporary file, fsync, rename, read).
    unsigned char block[1024], back[1024];
    for (int i = 0; i < 1024; i++) block[i] = (unsigned char)i;
    // A 1024-byte file that any account may read and write.
    CHECK(SKF_CreateFile(hApp, (LPSTR) "f", 1024, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT));
    double files = ops_per_second(
        [&] {
            ULONG n = 0;
            return SKF_WriteFile(hApp, (LPSTR) "f", 0, block, sizeof block) == SAR_OK &&
                   SKF_ReadFile(hApp, (LPSTR) "f", 0, sizeof back, back, &n) == SAR_OK && n == 1024;
        },
        seconds);
    // The peer's files go in the Files directory under the key directory; if that directory is
    // missing, open fails and the peer reports -1.
    std::string raw = dir + "/Files/raw", rawTmp = dir + "/Files/raw.tmp";
    double peerFiles = ops_per_second(
        [&] {
            // Same durability steps: write to a temporary file, fsync it, rename it over the
            // target, then fsync the directory so the rename itself is stored.
            int fd = open(rawTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) return false;
            bool ok = write(fd, block, sizeof block) == (ssize_t)sizeof block && fsync(fd) == 0;
            close(fd);
            ok = ok && rename(rawTmp.c_str(), raw.c_str()) == 0;
            int d = open((dir + "/Files").c_str(), O_RDONLY | O_DIRECTORY);
            if (d >= 0) {
                fsync(d);
                close(d);
            }
            fd = open(raw.c_str(), O_RDONLY);
            ok = ok && fd >= 0 && read(fd, back, sizeof back) == (ssize_t)sizeof back;
            if (fd >= 0) close(fd);
            return ok;
        },
        seconds);
    report("SKF_WriteFile+SKF_ReadFile 1KiB", files, "POSIX tmp+fsync+rename, then read", peerFiles);

    EVP_PKEY_free(key);
    SKF_CloseHandle(hHash);
    SKF_DisConnectDev(hDev);
    SKF_SetUKeyPath("");
    // The directory is quoted in single quotes for the shell; any failure to remove it makes the
    // exit status 1.
    std::string cmd = "rm -rf '" + dir + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
