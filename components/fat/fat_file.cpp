/* Open files: opening, reading, writing, seeking, truncating and syncing. */
#include "fat_internal.h"

namespace fat {

CLST_t clmt_clust(FIL* fp, FSIZE_t ofs) {
  // cltbl[0] holds the table's length; after it come pairs of run length and first cluster, ended
  // by a 0 length.
  CLST_t* tbl = fp->cltbl + 1;
  // cl is the index of the cluster, counted from the file's start, that holds byte ofs.
  CLST_t cl = (CLST_t)(ofs / SS / fp->obj.fs->csize);
  for (;;) {
    CLST_t ncl = *tbl++;
    // An offset beyond every mapped run gives 0.
    if (ncl == 0) return 0;
    if (cl < ncl) break;
    cl -= ncl;
    tbl++;
  }
  // Example: runs (3,100),(2,200), csize=1, ofs=2048 gives cl=4; the first run leaves 1, which
  // falls in the second run and gives 201.
  return cl + *tbl;
}

FRESULT flush_buf(FIL* fp) {
  if (fp->flag & FA_DIRTY) {
    // The file's one-sector buffer goes back to its sector only when it has changed since it was
    // loaded.
    if (disk_write(fp->obj.fs->pdrv, fp->buf, fp->sect, 1) != RES_OK) return FR_DISK_ERR;
    fp->flag &= (BYTE)~FA_DIRTY;
  }
  return FR_OK;
}

/* Writes the file's size and start cluster into its entry (after its data)
   and the volume's FAT and FSINFO. An entry that would come out byte for
   byte as it is (the same size and chain; the time stamp is fixed) is not
   rewritten: a medium charged per command, and worn per write, is spared a
   sector that says nothing new. */
FRESULT write_entry(FATFS* fs, FIL* fp) {
  // Data goes out before the entry, so the entry never names a size whose sectors are still only
  // in memory.
  if (flush_buf(fp) != FR_OK) return FR_DISK_ERR;
  FRESULT res = move_window(fs, fp->dir_sect);
  if (res != FR_OK) return res;
  BYTE* dir = fp->dir_ptr;
  BYTE ent[32];
  // The new entry is built in a copy so it can be compared with what the medium already holds.
  memcpy(ent, dir, sizeof ent);
  ent[DIR_Attr] |= AM_ARC;
  st_clust(fs, ent, fp->obj.sclust);
  // The on-disk size is 32 bits, which MAX_FILE_SIZE keeps objsize within.
  st32(ent + DIR_FileSize, (DWORD)fp->obj.objsize);
  stamp(ent, 0);
  if (memcmp(ent, dir, sizeof ent) != 0) {
    memcpy(dir, ent, sizeof ent);
    fs->wflag = 1;
  }
  // sync_fs runs even when the entry is unchanged, so FAT and FSINFO changes still reach the
  // medium.
  return sync_fs(fs);
}

}  // namespace fat

