/* FAT12/16/32 volume layer: mounting, directories with long names, files,
   cluster allocation and formatting. Layouts follow the published FAT format;
   all buffers are in the caller's structures or on the stack. */
#include "fat_volume.h"

#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "diskio.h"

#define SS 512u
#define CODE_PAGE 936
#define CLST_NONE ((CLST_t)0xFFFFFFFFu) /* "not known" / disk error marker */
#define LBA_NONE ((LBA_t)0 - 1)
#define DIR_NONE 0xFFFFFFFFu
#define MAX_DIR_BYTES 0x200000u   /* 65536 entries */
#define MAX_FILE_SIZE 0xFFFFFFFFu /* 32-bit size field */
/* Sectors moved by one disk_read/disk_write of file data at most: a run of
   contiguous clusters goes in one call (a card or key charges per command),
   never more than the largest cluster, which every drive adaptor takes. */
#define MAX_RUN 128u

/* Directory entry fields */
#define DIR_Name 0
#define DIR_Attr 11
#define DIR_NTres 12
#define DIR_CrtTime10 13
#define DIR_CrtTime 14
#define DIR_CrtDate 16
#define DIR_LstAccDate 18
#define DIR_FstClusHI 20
#define DIR_WrtTime 22
#define DIR_WrtDate 24
#define DIR_FstClusLO 26
#define DIR_FileSize 28
#define LDIR_Ord 0
#define LDIR_Attr 11
#define LDIR_Type 12
#define LDIR_Chksum 13
#define LDIR_FstClusLO 26
#define AM_LFN 0x0F
#define AM_MASK 0x3F
#define DDEM 0xE5  /* deleted entry mark */
#define RDDEM 0x05 /* stands for a leading 0xE5 byte of a name */
#define LLEF 0x40  /* last long-name entry flag */
#define NT_BODY 0x08 /* lower-case body (DIR_NTres) */
#define NT_EXT 0x10  /* lower-case extension */

/* Boot record fields */
#define BS_JmpBoot 0
#define BS_OEMName 3
#define BPB_BytsPerSec 11
#define BPB_SecPerClus 13
#define BPB_RsvdSecCnt 14
#define BPB_NumFATs 16
#define BPB_RootEntCnt 17
#define BPB_TotSec16 19
#define BPB_Media 21
#define BPB_FATSz16 22
#define BPB_SecPerTrk 24
#define BPB_NumHeads 26
#define BPB_HiddSec 28
#define BPB_TotSec32 32
#define BS_DrvNum 36
#define BS_BootSig 38
#define BS_VolID 39
#define BS_VolLab 43
#define BS_FilSysType 54
#define BPB_FATSz32 36
#define BPB_ExtFlags32 40
#define BPB_FSVer32 42
#define BPB_RootClus32 44
#define BPB_FSInfo32 48
#define BPB_BkBootSec32 50
#define BS_DrvNum32 64
#define BS_BootSig32 66
#define BS_VolID32 67
#define BS_VolLab32 71
#define BS_FilSysType32 82
#define BS_55AA 510
#define FSI_LeadSig 0
#define FSI_StrucSig 484
#define FSI_Free_Count 488
#define FSI_Nxt_Free 492
#define FSI_TrailSig 508
#define MBR_Table 446
#define SZ_PTE 16

/* File state bits kept in FIL.flag beside the mode bits */
#define FA_SEEKEND 0x20
#define FA_MODIFIED 0x40
#define FA_DIRTY 0x80

/* Name status (DIR.fn[11]) */
#define NS_LOSS 0x01   /* 8.3 alias is not the name itself: needs a tail */
#define NS_LFN 0x02    /* name needs long-name entries */
#define NS_LAST 0x04   /* last element of the path */
#define NS_BODY 0x08   /* body all lower case */
#define NS_EXT 0x10    /* extension all lower case */
#define NS_DOT 0x20    /* "." or ".." */
#define NS_NONAME 0x80 /* the path names a directory itself */

/* Lock-table access kinds */
#define LOCK_READ 0
#define LOCK_WRITE 1
#define LOCK_REMOVE 2
#define LOCK_DIR_OFS 0xFFFFFFFFu /* key offset of an opened directory */

static FATFS* g_volume;  /* the one logical drive */
static WORD g_mount_id;  /* incremented on every mount */
static FILESEM g_lock[1];

/* ---- little-endian helpers ---- */

static WORD ld16(const BYTE* p) { return (WORD)(p[0] | (p[1] << 8)); }
static DWORD ld32(const BYTE* p) {
  return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}
static void st16(BYTE* p, WORD v) {
  p[0] = (BYTE)v;
  p[1] = (BYTE)(v >> 8);
}
static void st32(BYTE* p, DWORD v) {
  p[0] = (BYTE)v;
  p[1] = (BYTE)(v >> 8);
  p[2] = (BYTE)(v >> 16);
  p[3] = (BYTE)(v >> 24);
}

static int is_lead(BYTE c) { return c >= 0x81 && c <= 0xFE; }
static int is_trail(BYTE c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }
static int is_sep(TCHAR c) { return c == '/' || c == '\\'; }

/* ---- lock table ---- */

static int lock_find(FATFS* fs, CLST_t clu, DWORD ofs) {
  for (int i = 0; i < (int)(sizeof g_lock / sizeof g_lock[0]); i++) {
    if (g_lock[i].fs == fs && g_lock[i].clu == clu && g_lock[i].ofs == ofs) return i;
  }
  return -1;
}

static int lock_free_slot(void) {
  for (int i = 0; i < (int)(sizeof g_lock / sizeof g_lock[0]); i++) {
    if (!g_lock[i].fs) return i;
  }
  return -1;
}

/* May the object (clu, ofs) be opened with the given access? */
static FRESULT chk_lock(FATFS* fs, CLST_t clu, DWORD ofs, int acc) {
  int i = lock_find(fs, clu, ofs);
  if (i >= 0) {
    if (acc == LOCK_READ && g_lock[i].ctr != 0x100) return FR_OK;
    return FR_LOCKED;
  }
  if (acc == LOCK_REMOVE || lock_free_slot() >= 0) return FR_OK;
  return FR_TOO_MANY_OPEN_FILES;
}

static UINT inc_lock(FATFS* fs, CLST_t clu, DWORD ofs, int acc) {
  int i = lock_find(fs, clu, ofs);
  if (i < 0) {
    i = lock_free_slot();
    if (i < 0) return 0;
    g_lock[i].fs = fs;
    g_lock[i].clu = clu;
    g_lock[i].ofs = ofs;
    g_lock[i].ctr = 0;
  }
  if (acc != LOCK_READ && g_lock[i].ctr) return 0;
  g_lock[i].ctr = acc != LOCK_READ ? 0x100 : g_lock[i].ctr + 1;
  return (UINT)i + 1;
}

static void dec_lock(UINT id) {
  if (id == 0 || id > sizeof g_lock / sizeof g_lock[0]) return;
  FILESEM* s = &g_lock[id - 1];
  UINT n = s->ctr;
  if (n == 0x100) n = 0;
  else if (n > 0) n--;
  s->ctr = n;
  if (n == 0) s->fs = 0;
}

static void clear_lock(FATFS* fs) {
  for (int i = 0; i < (int)(sizeof g_lock / sizeof g_lock[0]); i++) {
    if (g_lock[i].fs == fs) g_lock[i].fs = 0;
  }
}

/* ---- sector window ---- */

static FRESULT sync_window(FATFS* fs) {
  if (!fs->wflag) return FR_OK;
  if (disk_write(fs->pdrv, fs->win, fs->winsect, 1) != RES_OK) return FR_DISK_ERR;
  fs->wflag = 0;
  /* Keep the second FAT in step with the first. */
  if (fs->winsect - fs->fatbase < fs->fsize && fs->n_fats == 2) {
    if (disk_write(fs->pdrv, fs->win, fs->winsect + fs->fsize, 1) != RES_OK) return FR_DISK_ERR;
  }
  return FR_OK;
}

static FRESULT move_window(FATFS* fs, LBA_t sect) {
  if (sect == fs->winsect) return FR_OK;
  FRESULT res = sync_window(fs);
  if (res != FR_OK) return res;
  if (disk_read(fs->pdrv, fs->win, sect, 1) != RES_OK) {
    fs->winsect = LBA_NONE;
    return FR_DISK_ERR;
  }
  fs->winsect = sect;
  return FR_OK;
}

/* Writes back the window, the FSINFO sector when it changed, and flushes the
   drive. */
static FRESULT sync_fs(FATFS* fs) {
  FRESULT res = sync_window(fs);
  if (res != FR_OK) return res;
  if (fs->fs_type == FS_FAT32 && fs->fsi_flag == 1) {
    memset(fs->win, 0, SS);
    st32(fs->win + FSI_LeadSig, 0x41615252);
    st32(fs->win + FSI_StrucSig, 0x61417272);
    st32(fs->win + FSI_Free_Count, (DWORD)fs->free_clst);
    st32(fs->win + FSI_Nxt_Free, (DWORD)fs->last_clst);
    st32(fs->win + FSI_TrailSig, 0xAA550000);
    fs->winsect = fs->volbase + 1;
    if (disk_write(fs->pdrv, fs->win, fs->winsect, 1) != RES_OK) {
      fs->winsect = LBA_NONE;
      return FR_DISK_ERR;
    }
    fs->fsi_flag = 0;
  }
  if (disk_ioctl(fs->pdrv, CTRL_SYNC, 0) != RES_OK) return FR_DISK_ERR;
  return FR_OK;
}

/* ---- FAT access ---- */

static LBA_t clst2sect(FATFS* fs, CLST_t clst) {
  clst -= 2;
  if (clst >= fs->n_fatent - 2) return 0;
  return fs->database + (LBA_t)fs->csize * clst;
}

/* Value of a FAT entry: the next cluster, 0 free, >= n_fatent end of chain,
   1 on an invalid argument, CLST_NONE on a disk error. */
