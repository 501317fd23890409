// An opened application: PINs, containers and files.
#pragma once

#include "skf_common.h"

namespace kestrel {

// The 16-byte PIN cryptogram: SM4-ECB under the first 16 bytes of the SHA-1
// of the zero-padded PIN, over 08 00 || random, padded 80 00 ... to 16 bytes.
// False for a PIN longer than 16 characters.
bool pin_cryptogram(const char* pin, const std::uint8_t random[8], std::uint8_t out[16]);

// A multi-string list from the card, following continuations (SW1 6A).
ULONG enum_list(int channel, const Bytes& first, char* list, ULONG* pulSize);

class Application {
 public:
  Application(int devHandle, const char* szAppName);

  ULONG open_application();
  ULONG gen_random(std::uint8_t pbRandom[8]);
  ULONG verify_pin(ULONG ulPINType, const std::uint8_t cryPIN[16], ULONG* pulRetryCount);
  // Fetches a challenge, builds the cryptogram of `pin` and verifies it.
  ULONG verify_plain_pin(ULONG ulPINType, const char* pin, ULONG* pulRetryCount);
  ULONG change_pin(ULONG ulPINType, const char* szOldPin, const char* szNewPin, ULONG* pulRetryCount);
  ULONG unblock_pin(const char* szAdmin, const char* szPIN, ULONG* pulRetryCount);
  ULONG get_pininfo(ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
  ULONG clear_securestate();
  ULONG close_application();
  ULONG create_container(const char* szContainerName, HCONTAINER* phContainer);
  ULONG delete_container(const char* szContainerName);
  ULONG enum_container(char* szContainerName, ULONG* pulSize);
  ULONG open_container(const char* szContainerName, HCONTAINER* phContainer);
  ULONG create_file(const char* szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights);
  ULONG delete_file(const char* szFileName);
  ULONG enum_file(char* szFileList, ULONG* pulSize);
  ULONG getfile_info(const char* szFileName, FILEATTRIBUTE* pFileInfo);
  ULONG read_file(const char* szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen);
  ULONG write_file(const char* szFileName, ULONG ulOffset, const BYTE* pbData, ULONG ulSize);

 private:
  char m_szAppName[1024]{};
  char m_szName[1024]{};
  Id2 m_appid{};
  int m_devHandle;
};

}  // namespace kestrel
