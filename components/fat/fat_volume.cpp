/* Volume registration and mounting, the sector window, the lock table and
   path lookup set-up. */
#include "fat_internal.h"

namespace fat {

// The one registered volume. get_drive accepts only drive 0, so every path operation and f_mount
// goes through this pointer.
FATFS* g_volume;
// Increases on each successful mount and is copied into fs->id, so handles stamped by an earlier
// mount fail the id comparison in validate.
WORD g_mount_id;
// A single slot. fs == 0 marks it free, and ctr counts readers, with 0x100 meaning one exclusive
// (non-read) holder.
FILESEM g_lock[1];
// Refreshed from the driver at every successful mount.
UINT g_max_run = DEFAULT_MAX_RUN;

// A failed query or a reported zero falls back to DEFAULT_MAX_RUN, so the result is never 0.
UINT ask_max_run(BYTE pdrv) {
  DWORD n = 0;
  if (disk_ioctl(pdrv, GET_MAX_RUN, &n) != RES_OK || n == 0) return DEFAULT_MAX_RUN;
  return (UINT)n;
}

// An entry matches only when all three of volume, cluster and offset agree.
int lock_find(FATFS* fs, CLST_t clu, DWORD ofs) {
  for (int i = 0; i < (int)(sizeof g_lock / sizeof g_lock[0]); i++) {
    if (g_lock[i].fs == fs && g_lock[i].clu == clu && g_lock[i].ofs == ofs) return i;
  }
  return -1;
}

int lock_free_slot(void) {
  for (int i = 0; i < (int)(sizeof g_lock / sizeof g_lock[0]); i++) {
    if (!g_lock[i].fs) return i;
  }
  return -1;
}

/* May the object (clu, ofs) be opened with the given access? */
FRESULT chk_lock(FATFS* fs, CLST_t clu, DWORD ofs, int acc) {
  int i = lock_find(fs, clu, ofs);
  if (i >= 0) {
    // Readers may share an object unless it is held exclusively; any other access to an open
    // object is refused.
    if (acc == LOCK_READ && g_lock[i].ctr != 0x100) return FR_OK;
    return FR_LOCKED;
  }
  // Removing an object that is not open needs no slot; opening it needs a free one.
  if (acc == LOCK_REMOVE || lock_free_slot() >= 0) return FR_OK;
  return FR_TOO_MANY_OPEN_FILES;
}

// Returns a 1-based slot id, so 0 can mean failure. For example, slot 0 is returned as id 1.
UINT inc_lock(FATFS* fs, CLST_t clu, DWORD ofs, int acc) {
  int i = lock_find(fs, clu, ofs);
  if (i < 0) {
    i = lock_free_slot();
    if (i < 0) return 0;
    g_lock[i].fs = fs;
    g_lock[i].clu = clu;
    g_lock[i].ofs = ofs;
    g_lock[i].ctr = 0;
  }
  // Exclusive access is refused while any reader or exclusive holder exists; a freshly claimed
  // slot has ctr 0 and passes.
  if (acc != LOCK_READ && g_lock[i].ctr) return 0;
  // Two read opens leave ctr at 2, while one write open sets 0x100.
  g_lock[i].ctr = acc != LOCK_READ ? 0x100 : g_lock[i].ctr + 1;
  return (UINT)i + 1;
}

void dec_lock(UINT id) {
  // Id 0 (the failure value of inc_lock) and out-of-range ids are ignored.
  if (id == 0 || id > sizeof g_lock / sizeof g_lock[0]) return;
  FILESEM* s = &g_lock[id - 1];
  UINT n = s->ctr;
  // An exclusive hold drops straight to zero and a reader count drops by one; at zero the slot is
  // freed.
  if (n == 0x100) n = 0;
  else if (n > 0) n--;
  s->ctr = n;
  if (n == 0) s->fs = 0;
}

// Frees every entry of fs at once, whatever its count.
void clear_lock(FATFS* fs) {
  for (int i = 0; i < (int)(sizeof g_lock / sizeof g_lock[0]); i++) {
    if (g_lock[i].fs == fs) g_lock[i].fs = 0;
  }
}

FRESULT sync_window(FATFS* fs) {
  // Only a dirty window is written. wflag is cleared before the mirror write, so a failed mirror
  // write is not retried.
  if (!fs->wflag) return FR_OK;
  if (disk_write(fs->pdrv, fs->win, fs->winsect, 1) != RES_OK) return FR_DISK_ERR;
  fs->wflag = 0;
  /* Keep the second FAT in step with the first. */
  if (fs->winsect - fs->fatbase < fs->fsize && fs->n_fats == 2) {
    // The copy goes to the same offset in the second FAT. With fatbase 32, fsize 100 and winsect
    // 40, it is also written to sector 140.
    if (disk_write(fs->pdrv, fs->win, fs->winsect + fs->fsize, 1) != RES_OK) return FR_DISK_ERR;
  }
  return FR_OK;
}

FRESULT move_window(FATFS* fs, LBA_t sect) {
  // A repeated request for the loaded sector costs no I/O.
  if (sect == fs->winsect) return FR_OK;
  // Dirty contents are flushed first, otherwise loading another sector would discard them.
  FRESULT res = sync_window(fs);
  if (res != FR_OK) return res;
  if (disk_read(fs->pdrv, fs->win, sect, 1) != RES_OK) {
    // After a failed read the buffer no longer matches any sector, so the next move_window
    // rereads.
    fs->winsect = LBA_NONE;
    return FR_DISK_ERR;
  }
  fs->winsect = sect;
  return FR_OK;
}

/* Writes back the window, the FSINFO sector when it changed, and flushes the
   drive. */
FRESULT sync_fs(FATFS* fs) {
  FRESULT res = sync_window(fs);
  if (res != FR_OK) return res;
  // Runs only when fsi_flag is exactly 1. A mount without a usable FSINFO sets 0x80, so a later |=
  // 1 gives 0x81 and nothing is written.
  if (fs->fs_type == FS_FAT32 && fs->fsi_flag == 1) {
    // The window is reused as scratch; sync_window above has already saved its contents.
    memset(fs->win, 0, SS);
    st32(fs->win + FSI_LeadSig, 0x41615252);
    st32(fs->win + FSI_StrucSig, 0x61417272);
    st32(fs->win + FSI_Free_Count, (DWORD)fs->free_clst);
    st32(fs->win + FSI_Nxt_Free, (DWORD)fs->last_clst);
    st32(fs->win + FSI_TrailSig, 0xAA550000);
    // Same sector find_volume reads FSINFO from. winsect is updated so the window is known to hold
    // it.
    fs->winsect = fs->volbase + 1;
    if (disk_write(fs->pdrv, fs->win, fs->winsect, 1) != RES_OK) {
      fs->winsect = LBA_NONE;
      return FR_DISK_ERR;
    }
    fs->fsi_flag = 0;
  }
  // Asks the driver to commit its own cached writes.
  if (disk_ioctl(fs->pdrv, CTRL_SYNC, 0) != RES_OK) return FR_DISK_ERR;
  return FR_OK;
}

/* Takes the drive prefix off the path: no prefix or "0:" is drive 0. */
int get_drive(const TCHAR** path) {
  // A null path counts as drive 0.
  const TCHAR* p = *path;
  if (!p) return 0;
  const TCHAR* q = p;
  while (*q && !is_sep(*q) && *q != ':') q++;
  // With no colon before the first separator or the end, the path is left untouched. For example,
  // "/a" stays "/a".
  if (*q != ':') return 0;
  // "0:/a" becomes "/a". Any other prefix, such as "1:x", gives -1 and leaves the path as is.
  if (q == p + 1 && p[0] == '0') {
    *path = q + 1;
    return 0;
  }
  return -1;
}

/* Boot record test: 0 FAT, 1 exFAT, 2 not FAT but signed (an MBR), 3 not
   FAT, 4 disk error. */
int check_fs(FATFS* fs, LBA_t sect) {
  // Forces a real read of sect, dropping any unsaved window contents instead of writing them back.
  fs->wflag = 0;
  fs->winsect = LBA_NONE;
  if (move_window(fs, sect) != FR_OK) return 4;
  const BYTE* b = fs->win;
  int sig = ld16(b + BS_55AA) == 0xAA55;
  // exFAT is recognised by its OEM name before the jump opcode test.
  if (memcmp(b + BS_OEMName, "EXFAT   ", 8) == 0) return 1;
  if (b[0] == 0xEB || b[0] == 0xE9 || b[0] == 0xE8) {
    // A FAT32 type string plus the 0xAA55 signature is accepted without further checks.
    if (sig && memcmp(b + BS_FilSysType32, "FAT32   ", 8) == 0) return 0;
    WORD spc = b[BPB_SecPerClus];
    // Otherwise the BPB must look like FAT12/16: sector size SS, a power-of-two cluster size, one
    // or two FATs, a fixed root and a 16-bit FAT size.
    if (ld16(b + BPB_BytsPerSec) == SS && spc != 0 && (spc & (spc - 1)) == 0 &&
        ld16(b + BPB_RsvdSecCnt) != 0 && (b[BPB_NumFATs] == 1 || b[BPB_NumFATs] == 2) &&
        ld16(b + BPB_RootEntCnt) != 0 &&
        (ld16(b + BPB_TotSec16) >= 128 || ld32(b + BPB_TotSec32) > 0xFFFF) &&
        ld16(b + BPB_FATSz16) != 0)
      return 0;
  }
  return sig ? 2 : 3;
}

FRESULT find_volume(FATFS* fs) {
  LBA_t bsect = 0;
  int fmt = check_fs(fs, 0);
  // A signed non-FAT sector 0 is treated as an MBR whose four primary entries are tried in order.
  if (fmt == 2) {
    DWORD starts[4];
    BYTE types[4];
    for (int i = 0; i < 4; i++) {
      // Entries are copied out first because each check_fs call overwrites the window.
      const BYTE* pte = fs->win + MBR_Table + i * SZ_PTE;
      types[i] = pte[4];
      starts[i] = ld32(pte + 8);
    }
    fmt = 3;
    for (int i = 0; i < 4; i++) {
      if (types[i] == 0 || starts[i] == 0) continue;
      fmt = check_fs(fs, starts[i]);
      if (fmt == 0) {
        bsect = starts[i];
        break;
      }
      // A disk error stops the scan; other results try the next entry. If no entry is tried, fmt
      // stays 3.
      if (fmt == 4) break;
    }
  }
  if (fmt == 4) return FR_DISK_ERR;
  if (fmt != 0) return FR_NO_FILESYSTEM;

  const BYTE* b = fs->win;
  if (ld16(b + BPB_BytsPerSec) != SS) return FR_NO_FILESYSTEM;
  DWORD fasize = ld16(b + BPB_FATSz16);
  if (fasize == 0) fasize = ld32(b + BPB_FATSz32);
  BYTE nfats = b[BPB_NumFATs];
  if (nfats != 1 && nfats != 2) return FR_NO_FILESYSTEM;
  WORD csize = b[BPB_SecPerClus];
  if (csize == 0 || (csize & (csize - 1))) return FR_NO_FILESYSTEM;
  WORD nroot = ld16(b + BPB_RootEntCnt);
  // Root entries are 32 bytes and must fill whole sectors; with SS 512 the count must be a
  // multiple of 16.
  if (nroot % (SS / 32)) return FR_NO_FILESYSTEM;
  DWORD tsect = ld16(b + BPB_TotSec16);
  if (tsect == 0) tsect = ld32(b + BPB_TotSec32);
  WORD nrsv = ld16(b + BPB_RsvdSecCnt);
  if (nrsv == 0 || fasize == 0) return FR_NO_FILESYSTEM;
  // Reserved plus FAT plus root sectors. For nrsv 1, fasize 9, two FATs and 224 root entries that
  // is 1 + 18 + 14 = 33.
  uint64_t sysect = (uint64_t)nrsv + (uint64_t)fasize * nfats + nroot / (SS / 32);
  if (tsect < sysect) return FR_NO_FILESYSTEM;
  // For tsect 2880 and csize 1 this gives 2847 clusters, so the volume is FAT12.
  uint64_t nclst = (tsect - sysect) / csize;
  if (nclst == 0) return FR_NO_FILESYSTEM;
  BYTE fs_type;
  if (nclst <= 0xFF5) fs_type = FS_FAT12;
  else if (nclst <= 0xFFF5) fs_type = FS_FAT16;
  else if (nclst <= 0x0FFFFFF5) fs_type = FS_FAT32;
  else return FR_NO_FILESYSTEM;

  // Cluster numbers start at 2, so entries 0 and 1 are counted without being data clusters.
  fs->n_fatent = (CLST_t)nclst + 2;
  fs->volbase = bsect;
  fs->fatbase = bsect + nrsv;
  fs->database = bsect + (LBA_t)sysect;
  fs->fsize = fasize;
  fs->n_fats = nfats;
  fs->csize = csize;
  fs->n_rootdir = nroot;
  uint64_t szbfat;
  if (fs_type == FS_FAT32) {
    if (ld16(b + BPB_FSVer32) != 0 || nroot != 0) return FR_NO_FILESYSTEM;
    fs->dirbase = ld32(b + BPB_RootClus32);
    if (fs->dirbase < 2 || fs->dirbase >= fs->n_fatent) return FR_NO_FILESYSTEM;
    // Bytes the FAT must hold. For FAT12 with n_fatent 2849 that is 4273 + 1 = 4274 bytes, which
    // needs 9 sectors of 512.
    szbfat = (uint64_t)fs->n_fatent * 4;
  } else {
    if (nroot == 0) return FR_NO_FILESYSTEM;
    fs->dirbase = fs->fatbase + (LBA_t)fasize * nfats;
    szbfat = fs_type == FS_FAT16 ? (uint64_t)fs->n_fatent * 2
                                 : (uint64_t)fs->n_fatent * 3 / 2 + (fs->n_fatent & 1);
  }
  if (fasize < (szbfat + SS - 1) / SS) return FR_NO_FILESYSTEM;

  fs->last_clst = fs->free_clst = CLST_NONE;
  fs->fsi_flag = 0x80;
  if (fs_type == FS_FAT32 && ld16(b + BPB_FSInfo32) == 1 && move_window(fs, bsect + 1) == FR_OK) {
    // Zero once the FSINFO sector is read, even if its signatures fail, so sync_fs may write it
    // later.
    fs->fsi_flag = 0;
    const BYTE* f = fs->win;
    if (ld32(f + FSI_LeadSig) == 0x41615252 && ld32(f + FSI_StrucSig) == 0x61417272 &&
        ld16(f + BS_55AA) == 0xAA55) {
      DWORD fr = ld32(f + FSI_Free_Count), nx = ld32(f + FSI_Nxt_Free);
      // Out-of-range values are ignored and the counts stay unknown.
      if (fr <= nclst) fs->free_clst = fr;
      if (nx >= 2 && nx < fs->n_fatent) fs->last_clst = nx;
    }
  }
  g_max_run = ask_max_run(fs->pdrv);
  fs->fs_type = fs_type;
  // Handles stamped with an earlier id stop validating.
  fs->id = ++g_mount_id;
  fs->cdir = 0;
  return FR_OK;
}

/* Makes sure the registered volume is mounted; write asks for a writable
   drive. */
FRESULT mount_volume(const TCHAR** path, FATFS** rfs, int write) {
  *rfs = 0;
  if (get_drive(path) != 0) return FR_INVALID_DRIVE;
  FATFS* fs = g_volume;
  if (!fs) return FR_NOT_ENABLED;
  *rfs = fs;
  // Already mounted and the drive still initialized: only the write-protect check remains.
  if (fs->fs_type) {
    DSTATUS st = disk_status(fs->pdrv);
    if (!(st & STA_NOINIT)) {
      if (write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
      return FR_OK;
    }
  }
  // Marked unmounted before re-initialising, so any failure below leaves no mounted state behind.
  fs->fs_type = 0;
  fs->pdrv = 0;
  clear_lock(fs);
  DSTATUS st = disk_initialize(fs->pdrv);
  if (st & STA_NOINIT) return FR_NOT_READY;
  if (write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
  return find_volume(fs);
}

FRESULT validate(FFOBJID* obj, FATFS** rfs) {
  // A handle is valid only while its volume is mounted under the same mount id and the drive is
  // initialized.
  if (obj && obj->fs && obj->fs->fs_type && obj->id == obj->fs->id &&
      !(disk_status(obj->fs->pdrv) & STA_NOINIT)) {
    *rfs = obj->fs;
    return FR_OK;
  }
  *rfs = 0;
  return FR_INVALID_OBJECT;
}

/* Prepares dp for a path operation on fs. */
void dir_init(DIR* dp, FATFS* fs) {
  memset(dp, 0, sizeof *dp);
  dp->obj.fs = fs;
  dp->obj.id = fs->id;
}

/* Looks a path up on fs from a fresh dp, with the caller's name buffers
   (kept on the caller's stack: no heap on the I/O path). */
FRESULT find_path(DIR* dp, FATFS* fs, const TCHAR* path, WCHAR* lfn, WCHAR* ent) {
  // follow_path gets the same lfn buffer that fs->lfnbuf now names.
  fs->lfnbuf = lfn;
  dir_init(dp, fs);
  return follow_path(dp, path, lfn, ent);
}

}  // namespace fat

using namespace fat;

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
  const TCHAR* rp = path;
  if (get_drive(&rp) != 0) return FR_INVALID_DRIVE;
  // The outgoing volume loses its locks and is marked unmounted.
  if (g_volume) {
    clear_lock(g_volume);
    g_volume->fs_type = 0;
  }
  if (fs) {
    fs->fs_type = 0;
    fs->pdrv = 0;
    fs->wflag = 0;
    fs->winsect = LBA_NONE;
  }
  g_volume = fs;
  // A null fs unregisters the volume. opt 1 mounts now; otherwise mounting waits for the first
  // mount_volume.
  if (!fs || opt != 1) return FR_OK;
  FATFS* mfs;
  return mount_volume(&path, &mfs, 0);
}

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
  const TCHAR* p = path ? path : "";
  FATFS* fs;
  FRESULT res = mount_volume(&p, &fs, 0);
  if (res != FR_OK) return res;
  if (fatfs) *fatfs = fs;
  // A count above the number of data clusters means unknown, so the whole FAT is scanned.
  if (fs->free_clst > fs->n_fatent - 2) {
    CLST_t n = 0;
    for (CLST_t c = 2; c < fs->n_fatent; c++) {
      CLST_t v = get_fat(fs, c);
      // CLST_NONE from get_fat is reported as a disk error and 1 as an internal error.
      if (v == CLST_NONE) return FR_DISK_ERR;
      if (v == 1) return FR_INT_ERR;
      if (v == 0) n++;
    }
    fs->free_clst = n;
    // Marks FSINFO as changed so sync_fs can store the new count.
    fs->fsi_flag |= 1;
  }
  if (nclst) *nclst = (DWORD)fs->free_clst;
  return FR_OK;
}

FRESULT f_chdir(const TCHAR* path) {
  if (!path) return FR_INVALID_NAME;
  FATFS* fs;
  FRESULT res = mount_volume(&path, &fs, 0);
  if (res != FR_OK) return res;
  WCHAR lfn[FAT_MAX_LFN + 1], ent[FAT_MAX_LFN + 1];
  DIR dj;
  res = find_path(&dj, fs, path, lfn, ent);
  if (res == FR_OK) {
    // A lookup that ended on the start directory itself takes dj's start cluster.
    if (dj.fn[11] & NS_NONAME) fs->cdir = dj.obj.sclust;
    else if (dj.dir[DIR_Attr] & AM_DIR) fs->cdir = dir_cluster(fs, ld_clust(fs, dj.dir));
    else res = FR_NO_PATH;
  }
  // A missing final component is reported as a missing path.
  return res == FR_NO_FILE ? FR_NO_PATH : res;
}

FRESULT f_chdrive(const TCHAR* path) {
  const TCHAR* p = path;
  if (!p) return FR_INVALID_DRIVE;
  // With a single drive there is nothing to switch; only the prefix is checked.
  return get_drive(&p) == 0 ? FR_OK : FR_INVALID_DRIVE;
}
