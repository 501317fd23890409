/* Integer types of the FAT volume layer.

   The layer is built in two widths from one source. With FAT_WIDE_SIZES
   defined to 1, sector numbers (LBA_t), cluster numbers (CLST_t) and file
   sizes/positions (FSIZE_t) are 64-bit variables; otherwise they are 32-bit.
   On disk they are always the format's 32-bit fields. Every translation unit
   that includes this header must see the same FAT_WIDE_SIZES as the library
   it links (the CMake targets propagate it). */
#ifndef FAT_TYPES_H
#define FAT_TYPES_H

#include <stdint.h>

typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef unsigned int UINT;
typedef uint16_t WCHAR;
typedef char TCHAR;

#if defined(FAT_WIDE_SIZES) && FAT_WIDE_SIZES
typedef uint64_t LBA_t;
typedef uint64_t CLST_t;
typedef uint64_t FSIZE_t;
#else
typedef uint32_t LBA_t;
typedef uint32_t CLST_t;
typedef uint32_t FSIZE_t;
#endif

#endif