using namespace fat;

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
  if (!fp) return FR_INVALID_OBJECT;
  // fp is made invalid first, so every early return leaves a file that validate refuses.
  fp->obj.fs = 0;
  if (!path) return FR_INVALID_NAME;
  mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_CREATE_NEW | FA_OPEN_ALWAYS | FA_OPEN_APPEND;
  FATFS* fs;
  // Any mode bit besides FA_READ asks for a writable mount.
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
        // A free lock slot is checked before the entry is made, so a new file is not created only
        // to fail being opened.
        res = lock_free_slot() >= 0 ? dir_register(&dj, lfn, ent) : FR_TOO_MANY_OPEN_FILES;
        if (res == FR_OK) stamp(dj.dir, 1);
      }
      // A new or failed entry goes through the reset below; a failure still returns at the check
      // after this block.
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
      // The entry is emptied (size 0, no chain) before the old chain is freed.
      st_clust(fs, dir, 0);
      st32(dir + DIR_FileSize, 0);
      fs->wflag = 1;
      if (cl != 0) {
        // remove_chain moves the window off the entry's sector; dw lets it be reloaded so dj.dir
        // is valid again below.
        LBA_t dw = fs->winsect;
        res = remove_chain(fs, cl, 0);
        if (res == FR_OK) {
          res = move_window(fs, dw);
          // The free-cluster search starts after last_clst, so the next allocation begins at cl.
          fs->last_clst = cl - 1; /* reuse the freed area first */
        }
      }
    }
  } else if (res == FR_OK) {
    // Opening a directory as a file reports FR_NO_FILE.
    if (dj.dir[DIR_Attr] & AM_DIR) res = FR_NO_FILE;
    else if ((mode & FA_WRITE) && (dj.dir[DIR_Attr] & AM_RDO)) res = FR_DENIED;
  }
  if (res != FR_OK) return res;
  // A created or truncated file has its entry rewritten on sync or close even if nothing is
  // written.
  if (mode & FA_CREATE_ALWAYS) mode |= FA_MODIFIED;
  // The window still holds the entry's sector, whose number and pointer write_entry uses later.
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
  // Append: walks the chain to the last cluster. Example: csize=4 (bcs=2048), size=5000: ofs goes
  // 5000, 2952, 904, two hops to the third cluster.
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
    // A size ending mid-sector (5000 % 512 = 392) loads that sector, here (904-1)/512 = 1 of the
    // cluster, so the next write adds to it.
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
      // The lock taken above is released, as the file never opens.
      dec_lock(fp->obj.lockid);
      fp->obj.fs = 0;
      return res;
    }
  }
  fp->flag &= (BYTE)~FA_SEEKEND;
  return FR_OK;
}

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
  if (br) *br = 0;
  FATFS* fs;
  FRESULT res = validate(fp ? &fp->obj : 0, &fs);
  if (res != FR_OK) return res;
  // A file aborted by an earlier hard error returns that error on every call.
  if (fp->err) return (FRESULT)fp->err;
  if (!(fp->flag & FA_READ)) return FR_DENIED;
  if (!buff || !br) return FR_INVALID_PARAMETER;
  BYTE* rbuf = (BYTE*)buff;
  // Reads stop at the end of the file; a position past it reads nothing.
  FSIZE_t remain = fp->obj.objsize > fp->fptr ? fp->obj.objsize - fp->fptr : 0;
  if (btr > remain) btr = (UINT)remain;
  while (btr > 0) {
    UINT rcnt;
    if (fp->fptr % SS == 0) {
      // Index of the sector within its cluster; the mask needs csize to be a power of two.
      UINT csect = (UINT)(fp->fptr / SS & (fs->csize - 1u));
      // At a cluster boundary the next cluster comes from the start cluster, the fast-seek table
      // or the FAT, in that order.
      if (csect == 0) {
        CLST_t clst;
        if (fp->fptr == 0) clst = fp->obj.sclust;
        else if (fp->cltbl) clst = clmt_clust(fp, fp->fptr);
        else clst = get_fat(fs, fp->clust);
        if (clst == CLST_NONE) return abort_file(fp, FR_DISK_ERR);
        // Values 0 and 1, or a cluster past the FAT, mean the chain is broken.
        if (clst < 2 || clst >= fs->n_fatent) return abort_file(fp, FR_INT_ERR);
        fp->clust = clst;
      }
      LBA_t sect = clst2sect(fs, fp->clust);
      if (sect == 0) return abort_file(fp, FR_INT_ERR);
      sect += csect;
      // Whole sectors go straight into the caller's buffer, bypassing fp->buf.
      UINT cc = btr / SS;
      if (cc > 0) {
        if (cc > g_max_run) cc = g_max_run;
        // cc is passed by address; the read uses the count contiguous_run leaves, capped first at
        // g_max_run.
        CLST_t last = contiguous_run(fs, fp->clust, csect, &cc, 0);
        if (last == CLST_NONE) return abort_file(fp, FR_DISK_ERR);
        fp->clust = last;
        if (disk_read(fs->pdrv, rbuf, sect, cc) != RES_OK) return abort_file(fp, FR_DISK_ERR);
        // A dirty buffered sector inside the run is newer than the disk. Unsigned subtraction
        // makes one compare cover both bounds: sect=1000, cc=8, fp->sect=1003 gives 3 and copies
        // it in; fp->sect=999 wraps to a huge value and copies nothing.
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
      // A partial sector is served from fp->buf, flushing its old content before another sector is
      // loaded.
      if (fp->sect != sect) {
        if (flush_buf(fp) != FR_OK) return abort_file(fp, FR_DISK_ERR);
        if (disk_read(fs->pdrv, fp->buf, sect, 1) != RES_OK) return abort_file(fp, FR_DISK_ERR);
      }
      fp->sect = sect;
    }
    // Copies up to the end of the current sector or of the request, whichever comes first.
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
  // The 64-bit sum cannot wrap. Example: fptr=0xFFFFFF00, btw=0x200 clamps btw to 0xFF.
  if ((uint64_t)fp->fptr + btw > MAX_FILE_SIZE) btw = (UINT)(MAX_FILE_SIZE - fp->fptr);
  while (btw > 0) {
    UINT wcnt;
    if (fp->fptr % SS == 0) {
      UINT csect = (UINT)(fp->fptr / SS & (fs->csize - 1u));
      if (csect == 0) {
        CLST_t clst;
        if (fp->fptr == 0) {
          clst = fp->obj.sclust;
          // An empty file gets its first cluster on its first write.
          if (clst == 0) clst = create_chain(fs, 0);
        } else if (fp->cltbl) {
          clst = clmt_clust(fp, fp->fptr);
        } else {
          clst = create_chain(fs, fp->clust);
        }
        // A full volume stops the loop with FR_OK and a short *bw; the caller sees the shortfall
        // only through bw.
        if (clst == 0) break; /* volume full */
        if (clst == 1) return abort_file(fp, FR_INT_ERR);
        if (clst == CLST_NONE) return abort_file(fp, FR_DISK_ERR);
        fp->clust = clst;
        // A newly chained file has its start cluster recorded and its entry marked for rewriting.
        if (fp->obj.sclust == 0) {
          fp->obj.sclust = clst;
          fp->flag |= FA_MODIFIED;
        }
      }
      // The old buffered sector is written out before the position moves to another sector.
      if (flush_buf(fp) != FR_OK) return abort_file(fp, FR_DISK_ERR);
      LBA_t sect = clst2sect(fs, fp->clust);
      if (sect == 0) return abort_file(fp, FR_INT_ERR);
      sect += csect;
      UINT cc = btw / SS;
      if (cc > 0) {
        if (cc > g_max_run) cc = g_max_run;
        CLST_t last = contiguous_run(fs, fp->clust, csect, &cc, 1);
        if (last == CLST_NONE) return abort_file(fp, FR_DISK_ERR);
        fp->clust = last;
        if (disk_write(fs->pdrv, wbuf, sect, cc) != RES_OK) return abort_file(fp, FR_DISK_ERR);
        // The same unsigned compare as in f_read: if the buffer's sector lies in the run just
        // written, the buffer takes the new data.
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
      // A sector at or past the end is not read from disk.
      if (fp->fptr >= fp->obj.objsize) {
        /* A sector past the end holds nothing of the file: its slack is
           written as zeros, not as what the buffer held before. */
        memset(fp->buf, 0, SS);
      } else if (fp->sect != sect) {
        // A sector that already holds file data is read so the partial write keeps its other
        // bytes.
        if (disk_read(fs->pdrv, fp->buf, sect, 1) != RES_OK) return abort_file(fp, FR_DISK_ERR);
      }
      fp->sect = sect;
    }
    wcnt = SS - (UINT)(fp->fptr % SS);
    if (wcnt > btw) wcnt = btw;
    memcpy(fp->buf + fp->fptr % SS, wbuf, wcnt);
    // FA_DIRTY has the sector flushed later; FA_MODIFIED has the entry rewritten on sync.
    fp->flag |= FA_DIRTY | FA_MODIFIED;
    wbuf += wcnt;
    fp->fptr += wcnt;
    btw -= wcnt;
    *bw += wcnt;
    if (fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
  }
  return FR_OK;
}

FRESULT f_sync(FIL* fp) {
  FATFS* fs;
  FRESULT res = validate(fp ? &fp->obj : 0, &fs);
  if (res != FR_OK) return res;
  /* After a hard error the entry must not be written: it would name data
     that never reached the medium. */
  if (fp->err) return (FRESULT)fp->err;
  // Nothing changed since the last sync, so no entry is written.
  if (!(fp->flag & FA_MODIFIED)) return FR_OK;
  res = write_entry(fs, fp);
  // A failed write-back aborts the file, so later calls return the same error.
  if (res != FR_OK) return abort_file(fp, res);
  fp->flag &= (BYTE)~FA_MODIFIED;
  return FR_OK;
}

FRESULT f_close(FIL* fp) {
  FATFS* fs;
  FRESULT res = validate(fp ? &fp->obj : 0, &fs);
  if (res != FR_OK) return res;
  // An aborted file returns its stored error without trying to sync.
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
  // With a fast-seek table in use, seeking works on the table instead of the FAT.
  if (fp->cltbl) {
    // Builds the table. ulen counts the items needed: 2 for the length word and terminator, plus 2
    // per run. Example: chain 5,6,7,20,21 gives runs (3,5),(2,20), ulen=6 and table
    // [6,3,5,2,20,0].
    if (ofs == CREATE_LINKMAP) {
      CLST_t* tbl = fp->cltbl;
      CLST_t tlen = *tbl++, ulen = 2;
      CLST_t cl = fp->obj.sclust;
      if (cl != 0) {
        // guard caps the total steps at the FAT's size, so a chain that loops still ends.
        CLST_t guard = fs->n_fatent;
        do {
          CLST_t tcl = cl, ncl = 0, pcl;
          ulen += 2;
          do {
            pcl = cl;
            ncl++;
            cl = get_fat(fs, cl);
            if (cl <= 1) return abort_file(fp, FR_INT_ERR);
            if (cl == CLST_NONE) return abort_file(fp, FR_DISK_ERR);
          } while (cl == pcl + 1 && --guard);
          // Runs past the table's capacity are still counted but not stored.
          if (ulen <= tlen) {
            *tbl++ = ncl;
            *tbl++ = tcl;
          }
        } while (cl < fs->n_fatent && guard && --guard);
      }
      *fp->cltbl = ulen;
      // The number of items needed stays in cltbl[0], so the caller can size a new table.
      if (ulen > tlen) return FR_NOT_ENOUGH_CORE;
      *tbl = 0;
      return FR_OK;
    }
    // Fast-seek cannot extend the file, so the offset is clamped to the size.
    if (ofs > fp->obj.objsize) ofs = fp->obj.objsize;
    fp->fptr = ofs;
    if (ofs > 0) {
      // The cluster of byte ofs-1 is used, so an offset on a cluster boundary stays in the
      // previous cluster and the next read or write steps on.
      fp->clust = clmt_clust(fp, ofs - 1);
      LBA_t dsc = clst2sect(fs, fp->clust);
      if (dsc == 0) return abort_file(fp, FR_INT_ERR);
      dsc += (LBA_t)((ofs - 1) / SS & (fs->csize - 1u));
      // Only a position inside a sector needs that sector in the buffer.
      if (fp->fptr % SS && dsc != fp->sect) {
        if (flush_buf(fp) != FR_OK) return abort_file(fp, FR_DISK_ERR);
        if (disk_read(fs->pdrv, fp->buf, dsc, 1) != RES_OK) return abort_file(fp, FR_DISK_ERR);
        fp->sect = dsc;
      }
    }
    return FR_OK;
  }

  // A file without write access cannot be extended by seeking.
  if (ofs > fp->obj.objsize && !(fp->flag & FA_WRITE)) ofs = fp->obj.objsize;
  if (ofs > MAX_FILE_SIZE) ofs = MAX_FILE_SIZE;
  if (ofs > fp->obj.objsize) {
    /* Extending: the gap is written as zeros, so that it never shows what
       deleted files left in the clusters. A full volume ends the file where
       the space did and is reported. */
    static const BYTE zeros[16 * SS] = {};
    // Example: objsize=1000, ofs=20000 leaves 19000 to write: 8192, 8192, then 2616.
    FSIZE_t left = ofs - fp->obj.objsize;
    res = f_lseek(fp, fp->obj.objsize);
    while (res == FR_OK && left > 0) {
      UINT n = left > sizeof zeros ? (UINT)sizeof zeros : (UINT)left;
      UINT bw;
      res = f_write(fp, zeros, n, &bw);
      // Fewer bytes written than asked means the volume is full.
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
    // A target in the same or a later cluster than the current position walks on from the current
    // cluster. Example: bcs=2048, ifptr=5000, ofs=6000: both give cluster 2, so fptr=4096 and
    // ofs=1904.
    if (ifptr > 0 && (ofs - 1) / bcs >= (ifptr - 1) / bcs) {
      fp->fptr = (ifptr - 1) & ~(bcs - 1);
      ofs -= fp->fptr;
      clst = fp->clust;
    } else {
      clst = fp->obj.sclust;
      if (clst == 0) {
        clst = create_chain(fs, 0);
        if (clst == 1) return abort_file(fp, FR_INT_ERR);
        if (clst == CLST_NONE) return abort_file(fp, FR_DISK_ERR);
        fp->obj.sclust = clst;
        if (clst) fp->flag |= FA_MODIFIED;
      }
      fp->clust = clst;
    }
    if (clst != 0) {
      // Strictly greater: an offset exactly at a cluster's end stays in that cluster, and the next
      // read or write moves on.
      while (ofs > bcs) {
        ofs -= bcs;
        fp->fptr += bcs;
        // With write access the chain is followed through create_chain; read-only files only read
        // the FAT.
        if (fp->flag & FA_WRITE) {
          clst = create_chain(fs, clst);
          if (clst == 0) { /* volume full: stop at the end of the chain */
            ofs = 0;
            break;
          }
        } else {
          clst = get_fat(fs, clst);
        }
        if (clst == CLST_NONE) return abort_file(fp, FR_DISK_ERR);
        if (clst <= 1 || clst >= fs->n_fatent) return abort_file(fp, FR_INT_ERR);
        fp->clust = clst;
      }
      fp->fptr += ofs;
      // A position inside a sector needs that sector loaded below.
      if (ofs % SS) {
        nsect = clst2sect(fs, clst);
        if (nsect == 0) return abort_file(fp, FR_INT_ERR);
        nsect += (LBA_t)(ofs / SS);
      }
    }
  }
  if (fp->fptr > fp->obj.objsize) {
    fp->obj.objsize = fp->fptr;
    fp->flag |= FA_MODIFIED;
  }
  // The sector is reloaded only if the buffer holds another one, and a dirty buffer is flushed
  // first.
  if (fp->fptr % SS && nsect != fp->sect) {
    if (flush_buf(fp) != FR_OK) return abort_file(fp, FR_DISK_ERR);
    if (disk_read(fs->pdrv, fp->buf, nsect, 1) != RES_OK) return abort_file(fp, FR_DISK_ERR);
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
  // Nothing lies past the position, so there is nothing to cut.
  if (fp->fptr >= fp->obj.objsize) return FR_OK;
  CLST_t cut; /* first cluster to free, 0 none */
  // At position 0 the whole chain goes and the file has no start cluster.
  if (fp->fptr == 0) {
    cut = fp->obj.sclust;
    fp->obj.sclust = 0;
  } else {
    // Otherwise the cut starts at the cluster after the current one.
    cut = get_fat(fs, fp->clust);
    if (cut == CLST_NONE) return abort_file(fp, FR_DISK_ERR);
    if (cut == 1) return abort_file(fp, FR_INT_ERR);
    // A value past the FAT (the end mark) means the current cluster is the last, so nothing is
    // freed.
    if (cut >= fs->n_fatent) cut = 0;
  }
  /* The entry takes the new size before the chain is cut: a cut in between
     leaves a chain longer than the size (clusters lost at worst), never a
     size that reaches past the chain into clusters another file may take. */
  fp->obj.objsize = fp->fptr;
  fp->flag |= FA_MODIFIED;
  res = write_entry(fs, fp);
  if (res != FR_OK) return abort_file(fp, res);
  fp->flag &= (BYTE)~FA_MODIFIED;
  if (cut >= 2) {
    // The second argument is the current cluster when the file keeps clusters and 0 when it
    // becomes empty.
    res = remove_chain(fs, cut, fp->fptr ? fp->clust : 0);
    if (res == FR_OK) res = sync_fs(fs);
    if (res != FR_OK) return abort_file(fp, res);
  }
  return FR_OK;
}

FRESULT f_expand(FIL* fp, FSIZE_t fsz, BYTE opt) {
  FATFS* fs;
  FRESULT res = validate(fp ? &fp->obj : 0, &fs);
  if (res != FR_OK) return res;
  if (fp->err) return (FRESULT)fp->err;
  // Only an empty, writable file can be expanded, and only to a size the 32-bit field can hold.
  if (fsz == 0 || fp->obj.objsize != 0 || !(fp->flag & FA_WRITE) || fsz > MAX_FILE_SIZE) return FR_DENIED;
  FSIZE_t bcs = (FSIZE_t)fs->csize * SS;
  // Clusters needed, rounded up. Example: fsz=5000, bcs=2048 gives 4999/2048+1 = 3.
  CLST_t n = (CLST_t)((fsz - 1) / bcs + 1);
  if (n > fs->n_fatent - 2) return FR_DENIED;
  CLST_t stcl = fs->last_clst;
  if (stcl < 2 || stcl >= fs->n_fatent) stcl = 2;
  CLST_t scl = stcl, clst = stcl, ncl = 0;
  // Scans for n consecutive free clusters starting at the search hint; a used cluster restarts the
  // run just after it.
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
    // At the end of the FAT the scan wraps to cluster 2 and drops the partial run, as a run cannot
    // span the wrap.
    if (++clst >= fs->n_fatent) {
      clst = scl = 2;
      ncl = 0;
    }
    // Back at the starting cluster with no run found means no contiguous space.
    if (clst == stcl) return FR_DENIED;
  }
  if (opt) {
    /* The area becomes file content at once: zero it first, so that it
       never shows what deleted files left there. */
    static const BYTE zeros[16 * SS] = {};
    LBA_t sect = clst2sect(fs, scl);
    // Sectors to zero: n clusters of csize sectors, written at most min(g_max_run, 16) per call,
    // the size of zeros.
    uint64_t left = (uint64_t)n * fs->csize;
    UINT most = g_max_run < 16 ? g_max_run : 16;
    while (left > 0) {
      UINT c = left > most ? most : (UINT)left;
      if (disk_write(fs->pdrv, zeros, sect, c) != RES_OK) return FR_DISK_ERR;
      sect += c;
      left -= c;
    }
    for (CLST_t c = scl; c < scl + n; c++) {
      // Each cluster links to the next; the last gets the end mark.
      res = put_fat(fs, c, c + 1 == scl + n ? eoc_mark() : c + 1);
      if (res != FR_OK) return res;
    }
    fs->last_clst = scl + n - 1;
    // The free count is adjusted only when it holds a valid count.
    if (fs->free_clst <= fs->n_fatent - 2) fs->free_clst -= n;
    // The flag has FSINFO rewritten with the new counts.
    fs->fsi_flag |= 1;
    fp->obj.sclust = scl;
    fp->obj.objsize = fsz;
    fp->flag |= FA_MODIFIED;
  } else {
    // Without allocation the area is only made the next search's starting point.
    fs->last_clst = scl - 1;
  }
  return FR_OK;
}
