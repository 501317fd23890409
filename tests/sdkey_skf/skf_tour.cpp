// The SD key's SKF session for the tour: on the card named on the command
// line it connects, authenticates the device, makes an application with two
// PINs, verifies the user PIN, generates an SM2 key pair in a container,
// signs a message's SM3 digest (with Z), encrypts with SM4 under a session
// key and keeps a file. It writes the public key, the signature and the SM4
// result into the working directory for the tour to check with the openssl
// command, and prints only what its calls returned.
#define SKF_NATURAL_ALIGN 1
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "skf.h"
#include "sm4_block.h"

namespace {

using Bytes = std::vector<unsigned char>;

int failures = 0;

ULONG show(const char* what, ULONG rc) {
  std::printf("  %-44s %s (0x%08X)\n", what, rc == SAR_OK ? "SAR_OK" : "FAILED", rc);
  if (rc != SAR_OK) ++failures;
  return rc;
}

std::string hex(const unsigned char* p, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

void save(const char* name, const Bytes& b) {
  FILE* f = std::fopen(name, "wb");
  if (!f) return;
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

// DER INTEGER of a 32-byte big-endian value.
void derInt(Bytes& out, const unsigned char* v) {
  std::size_t i = 0;
  while (i < 31 && v[i] == 0) ++i;
  const bool pad = v[i] & 0x80;
  out.push_back(0x02);
  out.push_back((unsigned char)(32 - i + pad));
  if (pad) out.push_back(0);
  out.insert(out.end(), v + i, v + 32);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MOUNT\n", argv[0]);
    return 2;
  }
  char devName[256];
  std::snprintf(devName, sizeof devName, "%s", argv[1]);
  char list[512];
  ULONG size = sizeof list;
  show("SKF_EnumDev", SKF_EnumDev(TRUE, list, &size));
  for (const char* p = list; size && *p; p += std::strlen(p) + 1) std::printf("    card: %s\n", p);
  DEVHANDLE dev = nullptr;
  if (show("SKF_ConnectDev", SKF_ConnectDev(devName, &dev)) != SAR_OK) return 1;
  DEVINFO info{};
  show("SKF_GetDevInfo", SKF_GetDevInfo(dev, &info));
  std::printf("    manufacturer \"%s\", label \"%s\", serial \"%s\"\n", info.Manufacturer, info.Label,
              info.SerialNumber);

  // Device authentication: SM4-ECB of the card's challenge under the
  // device key (the simulated card's factory key).
  const unsigned char devKey[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
  unsigned char challenge[16] = {};
  show("SKF_GenRandom (8-byte challenge)", SKF_GenRandom(dev, challenge, 8));
  unsigned char auth[16];
  tour_sm4_ecb_block(devKey, challenge, auth);
  show("SKF_DevAuth", SKF_DevAuth(dev, auth, 16));

  char appName[] = "TOUR", adminPin[] = "Tour-Admin-77", userPin[] = "Tour-User-42";
  SKF_DeleteApplication(dev, appName);  // left over from an earlier run
  show("SKF_CreateApplication \"TOUR\"",
       SKF_CreateApplication(dev, appName, adminPin, 6, userPin, 5, SECURE_USER_ACCOUNT, nullptr));
  HAPPLICATION app = nullptr;
  show("SKF_OpenApplication", SKF_OpenApplication(dev, appName, &app));
  ULONG retries = 0;
  char wrongPin[] = "not-the-pin";
  ULONG rc = SKF_VerifyPIN(app, USER_TYPE, wrongPin, &retries);
  std::printf("  %-44s %s, %u tries left\n", "SKF_VerifyPIN with a wrong PIN",
              rc == SAR_PIN_INCORRECT ? "SAR_PIN_INCORRECT" : "unexpected", retries);
  if (rc != SAR_PIN_INCORRECT) ++failures;
  show("SKF_VerifyPIN (user)", SKF_VerifyPIN(app, USER_TYPE, userPin, &retries));

  char contName[] = "signing";
  HCONTAINER created = nullptr, cont = nullptr;
  show("SKF_CreateContainer", SKF_CreateContainer(app, contName, &created));
  SKF_CloseContainer(created);
  show("SKF_OpenContainer", SKF_OpenContainer(app, contName, &cont));
  ECCPUBLICKEYBLOB pub{};
  show("SKF_GenECCKeyPair (SM2, on the card)", SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub));
  std::printf("    public key x %s...\n", hex(pub.XCoordinate + 32, 8).c_str());

  const char message[] = "A message signed on the simulated SD card.";
  unsigned char id[] = "1234567812345678";
  HANDLE hash = nullptr;
  show("SKF_DigestInit (SM3 with Z of the key and ID)", SKF_DigestInit(dev, SGD_SM3, &pub, id, 16, &hash));
  show("SKF_DigestUpdate", SKF_DigestUpdate(hash, (BYTE*)message, ULONG(std::strlen(message))));
  unsigned char e[32];
  ULONG eLen = sizeof e;
  show("SKF_DigestFinal", SKF_DigestFinal(hash, e, &eLen));
  SKF_CloseHandle(hash);
  ECCSIGNATUREBLOB sig{};
  show("SKF_ECCSignData", SKF_ECCSignData(cont, e, 32, &sig));
  show("SKF_ECCVerify (on the card)", SKF_ECCVerify(dev, &pub, e, 32, &sig));

  // Files for the openssl command: the message, the public key as
  // SubjectPublicKeyInfo, the signature as DER.
  save("message.txt", Bytes(message, message + std::strlen(message)));
  Bytes spki = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08,
                0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
  spki.insert(spki.end(), pub.XCoordinate + 32, pub.XCoordinate + 64);
  spki.insert(spki.end(), pub.YCoordinate + 32, pub.YCoordinate + 64);
  save("public.der", spki);
  Bytes body;
  derInt(body, sig.r + 32);
  derInt(body, sig.s + 32);
  Bytes der = {0x30, (unsigned char)body.size()};
  der.insert(der.end(), body.begin(), body.end());
  save("signature.der", der);

  // SM4 under a session key placed on the card, in CBC.
  unsigned char key[16], iv[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = (unsigned char)(0x10 + i);
    iv[i] = (unsigned char)(0xA0 + i);
  }
  HANDLE hKey = nullptr;
  show("SKF_SetSymmKey (SM4-CBC)", SKF_SetSymmKey(dev, key, SGD_SM4_CBC, &hKey));
  BLOCKCIPHERPARAM param{};
  std::memcpy(param.IV, iv, 16);
  param.IVLen = 16;
  Bytes plain(64);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = (unsigned char)i;
  Bytes cipher(64);
  ULONG cipherLen = ULONG(cipher.size());
  show("SKF_EncryptInit", SKF_EncryptInit(hKey, param));
  show("SKF_Encrypt (64 bytes)", SKF_Encrypt(hKey, plain.data(), 64, cipher.data(), &cipherLen));
  save("sm4-plain.bin", plain);
  save("sm4-card.bin", cipher);
  std::printf("    key %s iv %s\n", hex(key, 16).c_str(), hex(iv, 16).c_str());
  SKF_CloseHandle(hKey);

  char fileName[] = "tour.txt";
  const char text[] = "kept on the card's key store";
  show("SKF_CreateFile (read: anyone, write: user)",
       SKF_CreateFile(app, fileName, 256, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
  show("SKF_WriteFile", SKF_WriteFile(app, fileName, 0, (BYTE*)text, ULONG(sizeof text)));
  char back[64] = {};
  ULONG backLen = 0;
  show("SKF_ReadFile", SKF_ReadFile(app, fileName, 0, ULONG(sizeof text), (BYTE*)back, &backLen));
  std::printf("    read back: \"%s\"\n", back);
  show("SKF_ClearSecureState", SKF_ClearSecureState(app));
  rc = SKF_WriteFile(app, fileName, 0, (BYTE*)text, 4);
  std::printf("  %-44s %s (0x%08X)\n", "SKF_WriteFile after logging out", rc == SAR_OK ? "accepted" : "refused", rc);
  if (rc == SAR_OK) ++failures;

  SKF_CloseContainer(cont);
  SKF_CloseApplication(app);
  show("SKF_GenRandom + SKF_DevAuth", SKF_GenRandom(dev, challenge, 8));
  tour_sm4_ecb_block(devKey, challenge, auth);
  SKF_DevAuth(dev, auth, 16);
  show("SKF_DeleteApplication \"TOUR\"", SKF_DeleteApplication(dev, appName));
  show("SKF_DisConnectDev", SKF_DisConnectDev(dev));
  return failures == 0 ? 0 : 1;
}
