/* A C host of the installed TF-card library over a simulated card: the
 * card is listed, connected with its default PIN, a file is made, written,
 * read back, looked up and deleted on the hidden area, random bytes come from
 * the card, and the card is let go.
 * usage: Citadel MOUNTPOINT   (the card mounted by tfcard-run, the vendor
 * token on the loader's search path) */
#include <string.h>

#include "skf.h"
#include "host_check.h"

#ifndef SKF_BOOL16
#error "the Citadel package sets SKF_BOOL16"
#endif

static int listed(const char* list, ULONG size, const char* name) {
  for (ULONG at = 0; at < size && list[at]; at += (ULONG)strlen(list + at) + 1)
    if (strcmp(list + at, name) == 0) return 1;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char list[512] = {0};
  ULONG size = sizeof list;
  host_expect("SKF_EnumDev", SKF_EnumDev(TRUE, list, &size), SAR_OK);
  host_true("card listed", listed(list, size, argv[1]));

  DEVHANDLE dev = NULL;
  if (host_expect("SKF_ConnectDev", SKF_ConnectDev(argv[1], &dev), SAR_OK) != SAR_OK) return 1;
  char file[] = "host.txt";
  BYTE text[] = "written by an installed host", back[64];
  memset(back, 0, sizeof back);
  ULONG got = 0;
  host_expect("SKF_CreateFile", SKF_CreateFile(NULL, file, 0, 0, 0), SAR_OK);
  host_expect("SKF_WriteFile", SKF_WriteFile(NULL, file, 0, text, sizeof text - 1), SAR_OK);
  host_expect("SKF_ReadFile", SKF_ReadFile(NULL, file, 0, sizeof back, back, &got), SAR_OK);
  host_true("read what was written", got == sizeof text - 1 && memcmp(back, text, got) == 0);
  FILEATTRIBUTE info;
  memset(&info, 0, sizeof info);
  host_expect("SKF_GetFileInfo", SKF_GetFileInfo(NULL, file, &info), SAR_OK);
  host_true("file size", info.FileSize == sizeof text - 1);
  host_expect("SKF_DeleteFile", SKF_DeleteFile(NULL, file), SAR_OK);
  host_true("deleted file gone", SKF_ReadFile(NULL, file, 0, sizeof back, back, &got) != SAR_OK);

  BYTE r1[16], r2[16];
  memset(r1, 0, sizeof r1);
  memset(r2, 0, sizeof r2);
  host_expect("SKF_GenRandom", SKF_GenRandom(dev, r1, sizeof r1), SAR_OK);
  host_expect("SKF_GenRandom again", SKF_GenRandom(dev, r2, sizeof r2), SAR_OK);
  host_true("two draws differ", memcmp(r1, r2, sizeof r1) != 0);
  host_expect("SKF_DisConnectDev", SKF_DisConnectDev(dev), SAR_OK);
  return host_failures == 0 ? 0 : 1;
}
