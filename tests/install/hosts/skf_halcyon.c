/* A C host of the installed soft key: device, application, PIN, an SM2 key
 * pair, an SM3 digest, a signature that verifies and one that must not.
 * usage: skf_halcyon KEYDIR */
#include <string.h>

#include "skf_halcyon.h"
#include "host_check.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char dev_name[] = "host-key", app_name[] = "HOSTAPP", cont_name[] = "host";
  char admin[] = "admin-pin-1", user[] = "user-pin-1";
  DEVHANDLE dev = NULL;
  HAPPLICATION app = NULL;
  HCONTAINER cont = NULL;
  ULONG retries = 0;

  /* The key directory is set before any other call, so the connect, enumeration and later steps
     all work on the soft key kept under KEYDIR. */
  host_expect("SKF_SetUKeyPath", SKF_SetUKeyPath(argv[1]), SAR_OK);
  host_expect("SKF_ConnectDev", SKF_ConnectDev(dev_name, &dev), SAR_OK);
  char list[256] = {0};
  ULONG size = sizeof list;
  host_expect("SKF_EnumDev", SKF_EnumDev(TRUE, list, &size), SAR_OK);
  host_true("device listed", strcmp(list, dev_name) == 0);
  /* The application is created with both PINs allowing 10 tries and SECURE_ANYONE_ACCOUNT rights;
     the handle it returns is used for the PIN checks and the container. */
  host_expect("SKF_CreateApplication",
              SKF_CreateApplication(dev, app_name, admin, 10, user, 10, SECURE_ANYONE_ACCOUNT, &app), SAR_OK);
  /* The admin PIN given as the user PIN must be refused with SAR_PIN_INCORRECT; retries receives
     whatever count the key reports. */
  host_expect("SKF_VerifyPIN(wrong)", SKF_VerifyPIN(app, USER_TYPE, admin, &retries), SAR_PIN_INCORRECT);
  host_expect("SKF_VerifyPIN", SKF_VerifyPIN(app, USER_TYPE, user, &retries), SAR_OK);
  host_expect("SKF_CreateContainer", SKF_CreateContainer(app, cont_name, &cont), SAR_OK);
  ECCPUBLICKEYBLOB pub;
  memset(&pub, 0, sizeof pub);
  host_expect("SKF_GenECCKeyPair", SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub), SAR_OK);
  host_true("public key is 256 bits", pub.BitLen == 256);

  HANDLE hash = NULL;
  BYTE id[] = "1234567812345678", msg[] = "installed tree", digest[32];
  ULONG dlen = sizeof digest;
  /* The digest uses the public key just generated and the 16-byte ID; msg is passed without its
     terminating zero, as sizeof msg - 1. */
  host_expect("SKF_DigestInit", SKF_DigestInit(dev, SGD_SM3, &pub, id, 16, &hash), SAR_OK);
  host_expect("SKF_Digest", SKF_Digest(hash, msg, sizeof msg - 1, digest, &dlen), SAR_OK);
  SKF_CloseHandle(hash);
  ECCSIGNATUREBLOB sig;
  memset(&sig, 0, sizeof sig);
  host_expect("SKF_ECCSignData", SKF_ECCSignData(cont, digest, dlen, &sig), SAR_OK);
  host_expect("SKF_ECCVerify", SKF_ECCVerify(dev, &pub, digest, dlen, &sig), SAR_OK);
  /* Flipping bit 0x40 of byte 5 of the signed digest must make verification fail; any code other
     than SAR_OK counts as a refusal. */
  digest[5] ^= 0x40;
  host_true("altered digest refused", SKF_ECCVerify(dev, &pub, digest, dlen, &sig) != SAR_OK);

  SKF_CloseContainer(cont);
  SKF_CloseApplication(app);
  host_expect("SKF_DisConnectDev", SKF_DisConnectDev(dev), SAR_OK);
  return host_failures == 0 ? 0 : 1;
}
