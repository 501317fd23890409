/* A C host of the installed USB-key library, with the installed soft-key
 * stand-in as the vendor's token: enumerate, connect (secure-area login,
 * mount), a file kept on the secure area, a forwarded signature, and one of
 * the seven extensions that libHarbor exports under C++ names, reached from C.
 * usage: Harbor DEVICE KEYDIR   (the stand-in on the loader's search path) */
#include <dlfcn.h>
#include <string.h>

#include "skf.h"
#include "host_check.h"

/* The stand-in's own entry points have the prototypes of skf.h. */
typedef ULONG (*set_path_fn)(const char*);
typedef __typeof__(&SKF_ConnectDev) connect_fn;
typedef __typeof__(&SKF_CreateApplication) create_app_fn;
typedef __typeof__(&SKF_DisConnectDev) disconnect_fn;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  char* device = argv[1];
  char app_name[] = "DEFAULT", admin[] = "88888888", user[] = "123456", cont_name[] = "host";
  DEVHANDLE dev = NULL;
  HAPPLICATION app = NULL;
  HCONTAINER cont = NULL;

  /* Personalise the token as the key's vendor would: device and "DEFAULT"
   * application with the default user PIN, straight in the stand-in. */
  void* token = dlopen("libSKF_kx_x86_64.so", RTLD_NOW | RTLD_LOCAL);
  if (token == NULL) {
    printf("%s\n", dlerror());
    return 1;
  }
  set_path_fn set_path = (set_path_fn)dlsym(token, "SKF_SetUKeyPath");
  connect_fn t_connect = (connect_fn)dlsym(token, "SKF_ConnectDev");
  create_app_fn t_create = (create_app_fn)dlsym(token, "SKF_CreateApplication");
  disconnect_fn t_disconnect = (disconnect_fn)dlsym(token, "SKF_DisConnectDev");
  if (!set_path || !t_connect || !t_create || !t_disconnect) return 1;
  set_path(argv[2]);
  host_expect("token: connect", t_connect(device, &dev), SAR_OK);
  host_expect("token: create DEFAULT", t_create(dev, app_name, admin, 10, user, 10, SECURE_ANYONE_ACCOUNT, &app),
              SAR_OK);
  t_disconnect(dev);

  host_expect("SKF_GenerateKey before SKF_EnumDev", SKF_GenerateKey(NULL, SGD_SM4_ECB, NULL), SAR_NOTINITIALIZEERR);
  char list[256] = {0};
  ULONG size = sizeof list;
  host_expect("SKF_EnumDev", SKF_EnumDev(TRUE, list, &size), SAR_OK);
  host_true("key listed", strcmp(list, device) == 0);
  host_expect("SKF_ConnectDev", SKF_ConnectDev(device, &dev), SAR_OK);

  char file[] = "host.txt";
  BYTE text[] = "kept on the secure area", back[64] = {0};
  ULONG len = 0;
  host_expect("SKF_CreateFile", SKF_CreateFile(NULL, file, 0, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  host_expect("SKF_WriteFile", SKF_WriteFile(NULL, file, 0, text, sizeof text - 1), SAR_OK);
  host_expect("SKF_ReadFile", SKF_ReadFile(NULL, file, 0, sizeof back, back, &len), SAR_OK);
  host_true("same content back", len == sizeof text - 1 && memcmp(back, text, len) == 0);

  host_expect("SKF_OpenApplication", SKF_OpenApplication(dev, app_name, &app), SAR_OK);
  host_expect("SKF_CreateContainer", SKF_CreateContainer(app, cont_name, &cont), SAR_OK);
  ECCPUBLICKEYBLOB pub;
  memset(&pub, 0, sizeof pub);
  host_expect("SKF_GenECCKeyPair", SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub), SAR_OK);
  BYTE digest[32];
  memset(digest, 0x5A, sizeof digest);
  ECCSIGNATUREBLOB sig;
  memset(&sig, 0, sizeof sig);
  host_expect("SKF_ECCSignData", SKF_ECCSignData(cont, digest, sizeof digest, &sig), SAR_OK);
  host_expect("SKF_ECCVerify", SKF_ECCVerify(dev, &pub, digest, sizeof digest, &sig), SAR_OK);
  /* The soft key has no SKF_GenerateKey: libHarbor answers for the missing
   * vendor entry point. */
  HANDLE key = NULL;
  host_expect("SKF_GenerateKey (C++ name)", SKF_GenerateKey(cont, SGD_SM4_ECB, &key), SAR_NOTSUPPORTYETERR);

  SKF_CloseContainer(cont);
  SKF_CloseApplication(app);
  host_expect("SKF_DisConnectDev", SKF_DisConnectDev(dev), SAR_OK);
  return host_failures == 0 ? 0 : 1;
}
