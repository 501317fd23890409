/* Operations on directories and entries by path: listing, creating,
   removing and renaming. */
#include "fat_internal.h"

namespace fat {

/* Is the directory starting at clst empty (apart from dot entries)? */
FRESULT dir_is_empty(FATFS* fs, CLST_t clst, WCHAR* scratch) {
  // A fresh DIR is pointed at the start cluster and rewound, so the answer depends only on clst
  // and never on another open directory's position.
  DIR sd;
  dir_init(&sd, fs);
  sd.obj.sclust = clst;
  FRESULT res = dir_sdi(&sd, 0);
  if (res != FR_OK) return res;
  res = dir_read(&sd, scratch);
  // The first entry dir_read reports makes the directory count as not empty (FR_DENIED);
  // FR_NO_FILE, the end of the listing, becomes FR_OK, and any other error passes through.
  if (res == FR_OK) return FR_DENIED;
  return res == FR_NO_FILE ? FR_OK : res;
}

/* Would moving the directory starting at moved under the directory parent
   put it inside itself? */
FRESULT check_not_inside(FATFS* fs, CLST_t moved, CLST_t parent) {
  DIR d;
  dir_init(&d, fs);
  // Climbs from parent towards the top through each directory's ".." entry until the cluster
  // number becomes 0; meeting moved on the way means the target lies inside it. Example: moved=10,
  // parent=20 whose ".." holds 10: the second pass returns FR_INVALID_NAME.
  for (UINT depth = 0; parent != 0; depth++) {
    if (parent == moved) return FR_INVALID_NAME;
    // Bounds the climb, so that a chain of ".." entries that loops ends with FR_INT_ERR instead of
    // spinning.
    if (depth > 65536) return FR_INT_ERR;
    d.obj.sclust = parent;
    // Offset 32 is the second 32-byte entry of the directory, where ".." sits.
    FRESULT res = dir_sdi(&d, 32);
    if (res == FR_OK) res = move_window(fs, d.sect);
    if (res != FR_OK) return res;
    // Anything but ".." padded with spaces to 11 bytes means the chain is not a directory tree as
    // expected.
    if (memcmp(d.dir, "..         ", 11) != 0) return FR_INT_ERR;
    parent = dir_cluster(fs, ld_clust(fs, d.dir));
  }
  return FR_OK;
}

}  // namespace fat

using namespace fat;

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
  // NS_NONAME means the path names a directory itself and dp is already set on it; otherwise the
  // entry found must be a directory, and its start cluster becomes the one to list.
  if (res == FR_OK && !(dp->fn[11] & NS_NONAME)) {
    if (dp->dir[DIR_Attr] & AM_DIR) dp->obj.sclust = dir_cluster(fs, ld_clust(fs, dp->dir));
    else res = FR_NO_PATH;
  }
  // A missing element of the path is reported as a missing path, whether it was the last one or
  // not.
  if (res == FR_NO_FILE) res = FR_NO_PATH;
  // Opened directories are keyed in the lock table by their start cluster with LOCK_DIR_OFS as the
  // offset, which is what lock_find in f_unlink and f_rename searches for.
  if (res == FR_OK) res = chk_lock(fs, dp->obj.sclust, LOCK_DIR_OFS, LOCK_READ);
  if (res == FR_OK) res = dir_sdi(dp, 0);
  if (res == FR_OK) {
    dp->obj.lockid = inc_lock(fs, dp->obj.sclust, LOCK_DIR_OFS, LOCK_READ);
    // An id of 0 means the lock table had no free slot.
    if (!dp->obj.lockid) res = FR_TOO_MANY_OPEN_FILES;
  }
  // Clearing obj.fs makes validate refuse dp, so a failed open cannot be read or closed later.
  if (res != FR_OK) dp->obj.fs = 0;
  return res;
}

FRESULT f_closedir(DIR* dp) {
  FATFS* fs;
  FRESULT res = validate(dp ? &dp->obj : 0, &fs);
  if (res != FR_OK) return res;
  // Releases the lock-table slot taken in f_opendir before dp is made invalid.
  dec_lock(dp->obj.lockid);
  dp->obj.fs = 0;
  return FR_OK;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno) {
  FATFS* fs;
  FRESULT res = validate(dp ? &dp->obj : 0, &fs);
  if (res != FR_OK) return res;
  // A null fno rewinds the listing to its first entry instead of reading.
  if (!fno) return dir_sdi(dp, 0);
  WCHAR lfn[FAT_MAX_LFN + 1];
  fs->lfnbuf = lfn;
  res = dir_read(dp, lfn);
  // The end of the directory is not an error: it comes back as FR_OK with an empty name.
  if (res == FR_NO_FILE) {
    fno->fname[0] = 0;
    fno->altname[0] = 0;
    return FR_OK;
  }
  if (res != FR_OK) return res;
  get_fileinfo(dp, lfn, fno);
  // Steps past the entry just returned, so the next call reads the one after it.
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
  // A path that names a directory itself (NS_NONAME) has no entry of its own to describe.
  if (dj.fn[11] & NS_NONAME) return FR_INVALID_NAME;
  // fno may be null, which makes the call a bare existence test.
  if (fno) get_fileinfo(&dj, ent, fno);
  return FR_OK;
}

