/* Names: path elements to long names and 8.3 aliases, numeric tails,
   long-name entries and the names a listing shows. */
#include "fat_internal.h"

namespace fat {

BYTE sum_sfn(const BYTE* name) {
  BYTE sum = 0;
  for (int i = 0; i < 11; i++) sum = (BYTE)(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

static const BYTE lfn_ofs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

/* Collects the characters of one long-name entry into lfn. */
int pick_lfn(WCHAR* lfn, const BYTE* dir) {
  if (ld16(dir + LDIR_FstClusLO) != 0) return 0;
  UINT ord = dir[LDIR_Ord] & 0x3F;
  if (ord == 0 || ord > 20) return 0;
  UINT i = (ord - 1) * 13;
  WCHAR wc = 1;
  for (int s = 0; s < 13; s++) {
    WCHAR uc = ld16(dir + lfn_ofs[s]);
    if (wc != 0) {
      /* room for 255 characters and the terminator */
      if (i > FAT_MAX_LFN || (i == FAT_MAX_LFN && uc != 0)) return 0;
      lfn[i++] = wc = uc;
    } else if (uc != 0xFFFF) {
      return 0;
    }
  }
  if (dir[LDIR_Ord] & LLEF) {
    if (wc != 0) {
      if (i > FAT_MAX_LFN) return 0;
      lfn[i] = 0;
    }
  }
  return 1;
}

void put_lfn(const WCHAR* lfn, BYTE* dir, BYTE ord, BYTE sum, int last) {
  memset(dir, 0, 32);
  dir[LDIR_Chksum] = sum;
  dir[LDIR_Attr] = AM_LFN;
  dir[LDIR_Type] = 0;
  UINT i = (UINT)(ord - 1) * 13;
  WCHAR wc = 1;
  for (int s = 0; s < 13; s++) {
    if (wc != 0xFFFF) wc = lfn[i++];
    st16(dir + lfn_ofs[s], wc);
    if (wc == 0) wc = 0xFFFF;
  }
  dir[LDIR_Ord] = (BYTE)(ord | (last ? LLEF : 0));
}

int lfn_equal(const WCHAR* a, const WCHAR* b) {
  for (;; a++, b++) {
    if (ff_wtoupper(*a) != ff_wtoupper(*b)) return 0;
    if (*a == 0) return 1;
  }
}

int wcslen16(const WCHAR* s) {
  int n = 0;
  while (s[n]) n++;
  return n;
}

/* Parses one path element into lfn (UTF-16) and dp->fn (8.3 alias with the
   name status in fn[11]); *path advances past it. */
FRESULT create_name(DIR* dp, const TCHAR** path, WCHAR* lfn) {
  const BYTE* p = (const BYTE*)*path;
  UINT si = 0, di = 0;
  BYTE c;
  for (;;) {
    c = p[si++];
    if (c == 0 || is_sep((TCHAR)c)) break;
    if (c < 0x20) return FR_INVALID_NAME;
    WCHAR wc;
    if (is_lead(c)) {
      BYTE t = p[si++];
      if (!is_trail(t)) return FR_INVALID_NAME;
      wc = ff_oem2uni((WCHAR)((c << 8) | t), CODE_PAGE);
    } else {
      wc = ff_oem2uni(c, CODE_PAGE);
    }
    if (wc == 0) return FR_INVALID_NAME;
    if (wc < 0x80 && strchr("*:<>|\"?\x7F", (int)wc)) return FR_INVALID_NAME;
    if (di >= FAT_MAX_LFN) return FR_INVALID_NAME;
    lfn[di++] = wc;
  }
  BYTE cf = 0;
  if (c != 0) {
    while (is_sep((TCHAR)p[si])) si++;
  }
  if (p[si - (c == 0 ? 1 : 0)] == 0) cf = NS_LAST;
  *path = (const TCHAR*)(p + si - (c == 0 ? 1 : 0));

  memset(dp->fn, ' ', 11);
  if ((di == 1 && lfn[0] == '.') || (di == 2 && lfn[0] == '.' && lfn[1] == '.')) {
    lfn[di] = 0;
    for (UINT i = 0; i < di; i++) dp->fn[i] = '.';
    dp->fn[11] = cf | NS_DOT;
    return FR_OK;
  }
  while (di > 0 && (lfn[di - 1] == ' ' || lfn[di - 1] == '.')) di--;
  lfn[di] = 0;
  if (di == 0) return FR_INVALID_NAME;

  /* 8.3 alias */
  UINT start = 0;
  while (lfn[start] == ' ' || lfn[start] == '.') start++;
  if (start > 0) cf |= NS_LOSS | NS_LFN;
  UINT dot = di;
  while (dot > 0 && lfn[dot - 1] != '.') dot--;
  dot = dot > 0 ? dot - 1 : di; /* index of the last dot, or di */
  UINT i = 0, ni = 8;
  BYTE b = 0; /* case bits: 1 lower, 2 upper; body bits end up in 2-3 */
  si = start;
  for (;;) {
    WCHAR wc = lfn[si++];
    if (wc == 0) break;
    if (wc == ' ' || (wc == '.' && si - 1 != dot)) {
      cf |= NS_LOSS | NS_LFN;
      continue;
    }
    if (i >= ni || si - 1 == dot) {
      if (ni == 11) {
        cf |= NS_LOSS | NS_LFN;
        break;
      }
      if (si - 1 != dot) cf |= NS_LOSS | NS_LFN;
      if (si - 1 > dot || dot >= di) break;
      si = dot + 1;
      i = 8;
      ni = 11;
      b <<= 2;
      continue;
    }
    WCHAR code;
    if (wc >= 0x80) {
      cf |= NS_LFN;
      code = ff_uni2oem(ff_wtoupper(wc), CODE_PAGE);
      if (code == 0) cf |= NS_LOSS;
    } else {
      code = wc;
      if (code >= 'A' && code <= 'Z') b |= 2;
      if (code >= 'a' && code <= 'z') {
        b |= 1;
        code -= 0x20;
      }
      if (strchr("+,;=[]", code)) {
        code = 0;
        cf |= NS_LOSS | NS_LFN;
      }
    }
    if (code >= 0x100) {
      if (i >= ni - 1) { /* a double-byte character is never split */
        cf |= NS_LOSS | NS_LFN;
        i = ni;
        continue;
      }
      dp->fn[i++] = (BYTE)(code >> 8);
      dp->fn[i++] = (BYTE)code;
    } else {
      dp->fn[i++] = code ? (BYTE)code : '_';
      if (code >= 0x80 && code < 0x100) cf |= NS_LFN;
    }
  }
  if (dp->fn[0] == DDEM) dp->fn[0] = RDDEM;
  if (ni == 8) b <<= 2;
  if ((b & 0x0C) == 0x0C || (b & 0x03) == 0x03) cf |= NS_LFN; /* mixed case */
  if (!(cf & NS_LFN)) {
    if ((b & 0x0C) == 0x04) cf |= NS_BODY;
    if ((b & 0x03) == 0x01) cf |= NS_EXT;
  }
  if (dp->fn[0] == ' ') cf |= NS_LOSS | NS_LFN;
  dp->fn[11] = cf;
  return FR_OK;
}

/* Writes the numeric tail for sequence number seq into the alias dst. */
void gen_numname(BYTE* dst, const BYTE* src, const WCHAR* lfn, UINT seq) {
  memcpy(dst, src, 11);
  if (seq > 5) {
    /* Hashed tail: a 16-bit shift register seeded with seq takes in every
       bit of the long name, feedback polynomial 0x11021. */
    DWORD sreg = seq;
    for (const WCHAR* p = lfn; *p; p++) {
      WCHAR wc = *p;
      for (int k = 0; k < 16; k++) {
        sreg = (sreg << 1) + (wc & 1);
        wc >>= 1;
        if (sreg & 0x10000) sreg ^= 0x11021;
      }
    }
    seq = (UINT)sreg;
  }
  BYTE ns[8];
  UINT i = 7;
  do {
    BYTE d = (BYTE)(seq % 16 + '0');
    if (d > '9') d += 7;
    ns[i--] = d;
    seq /= 16;
  } while (seq && i > 0);
  ns[i] = '~';
  /* Keep as much of the body as fits before the tail, never splitting a
     double-byte character. */
  UINT j = 0;
  while (j < i && dst[j] != ' ') {
    if (is_lead(dst[j])) {
      if (j == i - 1) break;
      j++;
    }
    j++;
  }
  do {
    dst[j++] = (i < 8) ? ns[i++] : ' ';
  } while (j < 8);
}

/* Copies the 8.3 name of dir into out as "NAME.EXT"; with lower, applies
   the lower-case flags of the entry. */
void format_sfn(const BYTE* dir, TCHAR* out, int lower) {
  UINT j = 0;
  BYTE nt = dir[DIR_NTres];
  for (UINT i = 0; i < 11; i++) {
    BYTE c = dir[i];
    if (c == ' ') continue;
    if (i == 0 && c == RDDEM) c = DDEM;
    if (i == 8) out[j++] = '.';
    if (lower && c >= 'A' && c <= 'Z' && (nt & (i >= 8 ? NT_EXT : NT_BODY))) c += 0x20;
    out[j++] = (TCHAR)c;
    if (is_lead(c) && i != 7 && i != 10) { /* keep a double-byte pair together */
      i++;
      out[j++] = (TCHAR)dir[i];
    }
  }
  out[j] = 0;
}

}  // namespace fat
