/* Directory entries: walking, growing, finding, adding and removing them,
   and resolving paths. */
#include "fat_internal.h"

namespace fat {

CLST_t ld_clust(FATFS* fs, const BYTE* dir) {
  CLST_t cl = ld16(dir + DIR_FstClusLO);
  if (fs->fs_type == FS_FAT32) cl |= (CLST_t)ld16(dir + DIR_FstClusHI) << 16;
  return cl;
}

void st_clust(FATFS* fs, BYTE* dir, CLST_t cl) {
  st16(dir + DIR_FstClusLO, (WORD)cl);
  if (fs->fs_type == FS_FAT32) st16(dir + DIR_FstClusHI, (WORD)(cl >> 16));
}

/* Directory start cluster as kept in objects: 0 stands for the root. */
CLST_t dir_cluster(FATFS* fs, CLST_t cl) {
  return (fs->fs_type == FS_FAT32 && cl == fs->dirbase) ? 0 : cl;
}

void stamp(BYTE* dir, int created) {
  DWORD tm = get_fattime();
  if (created) {
    dir[DIR_CrtTime10] = 0;
    st32(dir + DIR_CrtTime, tm);
  }
  st32(dir + DIR_WrtTime, tm);
  st16(dir + DIR_LstAccDate, (WORD)(tm >> 16));
}

/* Positions dp at byte offset ofs of its directory. */
FRESULT dir_sdi(DIR* dp, DWORD ofs) {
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
FRESULT dir_clear(FATFS* fs, CLST_t clst) {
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
FRESULT dir_next(DIR* dp, int stretch) {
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
FRESULT dir_alloc(DIR* dp, UINT nent) {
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
FRESULT dir_read(DIR* dp, WCHAR* lfn) {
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

/* Looks for the name in dp->fn / lfn in the directory of dp. With lfn NULL
   only the 8.3 names are compared. ent receives the long name of the entry
   found (empty when it has none). */
FRESULT dir_find(DIR* dp, const WCHAR* lfn, WCHAR* ent) {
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

/* Adds the entry named by dp->fn and lfn to the directory of dp; dp ends at
   the new short entry, which is zeroed apart from its name. */
FRESULT dir_register(DIR* dp, const WCHAR* lfn, WCHAR* scratch) {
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
FRESULT dir_remove(DIR* dp) {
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

void get_fileinfo(DIR* dp, const WCHAR* lfn, FILINFO* fno) {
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

/* Resolves path to an entry: dp->dir is the entry (with its long name in
   ent) or, with NS_NONAME in fn[11], dp->obj.sclust is the directory named. */
FRESULT follow_path(DIR* dp, const TCHAR* path, WCHAR* lfn, WCHAR* ent) {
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

}  // namespace fat