FRESULT f_unlink(const TCHAR* path) {
  if (!path) return FR_INVALID_NAME;
  FATFS* fs;
  // The last argument asks for a writable mount.
  FRESULT res = mount_volume(&path, &fs, 1);
  if (res != FR_OK) return res;
  WCHAR lfn[FAT_MAX_LFN + 1], ent[FAT_MAX_LFN + 1];
  DIR dj;
  res = find_path(&dj, fs, path, lfn, ent);
  if (res != FR_OK) return res;
  // Dot names and a path that is a directory itself cannot be removed.
  if (dj.fn[11] & (NS_NONAME | NS_DOT)) return FR_INVALID_NAME;
  // LOCK_REMOVE fails while the entry is open as a file.
  res = chk_lock(fs, dj.obj.sclust, dj.dptr, LOCK_REMOVE);
  if (res != FR_OK) return res;
  if (dj.dir[DIR_Attr] & AM_RDO) return FR_DENIED;
  CLST_t dclst = ld_clust(fs, dj.dir);
  if (dj.dir[DIR_Attr] & AM_DIR) {
    // The current directory and a directory entry with start cluster 0 are refused.
    if (dir_cluster(fs, dclst) == fs->cdir || dclst == 0) return FR_DENIED;
    // A directory that is open for listing, keyed by its start cluster, cannot be removed.
    if (lock_find(fs, dclst, LOCK_DIR_OFS) >= 0) return FR_LOCKED;
    // ent is no longer needed for the name and serves as dir_is_empty's scratch buffer.
    res = dir_is_empty(fs, dclst, ent);
    if (res != FR_OK) return res;
  }
  /* Refuse before touching anything when the chain cannot be freed in full:
     a failure must leave the entry in place. */
  if (dclst != 0) {
    res = check_chain(fs, dclst);
    if (res != FR_OK) return res;
  }
  // The entry goes first and its chain after it.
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
  // FR_OK means the name already exists; a path that is a directory itself gets FR_INVALID_NAME
  // instead of FR_EXIST.
  if (res == FR_OK) return (dj.fn[11] & NS_NONAME) ? FR_INVALID_NAME : FR_EXIST;
  if (res != FR_NO_FILE) return res;
  // "." or ".." as the new name is refused.
  if (dj.fn[11] & NS_DOT) return FR_INVALID_NAME;
  /* The new directory's cluster is zeroed and given its dot entries before
     the FAT claims it, and the FAT before the parent names it: a cut leaves
     at most a lost cluster. */
  CLST_t dcl = pick_free(fs, 0);
  // pick_free reports 0 when no cluster is free, 1 on an internal error and CLST_NONE on a disk
  // error.
  if (dcl == 0) return FR_DENIED;
  if (dcl == 1) return FR_INT_ERR;
  if (dcl == CLST_NONE) return FR_DISK_ERR;
  // The dot entries are built in fs->win and written by sync_window, so this relies on the window
  // holding the new cluster's first sector once dir_clear returns.
  res = dir_clear(fs, dcl);
  if (res == FR_OK) {
    BYTE* d = fs->win;
    memset(d, ' ', 11);
    d[DIR_Name] = '.';
    d[DIR_Attr] = AM_DIR;
    stamp(d, 1);
    // "." holds the new directory's own cluster.
    st_clust(fs, d, dcl);
    // The second slot starts as a copy of "." and becomes ".." by a second dot and the parent's
    // cluster.
    memcpy(d + 32, d, 32);
    d[32 + 1] = '.';
    st_clust(fs, d + 32, dj.obj.sclust);
    fs->wflag = 1;
    res = sync_window(fs);
  }
  if (res != FR_OK) return res;
  // Claims dcl in the FAT only once its content is on the medium.
  res = link_cluster(fs, 0, dcl);
  if (res != FR_OK) return res;
  // lfn and ent still hold the new name from find_path.
  res = dir_register(&dj, lfn, ent);
  if (res == FR_OK) {
    stamp(dj.dir, 1);
    st_clust(fs, dj.dir, dcl);
    dj.dir[DIR_Attr] = AM_DIR;
    fs->wflag = 1;
    res = sync_fs(fs);
  } else {
    // The entry could not be made, so the claimed cluster is given back; the register error is
    // what the caller sees.
    remove_chain(fs, dcl, 0);
  }
  return res;
}

FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new) {
  if (!path_old || !path_new) return FR_INVALID_NAME;
  const TCHAR* pn = path_new;
  // Only drive 0 is accepted in the new path; the old path picks the volume through mount_volume.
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
  // djo.dir points into the shared window, which the find_path on the new path may reload, so the
  // old entry is kept in a local copy.
  memcpy(buf, djo.dir, 32);
  int is_dir = (buf[DIR_Attr] & AM_DIR) != 0;
  CLST_t dcl = ld_clust(fs, buf);
  // An open directory cannot be moved.
  if (is_dir && lock_find(fs, dcl, LOCK_DIR_OFS) >= 0) return FR_LOCKED;

  res = find_path(&djn, fs, pn, lfn, ent);
  if (res == FR_OK) {
    if (djn.fn[11] & NS_NONAME) return FR_INVALID_NAME;
    /* The same entry under another case is a rename of the name only. */
    res = (djn.obj.sclust == djo.obj.sclust && djn.dptr == djo.dptr) ? FR_NO_FILE : FR_EXIST;
  }
  if (res != FR_NO_FILE) return res;
  // The new name cannot be "." or "..".
  if (djn.fn[11] & NS_DOT) return FR_INVALID_NAME;
  // Only a directory moving to another parent can end up inside itself.
  if (is_dir && djn.obj.sclust != djo.obj.sclust) {
    res = check_not_inside(fs, dir_cluster(fs, dcl), djn.obj.sclust);
    if (res != FR_OK) return res;
  }
  // The new entry is registered before the old one is removed.
  res = dir_register(&djn, lfn, ent);
  if (res != FR_OK) return res;
  BYTE* dir = djn.dir;
  // Bytes 13 to 31 (times, dates, start cluster and size) come from the old entry; the name and
  // the case byte at 12 stay as dir_register made them.
  memcpy(dir + 13, buf + 13, 32 - 13);
  dir[DIR_Attr] = buf[DIR_Attr];
  // A renamed file gets the archive bit; a directory keeps its attributes as they were.
  if (!is_dir) dir[DIR_Attr] |= AM_ARC;
  fs->wflag = 1;
  if (is_dir && djn.obj.sclust != djo.obj.sclust) {
    /* Point the moved directory's ".." at its new parent. */
    LBA_t sect = clst2sect(fs, dcl);
    if (sect == 0) return FR_INT_ERR;
    res = move_window(fs, sect);
    if (res != FR_OK) return res;
    BYTE* dd = fs->win + 32;
    // ".." is rewritten only when the second slot holds a name beginning with two dots.
    if (dd[1] == '.') {
      st_clust(fs, dd, djn.obj.sclust);
      fs->wflag = 1;
    }
  }
  // The old entry still sits where djo found it, and removing it finishes the move.
  res = dir_remove(&djo);
  if (res == FR_OK) res = sync_fs(fs);
  return res;
}

/* Recursive delete. The entry paths are built in a fixed 128-byte buffer;
   a path that does not fit is refused instead of overrunning it. */
FRESULT f_deldir(const TCHAR* path) {
  if (!path) return FR_INVALID_NAME;
  // Each level of recursion has its own 128-byte buffer on the stack.
  char sub[128];
  DIR dir;
  FILINFO fno;
  FRESULT res = f_opendir(&dir, path);
  if (res != FR_OK) return res;
  for (;;) {
    res = f_readdir(&dir, &fno);
    // An error or an empty name (the end of the listing) ends the loop.
    if (res != FR_OK || fno.fname[0] == 0) break;
    if (strcmp(fno.fname, ".") == 0 || strcmp(fno.fname, "..") == 0) continue;
    size_t lp = strlen(path), ln = strlen(fno.fname);
    // The path, a '/', the name and the terminating zero must fit. Example: a 120-byte path and a
    // 7-byte name need 129 bytes and are refused.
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
      // dir was closed above, so marking it invalid keeps the closing step after the loop from
      // closing it twice.
      dir.obj.fs = 0;
      break;
    }
    res = f_opendir(&dir, path);
    if (res != FR_OK) break;
    // Offset 0 is where a freshly opened directory already stands.
    if (pos > 0) {
      /* The deleted entry is gone; continue from where it was. */
      res = dir_sdi(&dir, pos);
      if (res != FR_OK) break;
    }
  }
  if (dir.obj.fs) f_closedir(&dir);
  // With every entry gone the directory is empty and removed like any other entry.
  if (res == FR_OK) return f_unlink(path);
  FILINFO st;
  if (f_stat(path, &st) == FR_OK && (st.fattrib & AM_ARC)) f_unlink(path);
  return res;
}
