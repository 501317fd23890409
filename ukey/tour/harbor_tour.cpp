// A walk through libHarbor with the soft key as the vendor's token: enumerate,
// connect, a file on the secure area, a signature through the forwarded
// calls, disconnect. Prints what each call returned.
//
// usage: harbor_tour DEVICE KEYDIR   (the vendor stand-in must be on the
// loader's search path and DEVICE a simulated key under /dev)
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#define SKF_BOOL16 1
#define SKF_EXTENSIONS_CXX 1
#include "skf.h"

namespace {

int g_failures = 0;

ULONG show(const char* what, ULONG rv) {
  std::printf("  %-44s -> 0x%08X%s\n", what, rv, rv == SAR_OK ? " (SAR_OK)" : "");
  if (rv != SAR_OK) g_failures++;
  return rv;
}

std::string hex(const BYTE* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: harbor_tour DEVICE KEYDIR\n");
    return 2;
  }
  std::string device = argv[1];

  // Provision the token the way a key is personalised: device, "DEFAULT"
  // application with the default user PIN. This talks to the soft key itself.
  void* soft = dlopen("libSKF_kx_x86_64.so", RTLD_NOW);
  if (soft == nullptr) {
    std::fprintf(stderr, "harbor_tour: %s\n", dlerror());
    return 1;
  }
  auto set_path = reinterpret_cast<ULONG (*)(const char*)>(dlsym(soft, "SKF_SetUKeyPath"));
  auto set_level = reinterpret_cast<ULONG (*)(int)>(dlsym(soft, "SKF_SetLogLevel"));
  auto v_connect = reinterpret_cast<pSKF_ConnectDev>(dlsym(soft, "SKF_ConnectDev"));
  auto v_create_app = reinterpret_cast<pSKF_CreateApplication>(dlsym(soft, "SKF_CreateApplication"));
  auto v_disconnect = reinterpret_cast<pSKF_DisConnectDev>(dlsym(soft, "SKF_DisConnectDev"));
  if (!set_path || !v_connect || !v_create_app || !v_disconnect) return 1;
  if (set_level) set_level(6);
  set_path(argv[2]);
  std::printf("token (soft key in %s):\n", argv[2]);
  char app_name[] = "DEFAULT", admin[] = "88888888", user[] = "123456";
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  show("provision device", v_connect(device.data(), &dev));
  show("provision application DEFAULT", v_create_app(dev, app_name, admin, 10, user, 10, 0xFF, &app));
  v_disconnect(dev);

  std::printf("libHarbor:\n");
  char list[256] = {0};
  ULONG size = sizeof list;
  show("SKF_EnumDev", SKF_EnumDev(1, list, &size));
  std::printf("    devices:");
  for (const char* p = list; *p; p += std::strlen(p) + 1) std::printf(" %s", p);
  std::printf("\n");
  if (show(("SKF_ConnectDev(" + device + ")").c_str(), SKF_ConnectDev(device.data(), &dev)) != SAR_OK) return 1;

  char file[] = "tour.txt";
  const char text[] = "kept on the USB key's secure area";
  show("SKF_CreateFile(tour.txt)", SKF_CreateFile(nullptr, file, 0, 0xFF, 0xFF));
  show("SKF_WriteFile", SKF_WriteFile(nullptr, file, 0, (BYTE*)text, sizeof text - 1));
  FILEATTRIBUTE fi;
  std::memset(&fi, 0, sizeof fi);
  show("SKF_GetFileInfo", SKF_GetFileInfo(nullptr, file, &fi));
  std::printf("    name %s, size %u\n", fi.FileName, fi.FileSize);
  BYTE back[128] = {0};
  ULONG len = 0;
  show("SKF_ReadFile", SKF_ReadFile(nullptr, file, 0, sizeof back - 1, back, &len));
  std::printf("    %u bytes: \"%s\"\n", len, reinterpret_cast<char*>(back));

  // A signature, every call forwarded to the token.
  char cont_name[] = "tour";
  HCONTAINER cont = nullptr;
  ECCPUBLICKEYBLOB pub;
  std::memset(&pub, 0, sizeof pub);
  show("SKF_OpenApplication(DEFAULT)", SKF_OpenApplication(dev, app_name, &app));
  show("SKF_CreateContainer(tour)", SKF_CreateContainer(app, cont_name, &cont));
  show("SKF_GenECCKeyPair(SGD_SM2_1)", SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub));
  std::printf("    public key x %s...\n", hex(pub.XCoordinate + 32, 8).c_str());
  HANDLE hash = nullptr;
  unsigned char id[] = "1234567812345678";
  BYTE digest[32] = {0};
  ULONG dlen = sizeof digest;
  show("SKF_DigestInit(SGD_SM3, public key, id)", SKF_DigestInit(dev, SGD_SM3, &pub, id, 16, &hash));
  show("SKF_Digest(file content)", SKF_Digest(hash, back, len, digest, &dlen));
  SKF_CloseHandle(hash);
  ECCSIGNATUREBLOB sig;
  std::memset(&sig, 0, sizeof sig);
  show("SKF_ECCSignData", SKF_ECCSignData(cont, digest, dlen, &sig));
  std::printf("    r %s...  s %s...\n", hex(sig.r + 32, 8).c_str(), hex(sig.s + 32, 8).c_str());
  show("SKF_ECCVerify", SKF_ECCVerify(dev, &pub, digest, dlen, &sig));
  digest[0] ^= 0x01;
  ULONG bad = SKF_ECCVerify(dev, &pub, digest, dlen, &sig);
  std::printf("  %-44s -> 0x%08X (%s)\n", "SKF_ECCVerify(altered digest)", bad,
              bad == SAR_OK ? "accepted!" : "refused, as it must be");
  if (bad == SAR_OK) g_failures++;
  SKF_CloseContainer(cont);
  SKF_CloseApplication(app);
  show("SKF_DisConnectDev", SKF_DisConnectDev(dev));
  return g_failures == 0 ? 0 : 1;
}
