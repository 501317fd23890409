/* Formatting a volume. */
#include <sys/random.h>

#include <ctime>

#include "fat_internal.h"

namespace fat {

// Encodes an LBA as the 3-byte CHS field of a partition entry: head, then sector in the low 6
// bits, then the low 8 cylinder bits. Example: lba 63 gives cyl 0, rem 63, head 1, sec 1, so the
// bytes are {1, 1, 0}.
void chs(BYTE* p, LBA_t lba) {
  /* 255 heads, 63 sectors per track; addresses beyond 1023 cylinders take
     the usual all-ones form. */
  uint64_t cyl = lba / (255 * 63);
  uint64_t rem = lba % (255 * 63);
  uint64_t head = rem / 63, sec = rem % 63 + 1;
  if (cyl > 1023) {
    p[0] = 0xFE;
    p[1] = 0xFF;
    p[2] = 0xFF;
    return;
  }
  p[0] = (BYTE)head;
  // Cylinder bits 8-9 go into the top two bits of the sector byte. For cyl 1023 (0x3FF), shifting
  // right by 2 gives 0xFF, and masking with 0xC0 leaves 0xC0.
  p[1] = (BYTE)(sec | ((cyl >> 2) & 0xC0));
  p[2] = (BYTE)cyl;
}

// Zeros n sectors starting at sect, at most bufsect per disk_write, so buf must hold bufsect * SS
// bytes. With n = 0 nothing is written. Example: n 300 with bufsect 128 writes 128, 128, then 44
// sectors.
FRESULT write_zeros(BYTE* buf, UINT bufsect, LBA_t sect, uint64_t n) {
  memset(buf, 0, (size_t)bufsect * SS);
  while (n > 0) {
    UINT c = n > bufsect ? bufsect : (UINT)n;
    if (disk_write(0, buf, sect, c) != RES_OK) return FR_DISK_ERR;
    sect += c;
    n -= c;
  }
  return FR_OK;
}

}  // namespace fat

using namespace fat;

FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len) {
  const TCHAR* p = path;
  if (get_drive(&p) != 0) return FR_INVALID_DRIVE;
  // The registered volume is dropped, with its locks cleared and fs_type set to 0, so any later
  // call has to mount it again.
  if (g_volume) {
    clear_lock(g_volume);
    g_volume->fs_type = 0;
  }
  DSTATUS st = disk_initialize(0);
  if (st & STA_NOINIT) return FR_NOT_READY;
  if (st & STA_PROTECT) return FR_WRITE_PROTECTED;

  BYTE fmt = opt ? opt->fmt : FM_ANY;
  if (!(fmt & (FM_FAT | FM_FAT32))) return FR_INVALID_PARAMETER;
  UINT n_fat = (opt && opt->n_fat) ? opt->n_fat : 1;
  if (n_fat > 2) return FR_INVALID_PARAMETER;
  UINT n_root = (opt && opt->n_root) ? opt->n_root : 512;
  if (n_root > 32768) return FR_INVALID_PARAMETER;
  // Rounds up to whole sectors of 16 entries of 32 bytes each, so 500 becomes 512.
  n_root = (n_root + 15) & ~15u;
  DWORD au = opt ? opt->au_size : 0;
  // au 0 passes every test, and pau_fixed 0 then means the cluster size is chosen below. Otherwise
  // au must be a power of two of at most 128 sectors.
  if (au % SS || au / SS > 128 || (au & (au - 1))) return FR_INVALID_PARAMETER;
  UINT pau_fixed = au / SS;
  UINT align = opt ? opt->align : 0;
  if (align == 0) {
    DWORD bs = 1;
    // A failed query, or a block size that is zero, too large or not a power of two, falls back to
    // 1, which means no alignment.
    if (disk_ioctl(0, GET_BLOCK_SIZE, &bs) != RES_OK || bs == 0 || bs > 32768 || (bs & (bs - 1))) bs = 1;
    align = bs;
  }
  if (align & (align - 1)) return FR_INVALID_PARAMETER;
  WORD ss = SS;
  // Only SS-byte sectors are formatted. If the query itself fails, SS is assumed.
  if (disk_ioctl(0, GET_SECTOR_SIZE, &ss) == RES_OK && ss != SS) return FR_MKFS_ABORTED;

  BYTE local[SS];
  BYTE* buf = local;
  UINT bufsect = 1;
  // A caller's work area is used only if it holds at least one sector. Its length is capped at
  // what ask_max_run(0) returns.
  if (work && len >= SS) {
    buf = (BYTE*)work;
    bufsect = len / SS;
    UINT most = ask_max_run(0);
    if (bufsect > most) bufsect = most;
  }

  LBA_t sz_drv = 0;
  if (disk_ioctl(0, GET_SECTOR_COUNT, &sz_drv) != RES_OK) return FR_DISK_ERR;
  // With FM_SFD the volume starts at sector 0 with no partition table. Otherwise 63 sectors are
  // left for the MBR.
  LBA_t b_vol = (fmt & FM_SFD) ? 0 : 63;
  if (sz_drv <= b_vol + 128) return FR_MKFS_ABORTED;
  uint64_t sz_vol = sz_drv - b_vol;
  if (sz_vol > 0xFFFFFFFFu) sz_vol = 0xFFFFFFFFu;

  int fs_ty;
  // FAT32 is chosen when FAT is not allowed, or when the volume has at least 0x20000 sectors.
  if ((fmt & FM_FAT32) && (!(fmt & FM_FAT) || sz_vol >= 0x20000)) fs_ty = FS_FAT32;
  else fs_ty = FS_FAT16;

  uint64_t sz_fat = 0, sz_rsv = 0, sz_dir = 0, n_clst = 0;
  UINT pau = pau_fixed;
  for (int tries = 0;; tries++) {
    if (tries > 64) return FR_MKFS_ABORTED;
    if (fs_ty == FS_FAT32) {
      if (!pau) {
        pau = 1;
        while (pau < 64 && sz_vol > ((uint64_t)0x20000 << __builtin_ctz(pau))) pau <<= 1;
      }
      // The cluster count is estimated from the whole volume plus the two reserved entries, so the
      // FAT is never too small.
      sz_fat = ((sz_vol / pau + 2) * 4 + SS - 1) / SS;
      sz_rsv = 32;
      sz_dir = 0;
    } else {
      if (!pau) {
        pau = 1;
        UINT limit = fs_ty == FS_FAT16 ? 65000 : 4000;
        while (pau < 128 && sz_vol / pau > limit) pau <<= 1;
      }
      uint64_t est = sz_vol / pau + 2;
      // FAT12 takes 1.5 bytes per entry. Example: est 4002 gives 6003 bytes, which is 12 sectors.
      sz_fat = fs_ty == FS_FAT16 ? (est * 2 + SS - 1) / SS : ((est * 3 + 1) / 2 + SS - 1) / SS;
      sz_rsv = 1;
      sz_dir = (uint64_t)n_root * 32 / SS;
    }
    uint64_t b_data = b_vol + sz_rsv + sz_fat * n_fat + sz_dir;
    // Pads the reserved area so the data area starts on an align boundary. Example: b_data 100
    // with align 64 gives pad 28.
    uint64_t pad = ((b_data + align - 1) & ~(uint64_t)(align - 1)) - b_data;
    sz_rsv += pad;
    uint64_t sys = sz_rsv + sz_fat * n_fat + sz_dir;
    if (sz_vol <= sys + (uint64_t)pau * 16) return FR_MKFS_ABORTED;
    n_clst = (sz_vol - sys) / pau;
    if (fs_ty == FS_FAT32) {
      // A fixed cluster size that yields too few or too many clusters aborts. An automatic one is
      // halved (FAT32) or doubled (FAT12/16) and the layout is recomputed.
      if (n_clst <= 0xFFF5) {
        if (!pau_fixed && pau > 1) {
          pau >>= 1;
          continue;
        }
        return FR_MKFS_ABORTED;
      }
      if (n_clst > 0x0FFFFFF5) return FR_MKFS_ABORTED;
    } else if (fs_ty == FS_FAT16) {
      if (n_clst >= 0xFFF5) {
        if (!pau_fixed && pau < 128) {
          pau <<= 1;
          continue;
        }
        return FR_MKFS_ABORTED;
      }
      if (n_clst <= 0xFF5) { /* too few clusters for FAT16: FAT12 it is */
        fs_ty = FS_FAT12;
        // Resets pau to pau_fixed so the automatic size is recomputed with the FAT12 limit of
        // 4000.
        pau = pau_fixed;
        continue;
      }
    } else {
      if (n_clst >= 0xFF5) {
        if (!pau_fixed && pau < 128) {
          pau <<= 1;
          continue;
        }
        return FR_MKFS_ABORTED;
      }
    }
    break;
  }

  FRESULT res;
  /* Partition table: boot code area zero, one entry starting at b_vol. */
  if (b_vol) {
    memset(buf, 0, SS);
    BYTE* pte = buf + MBR_Table;
    pte[0] = 0;
    chs(pte + 1, b_vol);
    // The partition type byte follows the file system type and, for FAT16, whether the volume is
    // below 0x10000 sectors.
    pte[4] = fs_ty == FS_FAT32 ? 0x0C : fs_ty == FS_FAT12 ? 0x01 : (sz_vol < 0x10000 ? 0x04 : 0x06);
    chs(pte + 5, b_vol + sz_vol - 1);
    st32(pte + 8, (DWORD)b_vol);
    st32(pte + 12, (DWORD)sz_vol);
    st16(buf + BS_55AA, 0xAA55);
    if (disk_write(0, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
  }

  /* Clear the system area (reserved sectors, FATs, root directory) past the
     boot record and FSINFO, then write those. */
  uint64_t sys_end = sz_rsv + sz_fat * n_fat + (fs_ty == FS_FAT32 ? pau : sz_dir);
  UINT keep = fs_ty == FS_FAT32 ? 2 : 1;
  res = write_zeros(buf, bufsect, b_vol + keep, sys_end - keep);
  if (res != FR_OK) return res;

  /* Each volume gets its own serial number: the time mixed with the
     kernel's random source (the time alone when that is not available). */
  DWORD vsn = (DWORD)time(0) ^ ((DWORD)clock() << 16);
  DWORD rnd;
  if (getrandom(&rnd, sizeof rnd, GRND_NONBLOCK) == (ssize_t)sizeof rnd) vsn ^= rnd;
  memset(buf, 0, SS);
  buf[BS_JmpBoot] = 0xEB;
  buf[BS_JmpBoot + 1] = 0xFE;
  buf[BS_JmpBoot + 2] = 0x90;
  memcpy(buf + BS_OEMName, "MSDOS5.0", 8);
  st16(buf + BPB_BytsPerSec, SS);
  buf[BPB_SecPerClus] = (BYTE)pau;
  st16(buf + BPB_RsvdSecCnt, (WORD)sz_rsv);
  buf[BPB_NumFATs] = (BYTE)n_fat;
  st16(buf + BPB_RootEntCnt, (WORD)(fs_ty == FS_FAT32 ? 0 : n_root));
  // The 16-bit total is used only on FAT12/16 volumes below 0x10000 sectors.
  if (sz_vol < 0x10000 && fs_ty != FS_FAT32) st16(buf + BPB_TotSec16, (WORD)sz_vol);
  else st32(buf + BPB_TotSec32, (DWORD)sz_vol);
  buf[BPB_Media] = 0xF8;
  st16(buf + BPB_SecPerTrk, 63);
  st16(buf + BPB_NumHeads, 255);
  st32(buf + BPB_HiddSec, (DWORD)b_vol);
  if (fs_ty == FS_FAT32) {
    st32(buf + BPB_FATSz32, (DWORD)sz_fat);
    st32(buf + BPB_RootClus32, 2);
    st16(buf + BPB_FSInfo32, 1);
    // The backup boot record sits at sector 6 and the FSINFO copy at sector 7, matching the writes
    // below.
    st16(buf + BPB_BkBootSec32, 6);
    buf[BS_DrvNum32] = 0x80;
    buf[BS_BootSig32] = 0x29;
    st32(buf + BS_VolID32, vsn);
    memcpy(buf + BS_VolLab32, "NO NAME    FAT32   ", 19);
  } else {
    st16(buf + BPB_FATSz16, (WORD)sz_fat);
    buf[BS_DrvNum] = 0x80;
    buf[BS_BootSig] = 0x29;
    st32(buf + BS_VolID, vsn);
    memcpy(buf + BS_VolLab, "NO NAME    FAT     ", 19);
  }
  st16(buf + BS_55AA, 0xAA55);
  if (disk_write(0, buf, b_vol, 1) != RES_OK) return FR_DISK_ERR;
  if (fs_ty == FS_FAT32) {
    if (disk_write(0, buf, b_vol + 6, 1) != RES_OK) return FR_DISK_ERR;
    memset(buf, 0, SS);
    st32(buf + FSI_LeadSig, 0x41615252);
    st32(buf + FSI_StrucSig, 0x61417272);
    // One cluster less than the total is free, because cluster 2 already holds the root directory.
    st32(buf + FSI_Free_Count, (DWORD)(n_clst - 1));
    st32(buf + FSI_Nxt_Free, 2);
    st32(buf + FSI_TrailSig, 0xAA550000);
    if (disk_write(0, buf, b_vol + 1, 1) != RES_OK) return FR_DISK_ERR;
    if (disk_write(0, buf, b_vol + 7, 1) != RES_OK) return FR_DISK_ERR;
  }

  /* First FAT sector of each copy: media byte, end marks, root chain. */
  memset(buf, 0, SS);
  if (fs_ty == FS_FAT32) {
    // Entries 0 and 1 are reserved, and entry 2 ends the one-cluster root chain.
    st32(buf + 0, 0x0FFFFFF8);
    st32(buf + 4, 0x0FFFFFFF);
    st32(buf + 8, 0x0FFFFFFF);
  } else if (fs_ty == FS_FAT16) {
    st32(buf, 0xFFFFFFF8);
  } else {
    st32(buf, 0x00FFFFF8);
  }
  // Only the first sector of each FAT copy needs writing, because the rest was zeroed above.
  for (UINT i = 0; i < n_fat; i++) {
    if (disk_write(0, buf, b_vol + sz_rsv + sz_fat * i, 1) != RES_OK) return FR_DISK_ERR;
  }
  if (disk_ioctl(0, CTRL_SYNC, 0) != RES_OK) return FR_DISK_ERR;
  return FR_OK;
}
