/* Code page 936 and Unicode upper-case conversion for long file names. */
#include "fat_volume.h"
#include "fat_codepage_tables.h"

// Converts long-name characters between code page 936 and Unicode, and upper-cases Unicode; any
// other code page gives 0. Double-byte codes index a table by lead and trail byte, while the
// reverse and upper-case mappings binary-search sorted key tables.
#define CP936 936

// Binary search over keys sorted in ascending order; returns the index of key, or -1 when absent.
static int search16(const unsigned short* keys, int n, unsigned key) {
  int lo = 0, hi = n - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (keys[mid] == key) return mid;
    if (keys[mid] < key) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}

static int trail_index(unsigned t) {
  // Trail bytes 0x40-0x7E give 0-62 and 0x80-0xFE give 63-189, skipping 0x7F; for example 0x80
  // gives 63.
  if (t >= 0x40 && t <= 0x7E) return (int)(t - 0x40);
  if (t >= 0x80 && t <= 0xFE) return (int)(t - 0x80 + 0x3F);
  return -1;
}

WCHAR ff_oem2uni(WCHAR oem, WORD cp) {
  if (cp != CP936) return 0;
  if (oem < 0x80) return oem;
  /* The single byte 0x80 is the euro sign in code page 936. */
  if (oem == 0x80) return 0x20AC;
  if (oem < 0x100) return 0;
  unsigned lead = oem >> 8, trail = oem & 0xFF;
  if (lead < 0x81 || lead > 0xFE) return 0;
  int ti = trail_index(trail);
  if (ti < 0) return 0;
  return cp936_to_uni[(lead - 0x81) * CP936_TRAILS_PER_LEAD + (unsigned)ti];
}

WCHAR ff_uni2oem(DWORD uni, WORD cp) {
  if (cp != CP936) return 0;
  if (uni < 0x80) return (WCHAR)uni;
  if (uni == 0x20AC) return 0x80;
  // Tables hold 16-bit keys only, so characters beyond the BMP have no code.
  if (uni > 0xFFFF) return 0;
  int i = search16(cp936_uni_keys, (int)(sizeof cp936_uni_keys / sizeof cp936_uni_keys[0]), uni);
  return i < 0 ? 0 : cp936_uni_codes[i];
}

DWORD ff_wtoupper(DWORD uni) {
  if (uni < 0x80) return (uni >= 'a' && uni <= 'z') ? uni - 0x20 : uni;
  if (uni > 0xFFFF) return uni;
  int i = search16(upper_from, (int)(sizeof upper_from / sizeof upper_from[0]), uni);
  return i < 0 ? uni : upper_to[i];
}
