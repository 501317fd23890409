/* A C host of the installed SD-key library and its device interface: the
 * simulated card is found by its mount point, connected, answers an echo
 * APDU through the packet framing, and is released.
 * usage: kestrel MOUNTPOINT */
#include <string.h>

#include "sdkey_interface.h"
#include "host_check.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char list[512] = {0};
  ULONG size = sizeof list;
  host_expect("get_devlist", (ULONG)get_devlist(list, &size), 0);
  int listed = 0;
  for (const char* p = list; *p; p += strlen(p) + 1) listed |= strcmp(p, argv[1]) == 0;
  host_true("card listed by its mount point", listed);

  int h = -1;
  host_expect("open_device", (ULONG)open_device(argv[1], &h), 0);
  BYTE apdu[5 + 16] = {0x80, 0x01, 0x00, 0x00, 16};
  for (int i = 0; i < 16; i++) apdu[5 + i] = (BYTE)(0xA0 + i);
  BYTE answer[64];
  ULONG len = sizeof answer;
  host_expect("transmit_apdu(echo)", (ULONG)transmit_apdu(h, apdu, sizeof apdu, answer, &len), 0);
  host_true("data echoed, then 90 00",
            len == 18 && memcmp(answer, apdu + 5, 16) == 0 && answer[16] == 0x90 && answer[17] == 0x00);
  host_expect("close_device", (ULONG)close_device(h), 0);
  return host_failures == 0 ? 0 : 1;
}
