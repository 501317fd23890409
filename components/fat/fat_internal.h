// Internals shared by the files of the FAT volume layer: on-disk field
// offsets, state bits, and the functions each file offers the others. Not
// part of the interface; nothing here is exported.
#pragma once

#include <cstring>

#include "diskio.h"
#include "fat_volume.h"

#define SS 512u
#define CODE_PAGE 936
#define CLST_NONE ((CLST_t)0xFFFFFFFFu) /* "not known" / disk error marker */
#define LBA_NONE ((LBA_t)0 - 1)
#define DIR_NONE 0xFFFFFFFFu
#define MAX_DIR_BYTES 0x200000u   /* 65536 entries */
#define MAX_FILE_SIZE 0xFFFFFFFFu /* 32-bit size field */
/* Sectors moved by one disk_read/disk_write at most when the drive does
   not say (GET_MAX_RUN): the largest cluster, which every drive takes. */
#define DEFAULT_MAX_RUN 128u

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

namespace fat {

extern FATFS* g_volume;  // the one logical drive
extern WORD g_mount_id;  // incremented on every mount
extern FILESEM g_lock[1];
/* The longest run of sectors the drive takes in one call, asked at mount:
   runs of contiguous clusters go in one call up to it (a card or key
   charges per command). */
extern UINT g_max_run;

inline WORD ld16(const BYTE* p) { return (WORD)(p[0] | (p[1] << 8)); }
inline DWORD ld32(const BYTE* p) {
  return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}
inline void st16(BYTE* p, WORD v) {
  p[0] = (BYTE)v;
  p[1] = (BYTE)(v >> 8);
}
inline void st32(BYTE* p, DWORD v) {
  p[0] = (BYTE)v;
  p[1] = (BYTE)(v >> 8);
  p[2] = (BYTE)(v >> 16);
  p[3] = (BYTE)(v >> 24);
}
inline CLST_t eoc_mark() { return 0x0FFFFFFF; }
inline bool is_lead(BYTE c) { return c >= 0x81 && c <= 0xFE; }
inline bool is_trail(BYTE c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }
inline bool is_sep(TCHAR c) { return c == '/' || c == '\\'; }

// Marks an open file as aborted with r; every later call on it returns r.
inline FRESULT abort_file(FIL* fp, FRESULT r) {
  fp->err = (BYTE)r;
  return r;
}

// fat_volume.cpp
int lock_find(FATFS* fs, CLST_t clu, DWORD ofs);
int lock_free_slot(void);
FRESULT chk_lock(FATFS* fs, CLST_t clu, DWORD ofs, int acc);
UINT inc_lock(FATFS* fs, CLST_t clu, DWORD ofs, int acc);
void dec_lock(UINT id);
void clear_lock(FATFS* fs);
FRESULT sync_window(FATFS* fs);
FRESULT move_window(FATFS* fs, LBA_t sect);
FRESULT sync_fs(FATFS* fs);
int get_drive(const TCHAR** path);
int check_fs(FATFS* fs, LBA_t sect);
FRESULT find_volume(FATFS* fs);
FRESULT mount_volume(const TCHAR** path, FATFS** rfs, int write);
FRESULT validate(FFOBJID* obj, FATFS** rfs);
void dir_init(DIR* dp, FATFS* fs);
FRESULT find_path(DIR* dp, FATFS* fs, const TCHAR* path, WCHAR* lfn, WCHAR* ent);
UINT ask_max_run(BYTE pdrv);

// fat_chain.cpp
LBA_t clst2sect(FATFS* fs, CLST_t clst);
CLST_t get_fat(FATFS* fs, CLST_t clst);
FRESULT put_fat(FATFS* fs, CLST_t clst, CLST_t val);
void note_free_change(FATFS* fs, int delta);
FRESULT remove_chain(FATFS* fs, CLST_t clst, CLST_t pclst);
CLST_t find_free(FATFS* fs);
CLST_t pick_free(FATFS* fs, CLST_t clst);
FRESULT link_cluster(FATFS* fs, CLST_t clst, CLST_t ncl);
CLST_t create_chain(FATFS* fs, CLST_t clst);
FRESULT check_chain(FATFS* fs, CLST_t clst);
CLST_t contiguous_run(FATFS* fs, CLST_t clst, UINT csect, UINT* cc, int grow);

// fat_name.cpp
BYTE sum_sfn(const BYTE* name);
int pick_lfn(WCHAR* lfn, const BYTE* dir);
void put_lfn(const WCHAR* lfn, BYTE* dir, BYTE ord, BYTE sum, int last);
int lfn_equal(const WCHAR* a, const WCHAR* b);
int wcslen16(const WCHAR* s);
FRESULT create_name(DIR* dp, const TCHAR** path, WCHAR* lfn);
void gen_numname(BYTE* dst, const BYTE* src, const WCHAR* lfn, UINT seq);
void format_sfn(const BYTE* dir, TCHAR* out, int lower);

// fat_dir.cpp
CLST_t ld_clust(FATFS* fs, const BYTE* dir);
void st_clust(FATFS* fs, BYTE* dir, CLST_t cl);
CLST_t dir_cluster(FATFS* fs, CLST_t cl);
void stamp(BYTE* dir, int created);
FRESULT dir_sdi(DIR* dp, DWORD ofs);
FRESULT dir_clear(FATFS* fs, CLST_t clst);
FRESULT dir_next(DIR* dp, int stretch);
FRESULT dir_alloc(DIR* dp, UINT nent);
FRESULT dir_read(DIR* dp, WCHAR* lfn);
FRESULT dir_find(DIR* dp, const WCHAR* lfn, WCHAR* ent);
FRESULT dir_register(DIR* dp, const WCHAR* lfn, WCHAR* scratch);
FRESULT dir_remove(DIR* dp);
void get_fileinfo(DIR* dp, const WCHAR* lfn, FILINFO* fno);
FRESULT follow_path(DIR* dp, const TCHAR* path, WCHAR* lfn, WCHAR* ent);

// fat_dirops.cpp
FRESULT dir_is_empty(FATFS* fs, CLST_t clst, WCHAR* scratch);
FRESULT check_not_inside(FATFS* fs, CLST_t moved, CLST_t parent);

// fat_file.cpp
CLST_t clmt_clust(FIL* fp, FSIZE_t ofs);
FRESULT flush_buf(FIL* fp);
FRESULT write_entry(FATFS* fs, FIL* fp);

// fat_mkfs.cpp
void chs(BYTE* p, LBA_t lba);
FRESULT write_zeros(BYTE* buf, UINT bufsect, LBA_t sect, uint64_t n);

}  // namespace fat
