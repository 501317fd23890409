/* The FAT itself: entries, chains and cluster allocation. */
#include "fat_internal.h"

namespace fat {

LBA_t clst2sect(FATFS* fs, CLST_t clst) {
  clst -= 2;
  if (clst >= fs->n_fatent - 2) return 0;
  return fs->database + (LBA_t)fs->csize * clst;
}

/* Value of a FAT entry: the next cluster, 0 free, >= n_fatent end of chain,
   1 on an invalid argument, CLST_NONE on a disk error. */
CLST_t get_fat(FATFS* fs, CLST_t clst) {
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

FRESULT put_fat(FATFS* fs, CLST_t clst, CLST_t val) {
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

void note_free_change(FATFS* fs, int delta) {
  if (fs->free_clst <= fs->n_fatent - 2) {
    fs->free_clst = (CLST_t)((int64_t)fs->free_clst + delta);
  }
  fs->fsi_flag |= 1;
}

/* Frees the chain starting at clst; when pclst is not 0 it becomes the new
   end of the chain. */
FRESULT remove_chain(FATFS* fs, CLST_t clst, CLST_t pclst) {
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
CLST_t find_free(FATFS* fs) {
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
CLST_t pick_free(FATFS* fs, CLST_t clst) {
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
FRESULT link_cluster(FATFS* fs, CLST_t clst, CLST_t ncl) {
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
CLST_t create_chain(FATFS* fs, CLST_t clst) {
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
FRESULT check_chain(FATFS* fs, CLST_t clst) {
  for (CLST_t n = 0; n < fs->n_fatent; n++) {
    CLST_t nxt = get_fat(fs, clst);
    if (nxt == CLST_NONE) return FR_DISK_ERR;
    if (nxt == 1) return FR_INT_ERR;
    if (nxt == 0 || nxt >= fs->n_fatent) return FR_OK;
    clst = nxt;
  }
  return FR_OK;
}

/* A transfer of *cc sectors from sector csect of cluster clst: shortens *cc
   to what lies in clst and the clusters that directly follow it in the
   chain (extending the chain when grow is set, which takes the following
   cluster whenever it is free). Returns the cluster holding the last sector
   of the transfer, or CLST_NONE on a disk error. A chain that turns away,
   ends or is damaged just ends the run; the next step of the caller's loop
   meets it as usual. */
CLST_t contiguous_run(FATFS* fs, CLST_t clst, UINT csect, UINT* cc, int grow) {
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

}  // namespace fat
