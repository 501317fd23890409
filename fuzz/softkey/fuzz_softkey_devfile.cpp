// Arbitrary device files loaded through the SKF calls of the soft key.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "skf.h"
#include "skf_halcyon.h"

namespace {
std::string g_dir;
DEVHANDLE g_dev = nullptr;

// Splits a multi-string into names, stopping at the first empty name or once i reaches size. For
// "a\0bc\0\0" with size 6: "a" is taken at 0, then i is 2, "bc" is taken, then i is 5, and list[5]
// is NUL, so the loop ends.
std::vector<std::string> names(const std::vector<char>& list, ULONG size) {
    std::vector<std::string> out;
    for (ULONG i = 0; i < size && list[i] != '\0';) {
        out.emplace_back(&list[i]);
        i += static_cast<ULONG>(out.back().size()) + 1;
    }
    return out;
}

// Overwrites the single device file "fz" each run, so the handle connected once in
// LLVMFuzzerInitialize reads this run's bytes.
void write_device(const uint8_t* data, size_t size) {
    std::string p = g_dir + "/fz";
    FILE* f = fopen(p.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(data, 1, size, f);
    fclose(f);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/fuzz_softkey.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    g_dir = tmpl;
    // Removes the temporary directory at exit; a failing rm is ignored.
    atexit([] {
        std::string cmd = "rm -rf '" + g_dir + "'";
        if (system(cmd.c_str()) != 0) return;
    });
    SKF_SetLogLevel(6);
    SKF_SetUKeyPath(g_dir.c_str());
    // Connecting once: the handle holds only the device name.
    if (SKF_ConnectDev((LPSTR) "fz", &g_dev) != SAR_OK) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs over 32768 bytes are skipped.
    if (size > 1 << 15) return 0;
    write_device(data, size);

    DEVINFO info;
    SKF_GetDevInfo(g_dev, &info);
    ULONG size1 = 0;
    // Size query first. A device whose application list is refused ends the run quietly, since
    // rejecting bad bytes is allowed.
    if (SKF_EnumApplication(g_dev, nullptr, &size1) != SAR_OK) return 0;
    std::vector<char> apps(size1 + 1);
    ULONG got = size1;
    // Once the size query succeeded, the filled call must succeed too; a failure here is a
    // finding.
    if (SKF_EnumApplication(g_dev, apps.data(), &got) != SAR_OK) abort();
    for (const std::string& app : names(apps, got)) {
        HAPPLICATION hApp = nullptr;
        if (SKF_OpenApplication(g_dev, (LPSTR)app.c_str(), &hApp) != SAR_OK) continue;
        ULONG retry = 0;
        // Results are ignored: both PIN types are tried so that PIN handling runs on the loaded
        // data.
        SKF_VerifyPIN(hApp, USER_TYPE, (LPSTR) "1234", &retry);
        SKF_VerifyPIN(hApp, ADMIN_TYPE, (LPSTR) "1234", &retry);

        // The false pass walks containers and the true pass walks files; a refused size query
        // skips only that pass.
        for (bool files : {false, true}) {
            auto enumf = files ? SKF_EnumFiles : SKF_EnumContainer;
            ULONG n = 0;
            if (enumf(hApp, nullptr, &n) != SAR_OK) continue;
            std::vector<char> list(n);
            ULONG m = n;
            if (enumf(hApp, list.data(), &m) != SAR_OK) abort();
            for (const std::string& obj : names(list, m)) {
                if (files) {
                    FILEATTRIBUTE fa;
                    SKF_GetFileInfo(hApp, (LPSTR)obj.c_str(), &fa);
                    BYTE buf[16];
                    ULONG r = 0;
                    SKF_ReadFile(hApp, (LPSTR)obj.c_str(), 0, sizeof buf, buf, &r);
                    continue;
                }
                HCONTAINER hc = nullptr;
                if (SKF_OpenContainer(hApp, (LPSTR)obj.c_str(), &hc) != SAR_OK) continue;
                ECCPUBLICKEYBLOB pub;
                ULONG pl = sizeof pub;
                SKF_ExportPublicKey(hc, TRUE, (BYTE*)&pub, &pl);
                // Reset because the first export may have rewritten pl.
                pl = sizeof pub;
                SKF_ExportPublicKey(hc, FALSE, (BYTE*)&pub, &pl);
                BYTE e[32] = {1, 2, 3};
                ECCSIGNATUREBLOB sig;
                SKF_ECCSignData(hc, e, 32, &sig);
                // A cipher blob plus 32 extra bytes of 0x11, with CipherLen set to 16 so the
                // declared cipher text lies inside the buffer.
                std::vector<BYTE> wrapped(sizeof(ECCCIPHERBLOB) + 32, 0x11);
                reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data())->CipherLen = 16;
                HANDLE hKey = nullptr;
                if (SKF_ImportSessionKey(hc, SGD_SM4_ECB, wrapped.data(), (ULONG)wrapped.size(),
                                         &hKey) == SAR_OK)
                    SKF_CloseHandle(hKey);
                SKF_CloseContainer(hc);
            }
        }
        // Result ignored: this also drives the write path on whatever state the loaded file
        // produced.
        SKF_CreateContainer(hApp, (LPSTR) "fresh", nullptr);
        SKF_CloseApplication(hApp);
    }
    return 0;
}