static CLST_t get_fat(FATFS* fs, CLST_t clst) {
  if (clst < 2 || clst >= fs->n_fatent) return 1;
  switch (fs->fs_type) {
    case FS_FAT12: {
      UINT bc = (UINT)clst + (UINT)clst / 2;
      if (move_window(fs, fs->fatbase + bc / SS) != FR_OK) return CLST_NONE;
      UINT w = fs->win[bc % SS];
      bc++;
      if (move_window(fs, fs->fatbase + bc / SS) != FR_OK) return CLST_NONE;
      w |= (UINT)fs->win[bc % SS] << 8;
      return (clst & 1) ? (w >> 4) : (w & 0xFFF);
    }
    case FS_FAT16:
      if (move_window(fs, fs->fatbase + clst / (SS / 2)) != FR_OK) return CLST_NONE;
      return ld16(fs->win + clst * 2 % SS);
    case FS_FAT32:
      if (move_window(fs, fs->fatbase + clst / (SS / 4)) != FR_OK) return CLST_NONE;
      return ld32(fs->win + clst * 4 % SS) & 0x0FFFFFFF;
    default:
      return 1;
  }
}

static FRESULT put_fat(FATFS* fs, CLST_t clst, CLST_t val) {
  if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
  FRESULT res;
  switch (fs->fs_type) {
    case FS_FAT12: {
      UINT bc = (UINT)clst + (UINT)clst / 2;
      res = move_window(fs, fs->fatbase + bc / SS);
      if (res != FR_OK) return res;
      BYTE* p = fs->win + bc % SS;
      *p = (clst & 1) ? (BYTE)((*p & 0x0F) | ((BYTE)val << 4)) : (BYTE)val;
      fs->wflag = 1;
      bc++;
      res = move_window(fs, fs->fatbase + bc / SS);
      if (res != FR_OK) return res;
      p = fs->win + bc % SS;
      *p = (clst & 1) ? (BYTE)(val >> 4) : (BYTE)((*p & 0xF0) | ((BYTE)(val >> 8) & 0x0F));
      fs->wflag = 1;
      return FR_OK;
    }
    case FS_FAT16:
      res = move_window(fs, fs->fatbase + clst / (SS / 2));
      if (res != FR_OK) return res;
      st16(fs->win + clst * 2 % SS, (WORD)val);
      fs->wflag = 1;
      return FR_OK;
    case FS_FAT32: {
      res = move_window(fs, fs->fatbase + clst / (SS / 4));
      if (res != FR_OK) return res;
      BYTE* p = fs->win + clst * 4 % SS;
      st32(p, (DWORD)((val & 0x0FFFFFFF) | (ld32(p) & 0xF0000000)));
      fs->wflag = 1;
      return FR_OK;
    }
    default:
      return FR_INT_ERR;
  }
}

static CLST_t eoc_mark(void) { return 0x0FFFFFFF; }

static void note_free_change(FATFS* fs, int delta) {
  if (fs->free_clst <= fs->n_fatent - 2) {
    fs->free_clst = (CLST_t)((int64_t)fs->free_clst + delta);
  }
  fs->fsi_flag |= 1;
}

/* Frees the chain starting at clst; when pclst is not 0 it becomes the new
   end of the chain. */
static FRESULT remove_chain(FATFS* fs, CLST_t clst, CLST_t pclst) {
  if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
  FRESULT res;
  if (pclst != 0) {
    res = put_fat(fs, pclst, eoc_mark());
    if (res != FR_OK) return res;
  }
  CLST_t guard = fs->n_fatent;
  do {
    CLST_t nxt = get_fat(fs, clst);
    if (nxt == 0) break; /* already free: a damaged chain ends here */
    if (nxt == 1) return FR_INT_ERR;
    if (nxt == CLST_NONE) return FR_DISK_ERR;
    res = put_fat(fs, clst, 0);
    if (res != FR_OK) return res;
    note_free_change(fs, +1);
    clst = nxt;
  } while (clst < fs->n_fatent && --guard);
  return FR_OK;
}

/* Next-fit search for a free cluster after the allocation hint, wrapping once
   around the FAT. Returns 0 when the volume is full. */
static CLST_t find_free(FATFS* fs) {
  CLST_t scl = fs->last_clst;
  if (scl < 2 || scl >= fs->n_fatent) scl = 1;
  CLST_t ncl = scl;
  for (;;) {
    ncl++;
    if (ncl >= fs->n_fatent) {
      ncl = 2;
      if (ncl > scl) return 0;
    }
    CLST_t cs = get_fat(fs, ncl);
    if (cs == 0) return ncl;
    if (cs == 1 || cs == CLST_NONE) return cs;
    if (ncl == scl) return 0;
  }
}

/* The cluster a chain ending at clst (or a new chain when clst is 0) would
   take next, without writing anything: the one directly after clst when it
   is free, otherwise the next-fit scan. 0 when the volume is full, 1 or
   CLST_NONE on errors. */
static CLST_t pick_free(FATFS* fs, CLST_t clst) {
  if (clst != 0 && clst + 1 < fs->n_fatent) {
    CLST_t cs = get_fat(fs, clst + 1);
    if (cs == 1 || cs == CLST_NONE) return cs;
    if (cs == 0) return clst + 1;
  }
  return find_free(fs);
}

/* Links the free cluster ncl behind clst (or makes it a chain of its own
   when clst is 0). The end mark goes in first, so that a cut between the two
   FAT writes leaves at most a lost cluster. */
static FRESULT link_cluster(FATFS* fs, CLST_t clst, CLST_t ncl) {
  FRESULT res = put_fat(fs, ncl, eoc_mark());
  if (res == FR_OK && clst != 0) res = put_fat(fs, clst, ncl);
  if (res != FR_OK) return res;
  fs->last_clst = ncl;
  note_free_change(fs, -1);
  return FR_OK;
}

/* Extends the chain whose last cluster is clst (or starts a new chain when
   clst is 0). Returns the following cluster (an existing one when clst is
   not the last), 0 when the volume is full, 1 or CLST_NONE on errors. */
static CLST_t create_chain(FATFS* fs, CLST_t clst) {
  if (clst != 0) {
    CLST_t cs = get_fat(fs, clst);
    if (cs < 2) return 1;
    if (cs == CLST_NONE) return cs;
    if (cs < fs->n_fatent) return cs;
  }
  CLST_t ncl = pick_free(fs, clst);
  if (ncl == 0 || ncl == 1 || ncl == CLST_NONE) return ncl;
  FRESULT res = link_cluster(fs, clst, ncl);
  if (res != FR_OK) return res == FR_DISK_ERR ? CLST_NONE : 1;
  return ncl;
}

/* Checks before an entry is removed that remove_chain can free its chain in
   full: a start or a link outside the volume's clusters (get_fat's 1) would
   stop it half way. A free cluster ends a damaged chain, and a loop ends
   where remove_chain meets a cluster it has freed, so both pass. */
static FRESULT check_chain(FATFS* fs, CLST_t clst) {
  for (CLST_t n = 0; n < fs->n_fatent; n++) {
    CLST_t nxt = get_fat(fs, clst);
    if (nxt == CLST_NONE) return FR_DISK_ERR;
    if (nxt == 1) return FR_INT_ERR;
    if (nxt == 0 || nxt >= fs->n_fatent) return FR_OK;
    clst = nxt;
  }
  return FR_OK;
}

/* ---- directory entry helpers ---- */

static CLST_t ld_clust(FATFS* fs, const BYTE* dir) {
  CLST_t cl = ld16(dir + DIR_FstClusLO);
  if (fs->fs_type == FS_FAT32) cl |= (CLST_t)ld16(dir + DIR_FstClusHI) << 16;
  return cl;
}

static void st_clust(FATFS* fs, BYTE* dir, CLST_t cl) {
  st16(dir + DIR_FstClusLO, (WORD)cl);
  if (fs->fs_type == FS_FAT32) st16(dir + DIR_FstClusHI, (WORD)(cl >> 16));
}

/* Directory start cluster as kept in objects: 0 stands for the root. */
static CLST_t dir_cluster(FATFS* fs, CLST_t cl) {
  return (fs->fs_type == FS_FAT32 && cl == fs->dirbase) ? 0 : cl;
}

static void stamp(BYTE* dir, int created) {
  DWORD tm = get_fattime();
  if (created) {
    dir[DIR_CrtTime10] = 0;
    st32(dir + DIR_CrtTime, tm);
  }
  st32(dir + DIR_WrtTime, tm);
  st16(dir + DIR_LstAccDate, (WORD)(tm >> 16));
}

