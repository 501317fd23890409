// A walk through the soft key in a temporary key directory. Every line is
// the real result of the call it names.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "skf.h"
#include "skf_halcyon.h"

namespace {

// step adds to this, and so do the content checks after the SM4 encrypt and decrypt steps and the
// cleanup; main exits with 1 when it is nonzero.
int g_failures = 0;

// Only the five codes the tour expects get names; any other prints as "other", and step still
// shows its hex value.
const char* code_name(ULONG rv) {
    switch (rv) {
        case SAR_OK: return "SAR_OK";
        case SAR_FAIL: return "SAR_FAIL";
        case SAR_PIN_INCORRECT: return "SAR_PIN_INCORRECT";
        case SAR_USER_NOT_LOGGED_IN: return "SAR_USER_NOT_LOGGED_IN";
        case SAR_INDATALENERR: return "SAR_INDATALENERR";
        default: return "other";
    }
}

// Prints one step; counts it as a failure when the result is not the one
// the step is about.
bool step(const char* call, ULONG rv, ULONG expected, const std::string& proves) {
    // Only the return code is compared; checks on output bytes are the caller's and are counted
    // separately.
    bool ok = rv == expected;
    printf("  %-44s -> 0x%08X %-24s %s%s\n", call, (unsigned)rv, code_name(rv),
           ok ? "" : "UNEXPECTED: ", proves.c_str());
    if (!ok) g_failures++;
    return ok;
}

// Each byte becomes two lowercase hex digits, so n bytes give 2n characters; b holds two digits
// and the terminator.
std::string hex(const unsigned char* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/softkey_tour.XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl, so tmpl then names the created directory; the tour
    // gives up with status 1 if it cannot create one.
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl;
    SKF_SetLogLevel(6);
    printf("key directory: %s\n", dir.c_str());
    step("SKF_SetUKeyPath(<temporary directory>)", SKF_SetUKeyPath(dir.c_str()), SAR_OK,
         "the key directory is a setting");

    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
    HCONTAINER hCont = nullptr;
    step("SKF_ConnectDev(\"tour-key\")", SKF_ConnectDev((LPSTR) "tour-key", &hDev), SAR_OK,
         "connecting creates the device file");
    DEVINFO info;
    memset(&info, 0, sizeof info);
    if (step("SKF_GetDevInfo", SKF_GetDevInfo(hDev, &info), SAR_OK, "")) {
        printf("      label %s, manufacturer %s, serial number %s\n", info.Label, info.Manufacturer,
               info.SerialNumber);
    }
    ULONG size = 0, rv = 0;
    // A first call with a null buffer asks only for the size of the name list; the second call
    // fills a buffer of that size.
    SKF_EnumDev(TRUE, nullptr, &size);
    std::string list(size, '\0');
    rv = SKF_EnumDev(TRUE, &list[0], &size);
    // list.c_str() stops at the first NUL, so only the first device name appears in the message.
    step("SKF_EnumDev", rv, SAR_OK, "lists \"" + std::string(list.c_str()) + "\" from the key directory");

    step("SKF_CreateApplication(\"TOUR\", PINs, 5 tries)",
         SKF_CreateApplication(hDev, (LPSTR) "TOUR", (LPSTR) "tour-admin", 5, (LPSTR) "tour-user", 5,
                               SECURE_USER_ACCOUNT, &hApp),
         SAR_OK, "PINs are stored under the storage key");
    step("SKF_CreateContainer(\"signing\")", SKF_CreateContainer(hApp, (LPSTR) "signing", &hCont),
         SAR_OK, "a container section in the device file");

    ECCPUBLICKEYBLOB pub;
    // Runs before any VerifyPIN, so the expected refusal shows that key generation needs a
    // logged-in user.
    step("SKF_GenECCKeyPair before any PIN", SKF_GenECCKeyPair(hCont, SGD_SM2_1, &pub),
         SAR_USER_NOT_LOGGED_IN, "private keys need the user PIN");
    ULONG retry = 0;
    rv = SKF_VerifyPIN(hApp, USER_TYPE, (LPSTR) "not-the-pin", &retry);
    // The wrong attempt fills retry, and the message shows how many of the 5 tries set at creation
    // remain.
    step("SKF_VerifyPIN(user, wrong PIN)", rv, SAR_PIN_INCORRECT,
         "a wrong PIN is counted: " + std::to_string(retry) + " tries left");
    step("SKF_VerifyPIN(user, right PIN)", SKF_VerifyPIN(hApp, USER_TYPE, (LPSTR) "tour-user", &retry),
         SAR_OK, "the user is logged in for this handle");

    if (step("SKF_GenECCKeyPair(SGD_SM2_1)", SKF_GenECCKeyPair(hCont, SGD_SM2_1, &pub), SAR_OK,
             "a fresh SM2 key pair from the kernel's random source"))
        printf("      public key x = %s...\n", hex(pub.XCoordinate + 32, 8).c_str());

    HANDLE hHash = nullptr;
    unsigned char id[] = "1234567812345678";
    // Passes the ID's 16 characters without the string's terminating NUL.
    step("SKF_DigestInit(SM3, public key, ID)", SKF_DigestInit(hDev, SGD_SM3, &pub, id, 16, &hHash),
         SAR_OK, "");
    const char* message = "soft key tour message";
    unsigned char e[32];
    ULONG elen = sizeof e;
    if (step("SKF_Digest(message)", SKF_Digest(hHash, (BYTE*)message, (ULONG)strlen(message), e, &elen),
             SAR_OK, "e = SM3(Z || message)"))
        printf("      e = %s\n", hex(e, 32).c_str());
    ECCSIGNATUREBLOB sig;
    if (step("SKF_ECCSignData(e)", SKF_ECCSignData(hCont, e, 32, &sig), SAR_OK,
             "signed with the container's private key"))
        printf("      r = %s...\n", hex(sig.r + 32, 8).c_str());
    step("SKF_ECCVerify(e, signature)", SKF_ECCVerify(hDev, &pub, e, 32, &sig), SAR_OK,
         "the signature verifies with the exported key");
    // Flipping the low bit of the first digest byte means the unchanged signature must now be
    // refused.
    e[0] ^= 1;
    step("SKF_ECCVerify(changed e, signature)", SKF_ECCVerify(hDev, &pub, e, 32, &sig), SAR_FAIL,
         "a changed digest is rejected");
    SKF_CloseHandle(hHash);

    // SM4 with the published test key, so the cipher text can be checked.
    unsigned char key[16], plain[32], cipher[32], back[32];
    // The key and the first plain block get the same bytes: i = 0 gives 0x01, i = 1 gives 0x23,
    // and i = 7 gives 0xEF. The next loop runs 0xFE, 0xDC and so on down to 0x10.
    for (int i = 0; i < 8; i++) key[i] = plain[i] = (unsigned char)(0x01 + 0x22 * i);
    for (int i = 0; i < 8; i++) key[8 + i] = plain[8 + i] = (unsigned char)(0xFE - 0x22 * i);
    // Copies the first block to make 32 bytes, two whole blocks for the ECB key.
    memcpy(plain + 16, plain, 16);
    HANDLE hKey = nullptr;
    step("SKF_SetSymmKey(SM4 key)", SKF_SetSymmKey(hDev, key, SGD_SM4_ECB, &hKey), SAR_OK, "");
    ULONG clen = sizeof cipher, plen = sizeof back;
    rv = SKF_Encrypt(hKey, plain, 32, cipher, &clen);
    step("SKF_Encrypt(32 bytes)", rv, SAR_OK,
         hex(cipher, 16) == "681edf34d206965e86b3e94f536e4246"
             ? "first block equals the published SM4 example"
             : "first block DIFFERS from the published SM4 example");
    // step compared only the return code, so a cipher text that does not match is counted here.
    if (hex(cipher, 16) != "681edf34d206965e86b3e94f536e4246") g_failures++;
    rv = SKF_Decrypt(hKey, cipher, clen, back, &plen);
    step("SKF_Decrypt(32 bytes)", rv, SAR_OK,
         memcmp(back, plain, 32) == 0 ? "gives back the plain text" : "DOES NOT give back the plain text");
    // A decryption that does not match is counted here, for the same reason as the encryption
    // check.
    if (memcmp(back, plain, 32) != 0) g_failures++;
    // 17 bytes is one whole block plus one byte, and the call is expected to refuse it.
    step("SKF_Encrypt(17 bytes)", SKF_Encrypt(hKey, plain, 17, cipher, &clen), SAR_INDATALENERR,
         "only whole blocks are taken");
    SKF_CloseHandle(hKey);

    const char* text = "kept in the soft key's Files directory";
    step("SKF_CreateFile(\"notes\", user rights)",
         SKF_CreateFile(hApp, (LPSTR) "notes", 256, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK,
         "allowed: the create rights name the user, who is logged in");
    step("SKF_WriteFile(\"notes\", offset 0)",
         SKF_WriteFile(hApp, (LPSTR) "notes", 0, (BYTE*)text, (ULONG)strlen(text)), SAR_OK, "");
    char got[64] = {0};
    ULONG gotLen = 0;
    rv = SKF_ReadFile(hApp, (LPSTR) "notes", 0, (ULONG)strlen(text), (BYTE*)got, &gotLen);
    step("SKF_ReadFile(\"notes\")", rv, SAR_OK,
         std::string(got, gotLen) == text ? "reads back \"" + std::string(got, gotLen) + "\""
                                          : "reads back something else");
    step("SKF_ClearSecureState", SKF_ClearSecureState(hApp), SAR_OK, "logs the user out");
    // ClearSecureState has dropped the login, so a read under user rights must now be refused.
    rv = SKF_ReadFile(hApp, (LPSTR) "notes", 0, 4, (BYTE*)got, &gotLen);
    step("SKF_ReadFile(\"notes\") after logging out", rv, SAR_USER_NOT_LOGGED_IN,
         "the file's read rights are honoured");

    struct stat st;
    std::string devPath = dir + "/tour-key";
    // Masks st_mode to its permission bits and prints them in octal.
    if (stat(devPath.c_str(), &st) == 0) printf("  device file mode %o; its sections:", st.st_mode & 0777);
    std::ifstream f(devPath);
    std::string line;
    while (std::getline(f, line))
        if (!line.empty() && line[0] == '[') printf(" %s", line.c_str());
    printf("\n");

    SKF_DisConnectDev(hDev);
    SKF_SetUKeyPath("");
    // Single quotes keep the directory name as one argument to rm.
    std::string cmd = "rm -rf '" + dir + "'";
    // A failed cleanup also counts against the tour.
    if (system(cmd.c_str()) != 0) g_failures++;
    printf("soft key tour: %s\n", g_failures == 0 ? "every step gave the expected result"
                                                  : "some steps gave unexpected results");
    return g_failures == 0 ? 0 : 1;
}
