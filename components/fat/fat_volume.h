/* FAT12/16/32 volume layer with long file names.

   One logical volume (drive "0:", or no drive prefix) on physical drive 0,
   512-byte sectors only, names in code page 936. Buffers live in the caller's
   structures or on the stack of each call; nothing is allocated on the heap.
   The layer takes no lock of its own: callers serialise every sequence of
   calls. */
#ifndef FAT_VOLUME_H
#define FAT_VOLUME_H

#include "fat_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The build that a library re-exports marks the f_* functions for export. */
#if defined(FAT_EXPORT_API) && FAT_EXPORT_API
#define FAT_API __attribute__((visibility("default")))
#else
#define FAT_API
#endif

#define FAT_SECTOR_SIZE 512
#define FAT_MAX_LFN 255

/* Volume work area, owned by the caller and registered by f_mount. */
typedef struct {
  BYTE fs_type;   /* 0 not mounted, FS_FAT12, FS_FAT16, FS_FAT32 */
  BYTE pdrv;      /* physical drive */
  BYTE n_fats;    /* number of FATs (1 or 2) */
  BYTE wflag;     /* win[] is dirty */
  BYTE fsi_flag;  /* FSINFO: bit 7 not in use, bit 0 dirty */
  WORD id;        /* mount id */
  WORD n_rootdir; /* root directory entries (FAT12/16) */
  WORD csize;     /* sectors per cluster */
  WCHAR* lfnbuf;  /* long-name working buffer of the running call */
  CLST_t last_clst; /* last allocated cluster, or all ones */
  CLST_t free_clst; /* free clusters, or all ones when not known */
  CLST_t cdir;      /* current directory start cluster (0 = root) */
  CLST_t n_fatent;  /* number of clusters + 2 */
  DWORD fsize;      /* sectors per FAT */
  LBA_t volbase;    /* first sector of the volume */
  LBA_t fatbase;    /* first FAT sector */
  LBA_t dirbase;    /* root directory: sector (FAT12/16) or cluster (FAT32) */
  LBA_t database;   /* first sector of cluster 2 */
  LBA_t winsect;    /* sector held in win[] */
  BYTE win[FAT_SECTOR_SIZE];
} FATFS;

/* Object identifier shared by files and directories. */
typedef struct {
  FATFS* fs;
  WORD id;        /* mount id of fs when opened */
  BYTE attr;
  BYTE stat;
  CLST_t sclust;  /* start cluster (0 = none, or root) */
  FSIZE_t objsize;
  UINT lockid;    /* lock table index + 1, 0 = none */
} FFOBJID;

typedef struct {
  FFOBJID obj;
  BYTE flag;      /* mode bits and state */
  BYTE err;       /* abort code */
  FSIZE_t fptr;   /* read/write position */
  CLST_t clust;   /* cluster of fptr (of fptr-1 at a cluster boundary) */
  LBA_t sect;     /* sector held in buf[] (0 = none) */
  LBA_t dir_sect; /* sector of the directory entry */
  BYTE* dir_ptr;  /* directory entry within the volume window */
  CLST_t* cltbl;  /* fast-seek cluster link map, or NULL */
  BYTE buf[FAT_SECTOR_SIZE];
} FIL;

typedef struct {
  FFOBJID obj;
  DWORD dptr;     /* byte offset of the current entry */
  CLST_t clust;   /* current cluster */
  LBA_t sect;     /* current sector (0 = end of directory) */
  BYTE* dir;      /* current entry within the volume window */
  BYTE fn[12];    /* 8.3 name being looked up, status byte at [11] */
  DWORD blk_ofs;  /* offset of the first long-name entry, all ones = none */
} DIR;

typedef struct {
  FSIZE_t fsize;
  WORD fdate;
  WORD ftime;
  BYTE fattrib;
  TCHAR altname[13];
  TCHAR fname[FAT_MAX_LFN + 1];
} FILINFO;

typedef struct {
  BYTE fmt;       /* FM_FAT, FM_FAT32, FM_SFD */
  BYTE n_fat;     /* number of FATs (0 = default 1) */
  UINT align;     /* data area alignment in sectors (0 = from the drive) */
  UINT n_root;    /* root entries of FAT12/16 (0 = default 512) */
  DWORD au_size;  /* cluster size in bytes (0 = by volume size) */
} MKFS_PARM;

/* Lock-table entry. */
typedef struct {
  FATFS* fs;
  CLST_t clu;
  DWORD ofs;
  UINT ctr;       /* open count, 0x100 = open for writing */
} FILESEM;

typedef enum {
  FR_OK = 0,
  FR_DISK_ERR,
  FR_INT_ERR,
  FR_NOT_READY,
  FR_NO_FILE,
  FR_NO_PATH,
  FR_INVALID_NAME,
  FR_DENIED,
  FR_EXIST,
  FR_INVALID_OBJECT,
  FR_WRITE_PROTECTED,
  FR_INVALID_DRIVE,
  FR_NOT_ENABLED,
  FR_NO_FILESYSTEM,
  FR_MKFS_ABORTED,
  FR_TIMEOUT,
  FR_LOCKED,
  FR_NOT_ENOUGH_CORE,
  FR_TOO_MANY_OPEN_FILES,
  FR_INVALID_PARAMETER
} FRESULT;

/* File system types (FATFS.fs_type) */
#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3

/* Open modes */
#define FA_READ 0x01
#define FA_WRITE 0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10
#define FA_OPEN_APPEND 0x30

/* Attributes */
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_VOL 0x08
#define AM_DIR 0x10
#define AM_ARC 0x20

/* f_mkfs formats */
#define FM_FAT 0x01
#define FM_FAT32 0x02
#define FM_SFD 0x08
#define FM_ANY 0x07

/* f_lseek offset that builds the fast-seek map into fp->cltbl */
#define CREATE_LINKMAP ((FSIZE_t)0 - 1)

FAT_API FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
FAT_API FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FAT_API FRESULT f_close(FIL* fp);
FAT_API FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FAT_API FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
FAT_API FRESULT f_lseek(FIL* fp, FSIZE_t ofs);
FAT_API FRESULT f_truncate(FIL* fp);
FAT_API FRESULT f_sync(FIL* fp);
FAT_API FRESULT f_expand(FIL* fp, FSIZE_t fsz, BYTE opt);
FAT_API FRESULT f_opendir(DIR* dp, const TCHAR* path);
FAT_API FRESULT f_closedir(DIR* dp);
FAT_API FRESULT f_readdir(DIR* dp, FILINFO* fno);
FAT_API FRESULT f_mkdir(const TCHAR* path);
FAT_API FRESULT f_unlink(const TCHAR* path);
FAT_API FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new);
FAT_API FRESULT f_stat(const TCHAR* path, FILINFO* fno);
FAT_API FRESULT f_chdir(const TCHAR* path);
FAT_API FRESULT f_chdrive(const TCHAR* path);
FAT_API FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
FAT_API FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len);
FAT_API FRESULT f_deldir(const TCHAR* path);

#define f_tell(fp) ((fp)->fptr)
#define f_size(fp) ((fp)->obj.objsize)
#define f_eof(fp) ((int)((fp)->fptr == (fp)->obj.objsize))
#define f_error(fp) ((fp)->err)

/* Code page 936 <-> Unicode (0 when unmapped or cp is not 936) and Unicode
   upper-casing of one character. */
WCHAR ff_uni2oem(DWORD uni, WORD cp);
WCHAR ff_oem2uni(WCHAR oem, WORD cp);
DWORD ff_wtoupper(DWORD uni);

#ifdef __cplusplus
}
#endif

#endif