static BYTE sum_sfn(const BYTE* name) {
  BYTE sum = 0;
  for (int i = 0; i < 11; i++) sum = (BYTE)(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

static const BYTE lfn_ofs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

/* Collects the characters of one long-name entry into lfn. */
static int pick_lfn(WCHAR* lfn, const BYTE* dir) {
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

static void put_lfn(const WCHAR* lfn, BYTE* dir, BYTE ord, BYTE sum, int last) {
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

/* ---- directory traversal ---- */

/* Positions dp at byte offset ofs of its directory. */
static FRESULT dir_sdi(DIR* dp, DWORD ofs) {
  FATFS* fs = dp->obj.fs;
  if (ofs >= MAX_DIR_BYTES || ofs % 32) return FR_INT_ERR;
  dp->dptr = ofs;
  CLST_t clst = dp->obj.sclust;
  if (clst == 0 && fs->fs_type == FS_FAT32) clst = fs->dirbase;
  LBA_t sect;
  if (clst == 0) { /* fixed root directory of FAT12/16 */
    if (ofs / 32 >= fs->n_rootdir) return FR_INT_ERR;
    sect = fs->dirbase;
  } else {
    DWORD csz = (DWORD)fs->csize * SS;
    while (ofs >= csz) {
      clst = get_fat(fs, clst);
      if (clst == CLST_NONE) return FR_DISK_ERR;
      if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
      ofs -= csz;
    }
    sect = clst2sect(fs, clst);
    if (sect == 0) return FR_INT_ERR;
  }
  dp->clust = clst;
  dp->sect = sect + ofs / SS;
  dp->dir = fs->win + ofs % SS;
  return FR_OK;
}

/* Fills a freshly allocated directory cluster with zeros. The window ends up
   holding its first sector. */
static FRESULT dir_clear(FATFS* fs, CLST_t clst) {
  FRESULT res = sync_window(fs);
  if (res != FR_OK) return res;
  LBA_t sect = clst2sect(fs, clst);
  memset(fs->win, 0, SS);
  fs->winsect = sect;
  for (UINT n = 0; n < fs->csize; n++) {
    if (disk_write(fs->pdrv, fs->win, sect + n, 1) != RES_OK) {
      fs->winsect = LBA_NONE;
      return FR_DISK_ERR;
    }
  }
  return FR_OK;
}

/* Moves to the next entry; with stretch, a full directory grows by one
   cluster. FR_NO_FILE at the end, FR_DENIED when it cannot grow. */
static FRESULT dir_next(DIR* dp, int stretch) {
  FATFS* fs = dp->obj.fs;
  if (dp->sect == 0) return FR_NO_FILE;
  DWORD ofs = dp->dptr + 32;
  if (ofs >= MAX_DIR_BYTES) {
    dp->sect = 0;
    return FR_NO_FILE;
  }
  if (ofs % SS == 0) {
    dp->sect++;
    if (dp->clust == 0) { /* fixed root */
      if (ofs / 32 >= fs->n_rootdir) {
        dp->sect = 0;
        return stretch ? FR_DENIED : FR_NO_FILE;
      }
    } else if ((ofs / SS & (fs->csize - 1u)) == 0) {
      CLST_t clst = get_fat(fs, dp->clust);
      if (clst <= 1) return FR_INT_ERR;
      if (clst == CLST_NONE) return FR_DISK_ERR;
      if (clst >= fs->n_fatent) {
        if (!stretch) {
          dp->sect = 0;
          return FR_NO_FILE;
        }
        /* Zero the cluster before linking it: a cut in between must not
           show stale sectors as entries of this directory. */
        clst = pick_free(fs, dp->clust);
        if (clst == 0) return FR_DENIED;
        if (clst == 1) return FR_INT_ERR;
        if (clst == CLST_NONE) return FR_DISK_ERR;
        FRESULT res = dir_clear(fs, clst);
        if (res == FR_OK) res = link_cluster(fs, dp->clust, clst);
        if (res != FR_OK) return res;
      }
      dp->clust = clst;
      dp->sect = clst2sect(fs, clst);
      if (dp->sect == 0) return FR_INT_ERR;
    }
  }
  dp->dptr = ofs;
  dp->dir = fs->win + ofs % SS;
  return FR_OK;
}

/* Finds nent consecutive free entries; dp ends at the last of them. */
static FRESULT dir_alloc(DIR* dp, UINT nent) {
  FRESULT res = dir_sdi(dp, 0);
  UINT n = 0;
  while (res == FR_OK) {
    res = move_window(dp->obj.fs, dp->sect);
    if (res != FR_OK) break;
    if (dp->dir[DIR_Name] == DDEM || dp->dir[DIR_Name] == 0) {
      if (++n == nent) return FR_OK;
    } else {
      n = 0;
    }
    res = dir_next(dp, 1);
  }
  return res == FR_NO_FILE ? FR_DENIED : res;
}

/* Reads entries from the current position up to the next file or directory
   (volume labels and dot entries are passed over). On FR_OK dp->dir is the
   short entry, dp->blk_ofs the offset of its long-name entries (DIR_NONE if it
   has no valid ones) and lfn the long name. FR_NO_FILE at the end. */
static FRESULT dir_read(DIR* dp, WCHAR* lfn) {
  FATFS* fs = dp->obj.fs;
  BYTE ord = 0xFF, sum = 0xFF;
  dp->blk_ofs = DIR_NONE;
  while (dp->sect) {
    FRESULT res = move_window(fs, dp->sect);
    if (res != FR_OK) return res;
    BYTE c = dp->dir[DIR_Name];
    if (c == 0) {
      dp->sect = 0;
      return FR_NO_FILE;
    }
    BYTE a = dp->dir[DIR_Attr] & AM_MASK;
    if (c == DDEM || c == '.') {
      ord = 0xFF;
    } else if (a == AM_LFN) {
      if (c & LLEF) {
        sum = dp->dir[LDIR_Chksum];
        c &= (BYTE)~LLEF;
        ord = c;
        dp->blk_ofs = dp->dptr;
      }
      ord = (c == ord && sum == dp->dir[LDIR_Chksum] && pick_lfn(lfn, dp->dir)) ? (BYTE)(ord - 1) : 0xFF;
    } else if (a & AM_VOL) {
      ord = 0xFF;
    } else {
      if (ord != 0 || sum != sum_sfn(dp->dir)) dp->blk_ofs = DIR_NONE;
      if (dp->blk_ofs == DIR_NONE) lfn[0] = 0;
      return FR_OK;
    }
    if (ord == 0xFF) dp->blk_ofs = DIR_NONE;
    res = dir_next(dp, 0);
    if (res != FR_OK) return res;
  }
  return FR_NO_FILE;
}

static int lfn_equal(const WCHAR* a, const WCHAR* b) {
  for (;; a++, b++) {
    if (ff_wtoupper(*a) != ff_wtoupper(*b)) return 0;
    if (*a == 0) return 1;
  }
}

/* Looks for the name in dp->fn / lfn in the directory of dp. With lfn NULL
   only the 8.3 names are compared. ent receives the long name of the entry
   found (empty when it has none). */
static FRESULT dir_find(DIR* dp, const WCHAR* lfn, WCHAR* ent) {
  FRESULT res = dir_sdi(dp, 0);
  if (res != FR_OK) return res;
  for (;;) {
    res = dir_read(dp, ent);
    if (res != FR_OK) return res;
    int match = 0;
    if (lfn && dp->blk_ofs != DIR_NONE && lfn_equal(ent, lfn)) match = 1;
    if (!match && !(dp->fn[11] & NS_LOSS) && memcmp(dp->dir, dp->fn, 11) == 0) match = 1;
    if (match) return FR_OK;
    res = dir_next(dp, 0);
    if (res != FR_OK) return res;
  }
}

/* ---- names ---- */

static int wcslen16(const WCHAR* s) {
  int n = 0;
  while (s[n]) n++;
  return n;
}

/* Parses one path element into lfn (UTF-16) and dp->fn (8.3 alias with the
   name status in fn[11]); *path advances past it. */
static FRESULT create_name(DIR* dp, const TCHAR** path, WCHAR* lfn) {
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
static void gen_numname(BYTE* dst, const BYTE* src, const WCHAR* lfn, UINT seq) {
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

/* Adds the entry named by dp->fn and lfn to the directory of dp; dp ends at
   the new short entry, which is zeroed apart from its name. */
static FRESULT dir_register(DIR* dp, const WCHAR* lfn, WCHAR* scratch) {
  FATFS* fs = dp->obj.fs;
  if (dp->fn[11] & (NS_DOT | NS_NONAME)) return FR_INVALID_NAME;
  UINT len = (UINT)wcslen16(lfn);
  /* A listing gives names back in code page 936 in at most FAT_MAX_LFN
     bytes; a longer name (more than 127 double-byte characters) could only
     ever be listed by its alias, so none is created. Names already on the
     volume stay reachable. */
  UINT nbytes = 0;
  for (UINT k = 0; k < len; k++) nbytes += ff_uni2oem(lfn[k], CODE_PAGE) >= 0x100 ? 2 : 1;
  if (nbytes > FAT_MAX_LFN) return FR_INVALID_NAME;
  BYTE sn[12];
  memcpy(sn, dp->fn, 12);
  FRESULT res;
  if (sn[11] & NS_LFN) {
    UINT n = (sn[11] & NS_LOSS) ? 1 : 0;
    dp->fn[11] = 0; /* compare aliases exactly */
    for (; n < 100; n++) {
      if (n == 0) memcpy(dp->fn, sn, 11);
      else gen_numname(dp->fn, sn, lfn, n);
      res = dir_find(dp, 0, scratch);
      if (res != FR_OK) break;
    }
    if (n == 100) return FR_DENIED;
    if (res != FR_NO_FILE) return res;
    dp->fn[11] = sn[11];
  }
  UINT nent = (sn[11] & NS_LFN) ? (len + 12) / 13 + 1 : 1;
  res = dir_alloc(dp, nent);
  if (res != FR_OK) return res;
  DWORD blk = DIR_NONE;
  if (nent > 1) {
    blk = dp->dptr - (nent - 1) * 32;
    res = dir_sdi(dp, blk);
    if (res != FR_OK) return res;
    BYTE sum = sum_sfn(dp->fn);
    for (UINT k = nent - 1; k > 0; k--) {
      res = move_window(fs, dp->sect);
      if (res != FR_OK) return res;
      put_lfn(lfn, dp->dir, (BYTE)k, sum, k == nent - 1);
      fs->wflag = 1;
      res = dir_next(dp, 0);
      if (res != FR_OK) return res;
    }
  }
  res = move_window(fs, dp->sect);
  if (res != FR_OK) return res;
  memset(dp->dir, 0, 32);
  memcpy(dp->dir + DIR_Name, dp->fn, 11);
  dp->dir[DIR_NTres] = dp->fn[11] & (NS_BODY | NS_EXT);
  fs->wflag = 1;
  dp->blk_ofs = blk;
  return FR_OK;
}

/* Marks the entry of dp and its long-name entries deleted. */
static FRESULT dir_remove(DIR* dp) {
  FATFS* fs = dp->obj.fs;
  DWORD last = dp->dptr;
  FRESULT res = dir_sdi(dp, dp->blk_ofs == DIR_NONE ? last : dp->blk_ofs);
  while (res == FR_OK) {
    res = move_window(fs, dp->sect);
    if (res != FR_OK) break;
    dp->dir[DIR_Name] = DDEM;
    fs->wflag = 1;
    if (dp->dptr >= last) break;
    res = dir_next(dp, 0);
  }
  return res == FR_NO_FILE ? FR_INT_ERR : res;
}

/* Copies the 8.3 name of dir into out as "NAME.EXT"; with lower, applies
   the lower-case flags of the entry. */
static void format_sfn(const BYTE* dir, TCHAR* out, int lower) {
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

static void get_fileinfo(DIR* dp, const WCHAR* lfn, FILINFO* fno) {
  const BYTE* dir = dp->dir;
  format_sfn(dir, fno->altname, 0);
  fno->fname[0] = 0;
  if (dp->blk_ofs != DIR_NONE && lfn[0]) {
    UINT j = 0;
    for (const WCHAR* p = lfn; *p; p++) {
      WCHAR code = ff_uni2oem(*p, CODE_PAGE);
      if (code == 0 || j + (code >= 0x100 ? 2 : 1) > FAT_MAX_LFN) {
        j = 0;
        break;
      }
      if (code >= 0x100) fno->fname[j++] = (TCHAR)(code >> 8);
      fno->fname[j++] = (TCHAR)code;
    }
    fno->fname[j] = 0;
  }
  if (fno->fname[0] == 0) format_sfn(dir, fno->fname, 1);
  fno->fattrib = dir[DIR_Attr] & AM_MASK;
  fno->fsize = (dir[DIR_Attr] & AM_DIR) ? 0 : ld32(dir + DIR_FileSize);
  fno->ftime = ld16(dir + DIR_WrtTime);
  fno->fdate = ld16(dir + DIR_WrtDate);
}

/* ---- paths and mounting ---- */

/* Takes the drive prefix off the path: no prefix or "0:" is drive 0. */
static int get_drive(const TCHAR** path) {
  const TCHAR* p = *path;
  if (!p) return 0;
  const TCHAR* q = p;
  while (*q && !is_sep(*q) && *q != ':') q++;
  if (*q != ':') return 0;
  if (q == p + 1 && p[0] == '0') {
    *path = q + 1;
    return 0;
  }
  return -1;
}

/* Resolves path to an entry: dp->dir is the entry (with its long name in
   ent) or, with NS_NONAME in fn[11], dp->obj.sclust is the directory named. */
static FRESULT follow_path(DIR* dp, const TCHAR* path, WCHAR* lfn, WCHAR* ent) {
  FATFS* fs = dp->obj.fs;
  if (is_sep(*path)) {
    while (is_sep(*path)) path++;
    dp->obj.sclust = 0;
  } else {
    dp->obj.sclust = fs->cdir;
  }
  dp->obj.attr = AM_DIR;
  dp->blk_ofs = DIR_NONE;
  ent[0] = 0;
  if (*path == 0) {
    dp->fn[11] = NS_NONAME;
    return dir_sdi(dp, 0);
  }
  for (;;) {
    FRESULT res = create_name(dp, &path, lfn);
    if (res != FR_OK) return res;
    BYTE ns = dp->fn[11];
    if (ns & NS_DOT) {
      if (dp->fn[1] == '.' && dp->obj.sclust != 0) { /* go to the parent */
        res = dir_sdi(dp, 32);
        if (res != FR_OK) return res;
        res = move_window(fs, dp->sect);
        if (res != FR_OK) return res;
        if (memcmp(dp->dir, "..         ", 11) != 0) return FR_NO_PATH;
        dp->obj.sclust = dir_cluster(fs, ld_clust(fs, dp->dir));
      }
      if (ns & NS_LAST) {
        dp->fn[11] = NS_NONAME | NS_LAST;
        return dir_sdi(dp, 0);
      }
      continue;
    }
    res = dir_find(dp, lfn, ent);
    if (res != FR_OK) {
      if (res == FR_NO_FILE && !(ns & NS_LAST)) res = FR_NO_PATH;
      return res;
    }
    if (ns & NS_LAST) return FR_OK;
    if (!(dp->dir[DIR_Attr] & AM_DIR)) return FR_NO_PATH;
    dp->obj.sclust = dir_cluster(fs, ld_clust(fs, dp->dir));
  }
}

/* Boot record test: 0 FAT, 1 exFAT, 2 not FAT but signed (an MBR), 3 not
   FAT, 4 disk error. */
static int check_fs(FATFS* fs, LBA_t sect) {
  fs->wflag = 0;
  fs->winsect = LBA_NONE;
  if (move_window(fs, sect) != FR_OK) return 4;
  const BYTE* b = fs->win;
  int sig = ld16(b + BS_55AA) == 0xAA55;
  if (memcmp(b + BS_OEMName, "EXFAT   ", 8) == 0) return 1;
  if (b[0] == 0xEB || b[0] == 0xE9 || b[0] == 0xE8) {
    if (sig && memcmp(b + BS_FilSysType32, "FAT32   ", 8) == 0) return 0;
    WORD spc = b[BPB_SecPerClus];
    if (ld16(b + BPB_BytsPerSec) == SS && spc != 0 && (spc & (spc - 1)) == 0 &&
        ld16(b + BPB_RsvdSecCnt) != 0 && (b[BPB_NumFATs] == 1 || b[BPB_NumFATs] == 2) &&
        ld16(b + BPB_RootEntCnt) != 0 &&
        (ld16(b + BPB_TotSec16) >= 128 || ld32(b + BPB_TotSec32) > 0xFFFF) &&
        ld16(b + BPB_FATSz16) != 0)
      return 0;
  }
  return sig ? 2 : 3;
}

static FRESULT find_volume(FATFS* fs) {
  LBA_t bsect = 0;
  int fmt = check_fs(fs, 0);
  if (fmt == 2) {
    DWORD starts[4];
    BYTE types[4];
    for (int i = 0; i < 4; i++) {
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
  if (nroot % (SS / 32)) return FR_NO_FILESYSTEM;
  DWORD tsect = ld16(b + BPB_TotSec16);
  if (tsect == 0) tsect = ld32(b + BPB_TotSec32);
  WORD nrsv = ld16(b + BPB_RsvdSecCnt);
  if (nrsv == 0 || fasize == 0) return FR_NO_FILESYSTEM;
  uint64_t sysect = (uint64_t)nrsv + (uint64_t)fasize * nfats + nroot / (SS / 32);
  if (tsect < sysect) return FR_NO_FILESYSTEM;
  uint64_t nclst = (tsect - sysect) / csize;
  if (nclst == 0) return FR_NO_FILESYSTEM;
  BYTE fs_type;
  if (nclst <= 0xFF5) fs_type = FS_FAT12;
  else if (nclst <= 0xFFF5) fs_type = FS_FAT16;
  else if (nclst <= 0x0FFFFFF5) fs_type = FS_FAT32;
  else return FR_NO_FILESYSTEM;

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
    fs->fsi_flag = 0;
    const BYTE* f = fs->win;
    if (ld32(f + FSI_LeadSig) == 0x41615252 && ld32(f + FSI_StrucSig) == 0x61417272 &&
        ld16(f + BS_55AA) == 0xAA55) {
      DWORD fr = ld32(f + FSI_Free_Count), nx = ld32(f + FSI_Nxt_Free);
      if (fr <= nclst) fs->free_clst = fr;
      if (nx >= 2 && nx < fs->n_fatent) fs->last_clst = nx;
    }
  }
  fs->fs_type = fs_type;
  fs->id = ++g_mount_id;
  fs->cdir = 0;
  return FR_OK;
}

/* Makes sure the registered volume is mounted; write asks for a writable
   drive. */
static FRESULT mount_volume(const TCHAR** path, FATFS** rfs, int write) {
  *rfs = 0;
  if (get_drive(path) != 0) return FR_INVALID_DRIVE;
  FATFS* fs = g_volume;
  if (!fs) return FR_NOT_ENABLED;
  *rfs = fs;
  if (fs->fs_type) {
    DSTATUS st = disk_status(fs->pdrv);
    if (!(st & STA_NOINIT)) {
      if (write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
      return FR_OK;
    }
  }
  fs->fs_type = 0;
  fs->pdrv = 0;
  clear_lock(fs);
  DSTATUS st = disk_initialize(fs->pdrv);
  if (st & STA_NOINIT) return FR_NOT_READY;
  if (write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
  return find_volume(fs);
}

static FRESULT validate(FFOBJID* obj, FATFS** rfs) {
  if (obj && obj->fs && obj->fs->fs_type && obj->id == obj->fs->id &&
      !(disk_status(obj->fs->pdrv) & STA_NOINIT)) {
    *rfs = obj->fs;
    return FR_OK;
  }
  *rfs = 0;
  return FR_INVALID_OBJECT;
}

/* Prepares dp for a path operation on fs. */
static void dir_init(DIR* dp, FATFS* fs) {
  memset(dp, 0, sizeof *dp);
  dp->obj.fs = fs;
  dp->obj.id = fs->id;
}

/* Looks a path up on fs from a fresh dp, with the caller's name buffers
   (kept on the caller's stack: no heap on the I/O path). */
static FRESULT find_path(DIR* dp, FATFS* fs, const TCHAR* path, WCHAR* lfn, WCHAR* ent) {
  fs->lfnbuf = lfn;
  dir_init(dp, fs);
  return follow_path(dp, path, lfn, ent);
}

/* ---- public functions ---- */

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
  const TCHAR* rp = path;
  if (get_drive(&rp) != 0) return FR_INVALID_DRIVE;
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
  if (!fs || opt != 1) return FR_OK;
  FATFS* mfs;
  return mount_volume(&path, &mfs, 0);
}

#define ABORT(fp, r)      \
  do {                    \
    (fp)->err = (BYTE)(r); \
    return (r);           \
  } while (0)

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
  if (!fp) return FR_INVALID_OBJECT;
  fp->obj.fs = 0;
  if (!path) return FR_INVALID_NAME;
  mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_CREATE_NEW | FA_OPEN_ALWAYS | FA_OPEN_APPEND;
  FATFS* fs;
  FRESULT res = mount_volume(&path, &fs, mode & ~FA_READ);
  if (res != FR_OK) return res;
  WCHAR lfn[FAT_MAX_LFN + 1], ent[FAT_MAX_LFN + 1];
  DIR dj;
  res = find_path(&dj, fs, path, lfn, ent);
  int acc = (mode & ~FA_READ) ? LOCK_WRITE : LOCK_READ;
  if (res == FR_OK) {
    if (dj.fn[11] & NS_NONAME) res = FR_INVALID_NAME;
    else res = chk_lock(fs, dj.obj.sclust, dj.dptr, acc);
  }
  if (mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW)) {
    if (res != FR_OK) {
      if (res == FR_NO_FILE) {
        res = lock_free_slot() >= 0 ? dir_register(&dj, lfn, ent) : FR_TOO_MANY_OPEN_FILES;
        if (res == FR_OK) stamp(dj.dir, 1);
      }
      mode |= FA_CREATE_ALWAYS;
    } else if (dj.dir[DIR_Attr] & (AM_RDO | AM_DIR)) {
      res = FR_DENIED;
    } else if (mode & FA_CREATE_NEW) {
      res = FR_EXIST;
    }
    if (res == FR_OK && (mode & FA_CREATE_ALWAYS)) {
      BYTE* dir = dj.dir;
      CLST_t cl = ld_clust(fs, dir);
      stamp(dir, 1);
      dir[DIR_Attr] = AM_ARC;
      st_clust(fs, dir, 0);
      st32(dir + DIR_FileSize, 0);
      fs->wflag = 1;
      if (cl != 0) {
        LBA_t dw = fs->winsect;
        res = remove_chain(fs, cl, 0);
        if (res == FR_OK) {
          res = move_window(fs, dw);
          fs->last_clst = cl - 1; /* reuse the freed area first */
        }
      }
    }
  } else if (res == FR_OK) {
    if (dj.dir[DIR_Attr] & AM_DIR) res = FR_NO_FILE;
    else if ((mode & FA_WRITE) && (dj.dir[DIR_Attr] & AM_RDO)) res = FR_DENIED;
  }
  if (res != FR_OK) return res;
  if (mode & FA_CREATE_ALWAYS) mode |= FA_MODIFIED;
  fp->dir_sect = fs->winsect;
  fp->dir_ptr = dj.dir;
  fp->obj.lockid = inc_lock(fs, dj.obj.sclust, dj.dptr, acc);
  if (!fp->obj.lockid) return FR_INT_ERR;
  fp->obj.sclust = ld_clust(fs, dj.dir);
  fp->obj.objsize = ld32(dj.dir + DIR_FileSize);
  fp->obj.fs = fs;
  fp->obj.id = fs->id;
  fp->obj.attr = dj.dir[DIR_Attr];
  fp->obj.stat = 0;
  fp->flag = mode;
  fp->err = 0;
  /* Whatever the caller's memory held must never reach the medium. */
  memset(fp->buf, 0, sizeof fp->buf);
  fp->sect = 0;
  fp->fptr = 0;
  fp->clust = 0;
  fp->cltbl = 0;
  if ((mode & FA_SEEKEND) && fp->obj.objsize > 0) {
    fp->flag &= (BYTE)~FA_SEEKEND;
    FSIZE_t size = fp->obj.objsize;
    DWORD bcs = (DWORD)fs->csize * SS;
    CLST_t clst = fp->obj.sclust;
    FSIZE_t ofs = size;
    while (res == FR_OK && ofs > bcs) {
      clst = get_fat(fs, clst);
      if (clst <= 1 || clst >= fs->n_fatent) res = clst == CLST_NONE ? FR_DISK_ERR : FR_INT_ERR;
      ofs -= bcs;
    }
    fp->clust = clst;
    fp->fptr = size;
    if (res == FR_OK && size % SS) {
      LBA_t sc = clst2sect(fs, clst);
      if (sc == 0) res = FR_INT_ERR;
      else {
        sc += (LBA_t)((ofs - 1) / SS);
        if (disk_read(fs->pdrv, fp->buf, sc, 1) != RES_OK) res = FR_DISK_ERR;
        else fp->sect = sc;
      }
    }
    if (res != FR_OK) {
      dec_lock(fp->obj.lockid);
      fp->obj.fs = 0;
      return res;
    }
  }
  fp->flag &= (BYTE)~FA_SEEKEND;
  return FR_OK;
}

static CLST_t clmt_clust(FIL* fp, FSIZE_t ofs) {
  CLST_t* tbl = fp->cltbl + 1;
  CLST_t cl = (CLST_t)(ofs / SS / fp->obj.fs->csize);
  for (;;) {
    CLST_t ncl = *tbl++;
    if (ncl == 0) return 0;
    if (cl < ncl) break;
    cl -= ncl;
    tbl++;
  }
  return cl + *tbl;
}

/* A transfer of *cc sectors from sector csect of cluster clst: shortens *cc
   to what lies in clst and the clusters that directly follow it in the
   chain (extending the chain when grow is set, which takes the following
   cluster whenever it is free). Returns the cluster holding the last sector
   of the transfer, or CLST_NONE on a disk error. A chain that turns away,
   ends or is damaged just ends the run; the next step of the caller's loop
   meets it as usual. */
static CLST_t contiguous_run(FATFS* fs, CLST_t clst, UINT csect, UINT* cc, int grow) {
  UINT run = fs->csize - csect;
  CLST_t last = clst;
  while (run < *cc) {
    CLST_t nxt = grow ? create_chain(fs, last) : get_fat(fs, last);
    if (nxt == CLST_NONE) return CLST_NONE;
    if (nxt != last + 1) break;
    last = nxt;
    run += fs->csize;
  }
  if (*cc > run) *cc = run;
  return clst + (csect + *cc - 1) / fs->csize;
}

static FRESULT flush_buf(FIL* fp) {
  if (fp->flag & FA_DIRTY) {
    if (disk_write(fp->obj.fs->pdrv, fp->buf, fp->sect, 1) != RES_OK) return FR_DISK_ERR;
    fp->flag &= (BYTE)~FA_DIRTY;
  }
  return FR_OK;
}

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
  if (br) *br = 0;
  FATFS* fs;
  FRESULT res = validate(fp ? &fp->obj : 0, &fs);
  if (res != FR_OK) return res;
  if (fp->err) return (FRESULT)fp->err;
  if (!(fp->flag & FA_READ)) return FR_DENIED;
  if (!buff || !br) return FR_INVALID_PARAMETER;
  BYTE* rbuf = (BYTE*)buff;
  FSIZE_t remain = fp->obj.objsize > fp->fptr ? fp->obj.objsize - fp->fptr : 0;
  if (btr > remain) btr = (UINT)remain;
  while (btr > 0) {
    UINT rcnt;
    if (fp->fptr % SS == 0) {
      UINT csect = (UINT)(fp->fptr / SS & (fs->csize - 1u));
      if (csect == 0) {
        CLST_t clst;
        if (fp->fptr == 0) clst = fp->obj.sclust;
        else if (fp->cltbl) clst = clmt_clust(fp, fp->fptr);
        else clst = get_fat(fs, fp->clust);
        if (clst == CLST_NONE) ABORT(fp, FR_DISK_ERR);
        if (clst < 2 || clst >= fs->n_fatent) ABORT(fp, FR_INT_ERR);
        fp->clust = clst;
      }
      LBA_t sect = clst2sect(fs, fp->clust);
      if (sect == 0) ABORT(fp, FR_INT_ERR);
      sect += csect;
      UINT cc = btr / SS;
      if (cc > 0) {
        if (cc > MAX_RUN) cc = MAX_RUN;
        CLST_t last = contiguous_run(fs, fp->clust, csect, &cc, 0);
        if (last == CLST_NONE) ABORT(fp, FR_DISK_ERR);
        fp->clust = last;
        if (disk_read(fs->pdrv, rbuf, sect, cc) != RES_OK) ABORT(fp, FR_DISK_ERR);
        if ((fp->flag & FA_DIRTY) && fp->sect - sect < cc) {
          memcpy(rbuf + (fp->sect - sect) * SS, fp->buf, SS);
        }
        rcnt = SS * cc;
        rbuf += rcnt;
        fp->fptr += rcnt;
        btr -= rcnt;
        *br += rcnt;
        continue;
      }
      if (fp->sect != sect) {
        if (flush_buf(fp) != FR_OK) ABORT(fp, FR_DISK_ERR);
        if (disk_read(fs->pdrv, fp->buf, sect, 1) != RES_OK) ABORT(fp, FR_DISK_ERR);
      }
      fp->sect = sect;
    }
    rcnt = SS - (UINT)(fp->fptr % SS);
    if (rcnt > btr) rcnt = btr;
    memcpy(rbuf, fp->buf + fp->fptr % SS, rcnt);
    rbuf += rcnt;
    fp->fptr += rcnt;
    btr -= rcnt;
    *br += rcnt;
  }
  return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
  if (bw) *bw = 0;
  FATFS* fs;
  FRESULT res = validate(fp ? &fp->obj : 0, &fs);
  if (res != FR_OK) return res;
  if (fp->err) return (FRESULT)fp->err;
  if (!(fp->flag & FA_WRITE)) return FR_DENIED;
  if (!buff || !bw) return FR_INVALID_PARAMETER;
  const BYTE* wbuf = (const BYTE*)buff;
  if ((uint64_t)fp->fptr + btw > MAX_FILE_SIZE) btw = (UINT)(MAX_FILE_SIZE - fp->fptr);
  while (btw > 0) {
    UINT wcnt;
    if (fp->fptr % SS == 0) {
      UINT csect = (UINT)(fp->fptr / SS & (fs->csize - 1u));
      if (csect == 0) {
        CLST_t clst;
        if (fp->fptr == 0) {
          clst = fp->obj.sclust;
          if (clst == 0) clst = create_chain(fs, 0);
        } else if (fp->cltbl) {
          clst = clmt_clust(fp, fp->fptr);
        } else {
          clst = create_chain(fs, fp->clust);
        }
        if (clst == 0) break; /* volume full */
        if (clst == 1) ABORT(fp, FR_INT_ERR);
        if (clst == CLST_NONE) ABORT(fp, FR_DISK_ERR);
        fp->clust = clst;
        if (fp->obj.sclust == 0) {
          fp->obj.sclust = clst;
          fp->flag |= FA_MODIFIED;
        }
      }
      if (flush_buf(fp) != FR_OK) ABORT(fp, FR_DISK_ERR);
      LBA_t sect = clst2sect(fs, fp->clust);
      if (sect == 0) ABORT(fp, FR_INT_ERR);
      sect += csect;
      UINT cc = btw / SS;
      if (cc > 0) {
        if (cc > MAX_RUN) cc = MAX_RUN;
        CLST_t last = contiguous_run(fs, fp->clust, csect, &cc, 1);
        if (last == CLST_NONE) ABORT(fp, FR_DISK_ERR);
        fp->clust = last;
        if (disk_write(fs->pdrv, wbuf, sect, cc) != RES_OK) ABORT(fp, FR_DISK_ERR);
        if (fp->sect - sect < cc) { /* keep the buffered copy current */
          memcpy(fp->buf, wbuf + (fp->sect - sect) * SS, SS);
        }
        wcnt = SS * cc;
        wbuf += wcnt;
        fp->fptr += wcnt;
        btw -= wcnt;
        *bw += wcnt;
        if (fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
        fp->flag |= FA_MODIFIED;
        continue;
      }
      if (fp->fptr >= fp->obj.objsize) {
        /* A sector past the end holds nothing of the file: its slack is
           written as zeros, not as what the buffer held before. */
        memset(fp->buf, 0, SS);
      } else if (fp->sect != sect) {
        if (disk_read(fs->pdrv, fp->buf, sect, 1) != RES_OK) ABORT(fp, FR_DISK_ERR);
      }
      fp->sect = sect;
    }
    wcnt = SS - (UINT)(fp->fptr % SS);
    if (wcnt > btw) wcnt = btw;
    memcpy(fp->buf + fp->fptr % SS, wbuf, wcnt);
    fp->flag |= FA_DIRTY | FA_MODIFIED;
    wbuf += wcnt;
    fp->fptr += wcnt;
    btw -= wcnt;
    *bw += wcnt;
    if (fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
  }
  return FR_OK;
}

/* Writes the file's size and start cluster into its entry (after its data)
   and the volume's FAT and FSINFO. */
static FRESULT write_entry(FATFS* fs, FIL* fp) {
  if (flush_buf(fp) != FR_OK) return FR_DISK_ERR;
  FRESULT res = move_window(fs, fp->dir_sect);
  if (res != FR_OK) return res;
  BYTE* dir = fp->dir_ptr;
  dir[DIR_Attr] |= AM_ARC;
  st_clust(fs, dir, fp->obj.sclust);
  st32(dir + DIR_FileSize, (DWORD)fp->obj.objsize);
  stamp(dir, 0);
  fs->wflag = 1;
  return sync_fs(fs);
}

FRESULT f_sync(FIL* fp) {
  FATFS* fs;
  FRESULT res = validate(fp ? &fp->obj : 0, &fs);
  if (res != FR_OK) return res;
  /* After a hard error the entry must not be written: it would name data
     that never reached the medium. */
  if (fp->err) return (FRESULT)fp->err;
  if (!(fp->flag & FA_MODIFIED)) return FR_OK;
  res = write_entry(fs, fp);
  if (res != FR_OK) ABORT(fp, res);
  fp->flag &= (BYTE)~FA_MODIFIED;
  return FR_OK;
}

FRESULT f_close(FIL* fp) {
  FATFS* fs;
  FRESULT res = validate(fp ? &fp->obj : 0, &fs);
  if (res != FR_OK) return res;
  res = fp->err ? (FRESULT)fp->err : f_sync(fp);
  /* The file is closed whatever the outcome, so that a failed write-back
     never keeps its lock-table entry busy. */
  dec_lock(fp->obj.lockid);
  fp->obj.fs = 0;
  return res;
}

FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
  FATFS* fs;
  FRESULT res = validate(fp ? &fp->obj : 0, &fs);
  if (res != FR_OK) return res;
  if (fp->err) return (FRESULT)fp->err;
  if (fp->cltbl) {
    if (ofs == CREATE_LINKMAP) {
      CLST_t* tbl = fp->cltbl;
      CLST_t tlen = *tbl++, ulen = 2;
      CLST_t cl = fp->obj.sclust;
      if (cl != 0) {
        CLST_t guard = fs->n_fatent;
        do {
          CLST_t tcl = cl, ncl = 0, pcl;
          ulen += 2;
          do {
            pcl = cl;
            ncl++;
            cl = get_fat(fs, cl);
            if (cl <= 1) ABORT(fp, FR_INT_ERR);
            if (cl == CLST_NONE) ABORT(fp, FR_DISK_ERR);
          } while (cl == pcl + 1 && --guard);
          if (ulen <= tlen) {
            *tbl++ = ncl;
            *tbl++ = tcl;
          }
        } while (cl < fs->n_fatent && guard && --guard);
      }
      *fp->cltbl = ulen;
      if (ulen > tlen) return FR_NOT_ENOUGH_CORE;
      *tbl = 0;
      return FR_OK;
    }
    if (ofs > fp->obj.objsize) ofs = fp->obj.objsize;
    fp->fptr = ofs;
    if (ofs > 0) {
      fp->clust = clmt_clust(fp, ofs - 1);
      LBA_t dsc = clst2sect(fs, fp->clust);
      if (dsc == 0) ABORT(fp, FR_INT_ERR);
      dsc += (LBA_t)((ofs - 1) / SS & (fs->csize - 1u));
      if (fp->fptr % SS && dsc != fp->sect) {
        if (flush_buf(fp) != FR_OK) ABORT(fp, FR_DISK_ERR);
        if (disk_read(fs->pdrv, fp->buf, dsc, 1) != RES_OK) ABORT(fp, FR_DISK_ERR);
        fp->sect = dsc;
      }
    }
    return FR_OK;
  }

  if (ofs > fp->obj.objsize && !(fp->flag & FA_WRITE)) ofs = fp->obj.objsize;
  if (ofs > MAX_FILE_SIZE) ofs = MAX_FILE_SIZE;
  if (ofs > fp->obj.objsize) {
    /* Extending: the gap is written as zeros, so that it never shows what
       deleted files left in the clusters. A full volume ends the file where
       the space did and is reported. */
    static const BYTE zeros[16 * SS];
    FSIZE_t left = ofs - fp->obj.objsize;
    res = f_lseek(fp, fp->obj.objsize);
    while (res == FR_OK && left > 0) {
      UINT n = left > sizeof zeros ? (UINT)sizeof zeros : (UINT)left;
      UINT bw;
      res = f_write(fp, zeros, n, &bw);
      if (res == FR_OK && bw < n) res = FR_DENIED;
      left -= bw;
    }
    return res;
  }
  FSIZE_t ifptr = fp->fptr;
  LBA_t nsect = 0;
  fp->fptr = 0;
  if (ofs > 0) {
    FSIZE_t bcs = (FSIZE_t)fs->csize * SS;
    CLST_t clst;
    if (ifptr > 0 && (ofs - 1) / bcs >= (ifptr - 1) / bcs) {
      fp->fptr = (ifptr - 1) & ~(bcs - 1);
      ofs -= fp->fptr;
      clst = fp->clust;
    } else {
      clst = fp->obj.sclust;
      if (clst == 0) {
        clst = create_chain(fs, 0);
        if (clst == 1) ABORT(fp, FR_INT_ERR);
        if (clst == CLST_NONE) ABORT(fp, FR_DISK_ERR);
        fp->obj.sclust = clst;
        if (clst) fp->flag |= FA_MODIFIED;
      }
      fp->clust = clst;
    }
    if (clst != 0) {
      while (ofs > bcs) {
        ofs -= bcs;
        fp->fptr += bcs;
        if (fp->flag & FA_WRITE) {
          clst = create_chain(fs, clst);
          if (clst == 0) { /* volume full: stop at the end of the chain */
            ofs = 0;
            break;
          }
        } else {
          clst = get_fat(fs, clst);
        }
        if (clst == CLST_NONE) ABORT(fp, FR_DISK_ERR);
        if (clst <= 1 || clst >= fs->n_fatent) ABORT(fp, FR_INT_ERR);
        fp->clust = clst;
      }
      fp->fptr += ofs;
      if (ofs % SS) {
        nsect = clst2sect(fs, clst);
        if (nsect == 0) ABORT(fp, FR_INT_ERR);
        nsect += (LBA_t)(ofs / SS);
      }
    }
  }
  if (fp->fptr > fp->obj.objsize) {
    fp->obj.objsize = fp->fptr;
    fp->flag |= FA_MODIFIED;
  }
  if (fp->fptr % SS && nsect != fp->sect) {
    if (flush_buf(fp) != FR_OK) ABORT(fp, FR_DISK_ERR);
    if (disk_read(fs->pdrv, fp->buf, nsect, 1) != RES_OK) ABORT(fp, FR_DISK_ERR);
    fp->sect = nsect;
  }
  return FR_OK;
}

FRESULT f_truncate(FIL* fp) {
  FATFS* fs;
  FRESULT res = validate(fp ? &fp->obj : 0, &fs);
  if (res != FR_OK) return res;
  if (fp->err) return (FRESULT)fp->err;
  if (!(fp->flag & FA_WRITE)) return FR_DENIED;
  if (fp->fptr >= fp->obj.objsize) return FR_OK;
  CLST_t cut; /* first cluster to free, 0 none */
  if (fp->fptr == 0) {
    cut = fp->obj.sclust;
    fp->obj.sclust = 0;
  } else {
    cut = get_fat(fs, fp->clust);
    if (cut == CLST_NONE) ABORT(fp, FR_DISK_ERR);
    if (cut == 1) ABORT(fp, FR_INT_ERR);
    if (cut >= fs->n_fatent) cut = 0;
  }
  /* The entry takes the new size before the chain is cut: a cut in between
     leaves a chain longer than the size (clusters lost at worst), never a
     size that reaches past the chain into clusters another file may take. */
  fp->obj.objsize = fp->fptr;
  fp->flag |= FA_MODIFIED;
  res = write_entry(fs, fp);
  if (res != FR_OK) ABORT(fp, res);
  fp->flag &= (BYTE)~FA_MODIFIED;
  if (cut >= 2) {
    res = remove_chain(fs, cut, fp->fptr ? fp->clust : 0);
    if (res == FR_OK) res = sync_fs(fs);
    if (res != FR_OK) ABORT(fp, res);
  }
  return FR_OK;
}

FRESULT f_expand(FIL* fp, FSIZE_t fsz, BYTE opt) {
  FATFS* fs;
  FRESULT res = validate(fp ? &fp->obj : 0, &fs);
  if (res != FR_OK) return res;
  if (fp->err) return (FRESULT)fp->err;
  if (fsz == 0 || fp->obj.objsize != 0 || !(fp->flag & FA_WRITE) || fsz > MAX_FILE_SIZE) return FR_DENIED;
  FSIZE_t bcs = (FSIZE_t)fs->csize * SS;
  CLST_t n = (CLST_t)((fsz - 1) / bcs + 1);
  if (n > fs->n_fatent - 2) return FR_DENIED;
  CLST_t stcl = fs->last_clst;
  if (stcl < 2 || stcl >= fs->n_fatent) stcl = 2;
  CLST_t scl = stcl, clst = stcl, ncl = 0;
  for (;;) {
    CLST_t v = get_fat(fs, clst);
    if (v == 1) return FR_INT_ERR;
    if (v == CLST_NONE) return FR_DISK_ERR;
    if (v == 0) {
      if (++ncl == n) break;
    } else {
      scl = clst + 1;
      ncl = 0;
    }
    if (++clst >= fs->n_fatent) {
      clst = scl = 2;
      ncl = 0;
    }
    if (clst == stcl) return FR_DENIED;
  }
  if (opt) {
    /* The area becomes file content at once: zero it first, so that it
       never shows what deleted files left there. */
    static const BYTE zeros[16 * SS];
    LBA_t sect = clst2sect(fs, scl);
    uint64_t left = (uint64_t)n * fs->csize;
    while (left > 0) {
      UINT c = left > 16 ? 16 : (UINT)left;
      if (disk_write(fs->pdrv, zeros, sect, c) != RES_OK) return FR_DISK_ERR;
      sect += c;
      left -= c;
    }
    for (CLST_t c = scl; c < scl + n; c++) {
      res = put_fat(fs, c, c + 1 == scl + n ? eoc_mark() : c + 1);
      if (res != FR_OK) return res;
    }
    fs->last_clst = scl + n - 1;
    if (fs->free_clst <= fs->n_fatent - 2) fs->free_clst -= n;
    fs->fsi_flag |= 1;
    fp->obj.sclust = scl;
    fp->obj.objsize = fsz;
    fp->flag |= FA_MODIFIED;
  } else {
    fs->last_clst = scl - 1;
  }
  return FR_OK;
}

FRESULT f_opendir(DIR* dp, const TCHAR* path) {
  if (!dp) return FR_INVALID_OBJECT;
  if (!path) return FR_INVALID_NAME;
  FATFS* fs;
  FRESULT res = mount_volume(&path, &fs, 0);
  if (res != FR_OK) {
    dp->obj.fs = 0;
    return res;
  }
  WCHAR lfn[FAT_MAX_LFN + 1], ent[FAT_MAX_LFN + 1];
  res = find_path(dp, fs, path, lfn, ent);
  if (res == FR_OK && !(dp->fn[11] & NS_NONAME)) {
    if (dp->dir[DIR_Attr] & AM_DIR) dp->obj.sclust = dir_cluster(fs, ld_clust(fs, dp->dir));
    else res = FR_NO_PATH;
  }
  if (res == FR_NO_FILE) res = FR_NO_PATH;
  if (res == FR_OK) res = chk_lock(fs, dp->obj.sclust, LOCK_DIR_OFS, LOCK_READ);
  if (res == FR_OK) res = dir_sdi(dp, 0);
  if (res == FR_OK) {
    dp->obj.lockid = inc_lock(fs, dp->obj.sclust, LOCK_DIR_OFS, LOCK_READ);
    if (!dp->obj.lockid) res = FR_TOO_MANY_OPEN_FILES;
  }
  if (res != FR_OK) dp->obj.fs = 0;
  return res;
}

FRESULT f_closedir(DIR* dp) {
  FATFS* fs;
  FRESULT res = validate(dp ? &dp->obj : 0, &fs);
  if (res != FR_OK) return res;
  dec_lock(dp->obj.lockid);
  dp->obj.fs = 0;
  return FR_OK;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno) {
  FATFS* fs;
  FRESULT res = validate(dp ? &dp->obj : 0, &fs);
  if (res != FR_OK) return res;
  if (!fno) return dir_sdi(dp, 0);
  WCHAR lfn[FAT_MAX_LFN + 1];
  fs->lfnbuf = lfn;
  res = dir_read(dp, lfn);
  if (res == FR_NO_FILE) {
    fno->fname[0] = 0;
    fno->altname[0] = 0;
    return FR_OK;
  }
  if (res != FR_OK) return res;
  get_fileinfo(dp, lfn, fno);
  res = dir_next(dp, 0);
  return res == FR_NO_FILE ? FR_OK : res;
}

FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
  if (!path) return FR_INVALID_NAME;
  FATFS* fs;
  FRESULT res = mount_volume(&path, &fs, 0);
  if (res != FR_OK) return res;
  WCHAR lfn[FAT_MAX_LFN + 1], ent[FAT_MAX_LFN + 1];
  DIR dj;
  res = find_path(&dj, fs, path, lfn, ent);
  if (res != FR_OK) return res;
  if (dj.fn[11] & NS_NONAME) return FR_INVALID_NAME;
  if (fno) get_fileinfo(&dj, ent, fno);
  return FR_OK;
}

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
  const TCHAR* p = path ? path : "";
  FATFS* fs;
  FRESULT res = mount_volume(&p, &fs, 0);
  if (res != FR_OK) return res;
  if (fatfs) *fatfs = fs;
  if (fs->free_clst > fs->n_fatent - 2) {
    CLST_t n = 0;
    for (CLST_t c = 2; c < fs->n_fatent; c++) {
      CLST_t v = get_fat(fs, c);
      if (v == CLST_NONE) return FR_DISK_ERR;
      if (v == 1) return FR_INT_ERR;
      if (v == 0) n++;
    }
    fs->free_clst = n;
    fs->fsi_flag |= 1;
  }
  if (nclst) *nclst = (DWORD)fs->free_clst;
  return FR_OK;
}

/* Is the directory starting at clst empty (apart from dot entries)? */
static FRESULT dir_is_empty(FATFS* fs, CLST_t clst, WCHAR* scratch) {
  DIR sd;
  dir_init(&sd, fs);
  sd.obj.sclust = clst;
  FRESULT res = dir_sdi(&sd, 0);
  if (res != FR_OK) return res;
  res = dir_read(&sd, scratch);
  if (res == FR_OK) return FR_DENIED;
  return res == FR_NO_FILE ? FR_OK : res;
}

FRESULT f_unlink(const TCHAR* path) {
  if (!path) return FR_INVALID_NAME;
  FATFS* fs;
  FRESULT res = mount_volume(&path, &fs, 1);
  if (res != FR_OK) return res;
  WCHAR lfn[FAT_MAX_LFN + 1], ent[FAT_MAX_LFN + 1];
  DIR dj;
  res = find_path(&dj, fs, path, lfn, ent);
  if (res != FR_OK) return res;
  if (dj.fn[11] & (NS_NONAME | NS_DOT)) return FR_INVALID_NAME;
  res = chk_lock(fs, dj.obj.sclust, dj.dptr, LOCK_REMOVE);
  if (res != FR_OK) return res;
  if (dj.dir[DIR_Attr] & AM_RDO) return FR_DENIED;
  CLST_t dclst = ld_clust(fs, dj.dir);
  if (dj.dir[DIR_Attr] & AM_DIR) {
    if (dir_cluster(fs, dclst) == fs->cdir || dclst == 0) return FR_DENIED;
    if (lock_find(fs, dclst, LOCK_DIR_OFS) >= 0) return FR_LOCKED;
    res = dir_is_empty(fs, dclst, ent);
    if (res != FR_OK) return res;
  }
  /* Refuse before touching anything when the chain cannot be freed in full:
     a failure must leave the entry in place. */
  if (dclst != 0) {
    res = check_chain(fs, dclst);
    if (res != FR_OK) return res;
  }
  res = dir_remove(&dj);
  if (res == FR_OK && dclst != 0) res = remove_chain(fs, dclst, 0);
  if (res == FR_OK) res = sync_fs(fs);
  return res;
}

FRESULT f_mkdir(const TCHAR* path) {
  if (!path) return FR_INVALID_NAME;
  FATFS* fs;
  FRESULT res = mount_volume(&path, &fs, 1);
  if (res != FR_OK) return res;
  WCHAR lfn[FAT_MAX_LFN + 1], ent[FAT_MAX_LFN + 1];
  DIR dj;
  res = find_path(&dj, fs, path, lfn, ent);
  if (res == FR_OK) return (dj.fn[11] & NS_NONAME) ? FR_INVALID_NAME : FR_EXIST;
  if (res != FR_NO_FILE) return res;
  if (dj.fn[11] & NS_DOT) return FR_INVALID_NAME;
  /* The new directory's cluster is zeroed and given its dot entries before
     the FAT claims it, and the FAT before the parent names it: a cut leaves
     at most a lost cluster. */
  CLST_t dcl = pick_free(fs, 0);
  if (dcl == 0) return FR_DENIED;
  if (dcl == 1) return FR_INT_ERR;
  if (dcl == CLST_NONE) return FR_DISK_ERR;
  res = dir_clear(fs, dcl);
  if (res == FR_OK) {
    BYTE* d = fs->win;
    memset(d, ' ', 11);
    d[DIR_Name] = '.';
    d[DIR_Attr] = AM_DIR;
    stamp(d, 1);
    st_clust(fs, d, dcl);
    memcpy(d + 32, d, 32);
    d[32 + 1] = '.';
    st_clust(fs, d + 32, dj.obj.sclust);
    fs->wflag = 1;
    res = sync_window(fs);
  }
  if (res != FR_OK) return res;
  res = link_cluster(fs, 0, dcl);
  if (res != FR_OK) return res;
  res = dir_register(&dj, lfn, ent);
  if (res == FR_OK) {
    stamp(dj.dir, 1);
    st_clust(fs, dj.dir, dcl);
    dj.dir[DIR_Attr] = AM_DIR;
    fs->wflag = 1;
    res = sync_fs(fs);
  } else {
    remove_chain(fs, dcl, 0);
  }
  return res;
}

/* Would moving the directory starting at moved under the directory parent
   put it inside itself? */
static FRESULT check_not_inside(FATFS* fs, CLST_t moved, CLST_t parent) {
  DIR d;
  dir_init(&d, fs);
  for (UINT depth = 0; parent != 0; depth++) {
    if (parent == moved) return FR_INVALID_NAME;
    if (depth > 65536) return FR_INT_ERR;
    d.obj.sclust = parent;
    FRESULT res = dir_sdi(&d, 32);
    if (res == FR_OK) res = move_window(fs, d.sect);
    if (res != FR_OK) return res;
    if (memcmp(d.dir, "..         ", 11) != 0) return FR_INT_ERR;
    parent = dir_cluster(fs, ld_clust(fs, d.dir));
  }
  return FR_OK;
}

FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new) {
  if (!path_old || !path_new) return FR_INVALID_NAME;
  const TCHAR* pn = path_new;
  if (get_drive(&pn) != 0) return FR_INVALID_DRIVE;
  FATFS* fs;
  FRESULT res = mount_volume(&path_old, &fs, 1);
  if (res != FR_OK) return res;
  WCHAR lfn[FAT_MAX_LFN + 1], ent[FAT_MAX_LFN + 1];
  DIR djo, djn;
  res = find_path(&djo, fs, path_old, lfn, ent);
  if (res != FR_OK) return res;
  if (djo.fn[11] & (NS_NONAME | NS_DOT)) return FR_INVALID_NAME;
  res = chk_lock(fs, djo.obj.sclust, djo.dptr, LOCK_REMOVE);
  if (res != FR_OK) return res;
  BYTE buf[32];
  memcpy(buf, djo.dir, 32);
  int is_dir = (buf[DIR_Attr] & AM_DIR) != 0;
  CLST_t dcl = ld_clust(fs, buf);
  if (is_dir && lock_find(fs, dcl, LOCK_DIR_OFS) >= 0) return FR_LOCKED;

  res = find_path(&djn, fs, pn, lfn, ent);
  if (res == FR_OK) {
    if (djn.fn[11] & NS_NONAME) return FR_INVALID_NAME;
    /* The same entry under another case is a rename of the name only. */
    res = (djn.obj.sclust == djo.obj.sclust && djn.dptr == djo.dptr) ? FR_NO_FILE : FR_EXIST;
  }
  if (res != FR_NO_FILE) return res;
  if (djn.fn[11] & NS_DOT) return FR_INVALID_NAME;
  if (is_dir && djn.obj.sclust != djo.obj.sclust) {
    res = check_not_inside(fs, dir_cluster(fs, dcl), djn.obj.sclust);
    if (res != FR_OK) return res;
  }
  res = dir_register(&djn, lfn, ent);
  if (res != FR_OK) return res;
  BYTE* dir = djn.dir;
  memcpy(dir + 13, buf + 13, 32 - 13);
  dir[DIR_Attr] = buf[DIR_Attr];
  if (!is_dir) dir[DIR_Attr] |= AM_ARC;
  fs->wflag = 1;
  if (is_dir && djn.obj.sclust != djo.obj.sclust) {
    /* Point the moved directory's ".." at its new parent. */
    LBA_t sect = clst2sect(fs, dcl);
    if (sect == 0) return FR_INT_ERR;
    res = move_window(fs, sect);
    if (res != FR_OK) return res;
    BYTE* dd = fs->win + 32;
    if (dd[1] == '.') {
      st_clust(fs, dd, djn.obj.sclust);
      fs->wflag = 1;
    }
  }
  res = dir_remove(&djo);
  if (res == FR_OK) res = sync_fs(fs);
  return res;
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
    if (dj.fn[11] & NS_NONAME) fs->cdir = dj.obj.sclust;
    else if (dj.dir[DIR_Attr] & AM_DIR) fs->cdir = dir_cluster(fs, ld_clust(fs, dj.dir));
    else res = FR_NO_PATH;
  }
  return res == FR_NO_FILE ? FR_NO_PATH : res;
}

FRESULT f_chdrive(const TCHAR* path) {
  const TCHAR* p = path;
  if (!p) return FR_INVALID_DRIVE;
  return get_drive(&p) == 0 ? FR_OK : FR_INVALID_DRIVE;
}

/* Recursive delete. The entry paths are built in a fixed 128-byte buffer;
   a path that does not fit is refused instead of overrunning it. */
FRESULT f_deldir(const TCHAR* path) {
  if (!path) return FR_INVALID_NAME;
  char sub[128];
  DIR dir;
  FILINFO fno;
  FRESULT res = f_opendir(&dir, path);
  if (res != FR_OK) return res;
  for (;;) {
    res = f_readdir(&dir, &fno);
    if (res != FR_OK || fno.fname[0] == 0) break;
    if (strcmp(fno.fname, ".") == 0 || strcmp(fno.fname, "..") == 0) continue;
    size_t lp = strlen(path), ln = strlen(fno.fname);
    if (lp + 1 + ln + 1 > sizeof sub) {
      res = FR_INVALID_NAME;
      break;
    }
    memcpy(sub, path, lp);
    sub[lp] = '/';
    memcpy(sub + lp + 1, fno.fname, ln + 1);
    /* Only one object may be open at a time: close, act, reopen. */
    DWORD pos = dir.dptr;
    f_closedir(&dir);
    res = (fno.fattrib & AM_DIR) ? f_deldir(sub) : f_unlink(sub);
    if (res != FR_OK) {
      dir.obj.fs = 0;
      break;
    }
    res = f_opendir(&dir, path);
    if (res != FR_OK) break;
    if (pos > 0) {
      /* The deleted entry is gone; continue from where it was. */
      res = dir_sdi(&dir, pos);
      if (res != FR_OK) break;
    }
  }
  if (dir.obj.fs) f_closedir(&dir);
  if (res == FR_OK) return f_unlink(path);
  FILINFO st;
  if (f_stat(path, &st) == FR_OK && (st.fattrib & AM_ARC)) f_unlink(path);
  return res;
}

/* ---- formatting ---- */

static void chs(BYTE* p, LBA_t lba) {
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
  p[1] = (BYTE)(sec | ((cyl >> 2) & 0xC0));
  p[2] = (BYTE)cyl;
}

static FRESULT write_zeros(BYTE* buf, UINT bufsect, LBA_t sect, uint64_t n) {
  memset(buf, 0, (size_t)bufsect * SS);
  while (n > 0) {
    UINT c = n > bufsect ? bufsect : (UINT)n;
    if (disk_write(0, buf, sect, c) != RES_OK) return FR_DISK_ERR;
    sect += c;
    n -= c;
  }
  return FR_OK;
}

FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len) {
  const TCHAR* p = path;
  if (get_drive(&p) != 0) return FR_INVALID_DRIVE;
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
  n_root = (n_root + 15) & ~15u;
  DWORD au = opt ? opt->au_size : 0;
  if (au % SS || au / SS > 128 || (au & (au - 1))) return FR_INVALID_PARAMETER;
  UINT pau_fixed = au / SS;
  UINT align = opt ? opt->align : 0;
  if (align == 0) {
    DWORD bs = 1;
    if (disk_ioctl(0, GET_BLOCK_SIZE, &bs) != RES_OK || bs == 0 || bs > 32768 || (bs & (bs - 1))) bs = 1;
    align = bs;
  }
  if (align & (align - 1)) return FR_INVALID_PARAMETER;
  WORD ss = SS;
  if (disk_ioctl(0, GET_SECTOR_SIZE, &ss) == RES_OK && ss != SS) return FR_MKFS_ABORTED;

  BYTE local[SS];
  BYTE* buf = local;
  UINT bufsect = 1;
  if (work && len >= SS) {
    buf = (BYTE*)work;
    bufsect = len / SS;
    if (bufsect > 128) bufsect = 128;
  }

  LBA_t sz_drv = 0;
  if (disk_ioctl(0, GET_SECTOR_COUNT, &sz_drv) != RES_OK) return FR_DISK_ERR;
  LBA_t b_vol = (fmt & FM_SFD) ? 0 : 63;
  if (sz_drv <= b_vol + 128) return FR_MKFS_ABORTED;
  uint64_t sz_vol = sz_drv - b_vol;
  if (sz_vol > 0xFFFFFFFFu) sz_vol = 0xFFFFFFFFu;

  int fs_ty;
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
      sz_fat = fs_ty == FS_FAT16 ? (est * 2 + SS - 1) / SS : ((est * 3 + 1) / 2 + SS - 1) / SS;
      sz_rsv = 1;
      sz_dir = (uint64_t)n_root * 32 / SS;
    }
    uint64_t b_data = b_vol + sz_rsv + sz_fat * n_fat + sz_dir;
    uint64_t pad = ((b_data + align - 1) & ~(uint64_t)(align - 1)) - b_data;
    sz_rsv += pad;
    uint64_t sys = sz_rsv + sz_fat * n_fat + sz_dir;
    if (sz_vol <= sys + (uint64_t)pau * 16) return FR_MKFS_ABORTED;
    n_clst = (sz_vol - sys) / pau;
    if (fs_ty == FS_FAT32) {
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
    st32(buf + FSI_Free_Count, (DWORD)(n_clst - 1));
    st32(buf + FSI_Nxt_Free, 2);
    st32(buf + FSI_TrailSig, 0xAA550000);
    if (disk_write(0, buf, b_vol + 1, 1) != RES_OK) return FR_DISK_ERR;
    if (disk_write(0, buf, b_vol + 7, 1) != RES_OK) return FR_DISK_ERR;
  }

  /* First FAT sector of each copy: media byte, end marks, root chain. */
  memset(buf, 0, SS);
  if (fs_ty == FS_FAT32) {
    st32(buf + 0, 0x0FFFFFF8);
    st32(buf + 4, 0x0FFFFFFF);
    st32(buf + 8, 0x0FFFFFFF);
  } else if (fs_ty == FS_FAT16) {
    st32(buf, 0xFFFFFFF8);
  } else {
    st32(buf, 0x00FFFFF8);
  }
  for (UINT i = 0; i < n_fat; i++) {
    if (disk_write(0, buf, b_vol + sz_rsv + sz_fat * i, 1) != RES_OK) return FR_DISK_ERR;
  }
  if (disk_ioctl(0, CTRL_SYNC, 0) != RES_OK) return FR_DISK_ERR;
  return FR_OK;
}
