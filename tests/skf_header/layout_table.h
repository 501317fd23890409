/*
 * Expected byte layout of every structure of skf.h, in both layouts.
 *
 * SKF_FIELD_TABLE(F) lists F(type, member, packed offset, natural offset,
 * packed width, natural width); SKF_SIZE_TABLE(S) lists S(type, packed size,
 * natural size). These numbers are what callers of the libraries see on the
 * wire and in memory; they are written down here independently of skf.h so
 * that a change to the header that moves a field is caught.
 *
 * SKF_EXPECT(packed, natural) picks the column that belongs to the layout
 * the including translation unit was compiled with.
 */
#ifndef SKF_HEADER_LAYOUT_TABLE_H
#define SKF_HEADER_LAYOUT_TABLE_H

#ifdef SKF_NATURAL_ALIGN
/* With SKF_NATURAL_ALIGN defined, every expectation takes the second column, so SKF_EXPECT(294,
   296) for the size of DEVINFO yields 296. The parentheses keep the picked value intact when the
   macro is used as an operand of a comparison or arithmetic. */
#define SKF_EXPECT(packed, natural) (natural)
/* Names the column SKF_EXPECT picks, as a string that output can carry so a reported mismatch says
   which layout it belongs to. */
#define SKF_LAYOUT_NAME "natural"
#else
/* Without SKF_NATURAL_ALIGN the packed column is the default, so SKF_EXPECT(198, 200) for
   DEVINFO's AlgSymCap offset yields 198, where a 4-byte field follows a 2-byte one with no padding
   between them. */
#define SKF_EXPECT(packed, natural) (packed)
/* Must stay in step with the SKF_EXPECT choice just above, since both describe the same packed
   column. */
#define SKF_LAYOUT_NAME "packed"
/* Struct tags that the type-encoded names of C++-linkage functions carry:
 * G(tag, typedef name). */
#define SKF_TAG_TABLE(G)                                  \
    G(Struct_Version, VERSION)                            \
    G(Struct_DEVINFO, DEVINFO)                            \
    G(Struct_RSAPUBLICKEYBLOB, RSAPUBLICKEYBLOB)          \
    G(Struct_RSAPRIVATEKEYBLOB, RSAPRIVATEKEYBLOB)        \
    G(Struct_ECCPUBLICKEYBLOB, ECCPUBLICKEYBLOB)          \
    G(Struct_ECCPRIVATEKEYBLOB, ECCPRIVATEKEYBLOB)        \
    G(Struct_ECCCIPHERBLOB, ECCCIPHERBLOB)                \
    G(Struct_ECCSIGNATUREBLOB, ECCSIGNATUREBLOB)          \
    G(SKF_ENVELOPEDKEYBLOB, ENVELOPEDKEYBLOB)             \
    G(Struct_BLOCKCIPHERPARAM, BLOCKCIPHERPARAM)          \
    G(Struct_FILEATTRIBUTE, FILEATTRIBUTE)

#endif

#ifdef SKF_BOOL16
/* With SKF_BOOL16 defined, BOOL is expected to be 2 bytes wide. This value only feeds the BOOL row
   of SKF_SCALAR_TABLE, so it is kept apart from the packing switch and the two options can be
   combined freely. */
#define SKF_EXPECTED_BOOL_SIZE 2
#else
/* The default expectation is a 4-byte BOOL, the same width the table gives ULONG and DWORD. */
#define SKF_EXPECTED_BOOL_SIZE 4
/* Struct tags that the type-encoded names of C++-linkage functions carry:
 * G(tag, typedef name). */
#define SKF_TAG_TABLE(G)                                  \
    G(Struct_Version, VERSION)                            \
    G(Struct_DEVINFO, DEVINFO)                            \
    G(Struct_RSAPUBLICKEYBLOB, RSAPUBLICKEYBLOB)          \
    G(Struct_RSAPRIVATEKEYBLOB, RSAPRIVATEKEYBLOB)        \
    G(Struct_ECCPUBLICKEYBLOB, ECCPUBLICKEYBLOB)          \
    G(Struct_ECCPRIVATEKEYBLOB, ECCPRIVATEKEYBLOB)        \
    G(Struct_ECCCIPHERBLOB, ECCCIPHERBLOB)                \
    G(Struct_ECCSIGNATUREBLOB, ECCSIGNATUREBLOB)          \
    G(SKF_ENVELOPEDKEYBLOB, ENVELOPEDKEYBLOB)             \
    G(Struct_BLOCKCIPHERPARAM, BLOCKCIPHERPARAM)          \
    G(Struct_FILEATTRIBUTE, FILEATTRIBUTE)

#endif

/* Each row gives offsets from the start of the outermost structure, packed column first. The
   columns differ only where a 4-byte field would land on an odd half-word: DEVINFO's
   FirmwareVersion ends at 196 + 2 = 198, so packed AlgSymCap starts at 198 while natural rounds up
   to 200, and every later DEVINFO field keeps that 2-byte shift down to Reserved at 230 or 232.
   Dotted members are nested fields located from the outer start, so ECCCipherBlob.YCoordinate is
   208 + 64 = 272. AlgID and AlgoID both sit at offset 0 with width 4, so both names must reach the
   same first four bytes. */
#define SKF_FIELD_TABLE(F)                                             \
    F(VERSION, major, 0, 0, 1, 1)                                      \
    F(VERSION, minor, 1, 1, 1, 1)                                      \
    F(DEVINFO, Version, 0, 0, 2, 2)                                    \
    F(DEVINFO, Manufacturer, 2, 2, 64, 64)                             \
    F(DEVINFO, Issuer, 66, 66, 64, 64)                                 \
    F(DEVINFO, Label, 130, 130, 32, 32)                                \
    F(DEVINFO, SerialNumber, 162, 162, 32, 32)                         \
    F(DEVINFO, HWVersion, 194, 194, 2, 2)                              \
    F(DEVINFO, FirmwareVersion, 196, 196, 2, 2)                        \
    F(DEVINFO, AlgSymCap, 198, 200, 4, 4)                              \
    F(DEVINFO, AlgAsymCap, 202, 204, 4, 4)                             \
    F(DEVINFO, AlgHashCap, 206, 208, 4, 4)                             \
    F(DEVINFO, DevAuthAlgId, 210, 212, 4, 4)                           \
    F(DEVINFO, TotalSpace, 214, 216, 4, 4)                             \
    F(DEVINFO, FreeSpace, 218, 220, 4, 4)                              \
    F(DEVINFO, MaxECCBufferSize, 222, 224, 4, 4)                       \
    F(DEVINFO, MaxBufferSize, 226, 228, 4, 4)                          \
    F(DEVINFO, Reserved, 230, 232, 64, 64)                             \
    F(RSAPUBLICKEYBLOB, AlgID, 0, 0, 4, 4)                             \
    F(RSAPUBLICKEYBLOB, BitLen, 4, 4, 4, 4)                            \
    F(RSAPUBLICKEYBLOB, Modulus, 8, 8, 256, 256)                       \
    F(RSAPUBLICKEYBLOB, PublicExponent, 264, 264, 4, 4)                \
    F(RSAPRIVATEKEYBLOB, AlgID, 0, 0, 4, 4)                            \
    F(RSAPRIVATEKEYBLOB, AlgoID, 0, 0, 4, 4)                           \
    F(RSAPRIVATEKEYBLOB, BitLen, 4, 4, 4, 4)                           \
    F(RSAPRIVATEKEYBLOB, Modulus, 8, 8, 256, 256)                      \
    F(RSAPRIVATEKEYBLOB, PublicExponent, 264, 264, 4, 4)               \
    F(RSAPRIVATEKEYBLOB, PrivateExponent, 268, 268, 256, 256)          \
    F(RSAPRIVATEKEYBLOB, Prime1, 524, 524, 128, 128)                   \
    F(RSAPRIVATEKEYBLOB, Prime2, 652, 652, 128, 128)                   \
    F(RSAPRIVATEKEYBLOB, Prime1Exponent, 780, 780, 128, 128)           \
    F(RSAPRIVATEKEYBLOB, Prime2Exponent, 908, 908, 128, 128)           \
    F(RSAPRIVATEKEYBLOB, Coefficient, 1036, 1036, 128, 128)            \
    F(ECCPUBLICKEYBLOB, BitLen, 0, 0, 4, 4)                            \
    F(ECCPUBLICKEYBLOB, XCoordinate, 4, 4, 64, 64)                     \
    F(ECCPUBLICKEYBLOB, YCoordinate, 68, 68, 64, 64)                   \
    F(ECCPRIVATEKEYBLOB, BitLen, 0, 0, 4, 4)                           \
    F(ECCPRIVATEKEYBLOB, PrivateKey, 4, 4, 64, 64)                     \
    F(ECCKEYPAIRBLOB, BitLen, 0, 0, 4, 4)                              \
    F(ECCKEYPAIRBLOB, XCoordinate, 4, 4, 64, 64)                       \
    F(ECCKEYPAIRBLOB, YCoordinate, 68, 68, 64, 64)                     \
    F(ECCKEYPAIRBLOB, PrivateKey, 132, 132, 64, 64)                    \
    F(ECCCIPHERBLOB, XCoordinate, 0, 0, 64, 64)                        \
    F(ECCCIPHERBLOB, YCoordinate, 64, 64, 64, 64)                      \
    F(ECCCIPHERBLOB, HASH, 128, 128, 32, 32)                           \
    F(ECCCIPHERBLOB, CipherLen, 160, 160, 4, 4)                        \
    F(ECCCIPHERBLOB, Cipher, 164, 164, 1, 1)                           \
    F(ECCSIGNATUREBLOB, r, 0, 0, 64, 64)                               \
    F(ECCSIGNATUREBLOB, s, 64, 64, 64, 64)                             \
    F(ENVELOPEDKEYBLOB, Version, 0, 0, 4, 4)                           \
    F(ENVELOPEDKEYBLOB, ulSymmAlgID, 4, 4, 4, 4)                       \
    F(ENVELOPEDKEYBLOB, ulBits, 8, 8, 4, 4)                            \
    F(ENVELOPEDKEYBLOB, cbEncryptedPriKey, 12, 12, 64, 64)             \
    F(ENVELOPEDKEYBLOB, PubKey, 76, 76, 132, 132)                      \
    F(ENVELOPEDKEYBLOB, PubKey.XCoordinate, 80, 80, 64, 64)            \
    F(ENVELOPEDKEYBLOB, ECCCipherBlob, 208, 208, 165, 168)             \
    F(ENVELOPEDKEYBLOB, ECCCipherBlob.XCoordinate, 208, 208, 64, 64)   \
    F(ENVELOPEDKEYBLOB, ECCCipherBlob.YCoordinate, 272, 272, 64, 64)   \
    F(ENVELOPEDKEYBLOB, ECCCipherBlob.HASH, 336, 336, 32, 32)          \
    F(ENVELOPEDKEYBLOB, ECCCipherBlob.CipherLen, 368, 368, 4, 4)       \
    F(ENVELOPEDKEYBLOB, ECCCipherBlob.Cipher, 372, 372, 1, 1)          \
    F(BLOCKCIPHERPARAM, IV, 0, 0, 32, 32)                              \
    F(BLOCKCIPHERPARAM, IVLen, 32, 32, 4, 4)                           \
    F(BLOCKCIPHERPARAM, PaddingType, 36, 36, 4, 4)                     \
    F(BLOCKCIPHERPARAM, FeedBitLen, 40, 40, 4, 4)                      \
    F(FILEATTRIBUTE, FileName, 0, 0, 32, 32)                           \
    F(FILEATTRIBUTE, FileSize, 32, 32, 4, 4)                           \
    F(FILEATTRIBUTE, ReadRights, 36, 36, 4, 4)                         \
    F(FILEATTRIBUTE, WriteRights, 40, 40, 4, 4)

/* Each size should equal the end of the structure's last field in the table above, plus any
   trailing padding in the natural layout. DEVINFO is 230 + 64 = 294 packed and 232 + 64 = 296
   natural. ECCCIPHERBLOB's 1-byte Cipher at 164 gives 165 packed, and the natural layout rounds
   that up to the next multiple of 4, 168. ENVELOPEDKEYBLOB embeds that blob at 208, giving 208 +
   165 = 373 and 208 + 168 = 376, so a change to the inner structure has to show up in both rows.
   When a field row changes, the matching size row must be updated with it. */
#define SKF_SIZE_TABLE(S)                 \
    S(VERSION, 2, 2)                      \
    S(DEVINFO, 294, 296)                  \
    S(RSAPUBLICKEYBLOB, 268, 268)         \
    S(RSAPRIVATEKEYBLOB, 1164, 1164)      \
    S(ECCPUBLICKEYBLOB, 132, 132)         \
    S(ECCPRIVATEKEYBLOB, 68, 68)          \
    S(ECCKEYPAIRBLOB, 196, 196)           \
    S(ECCCIPHERBLOB, 165, 168)            \
    S(ECCSIGNATUREBLOB, 128, 128)         \
    S(ENVELOPEDKEYBLOB, 373, 376)         \
    S(BLOCKCIPHERPARAM, 44, 44)           \
    S(FILEATTRIBUTE, 44, 44)

/* Scalar types: T(type, expected size). */
#define SKF_SCALAR_TABLE(T)                 \
    T(BYTE, 1)                              \
    T(CHAR, 1)                              \
    T(INT8, 1)                              \
    T(INT16, 2)                             \
    T(INT32, 4)                             \
    T(UINT8, 1)                             \
    T(UINT16, 2)                            \
    T(UINT32, 4)                            \
    T(WORD, 2)                              \
    T(DWORD, 4)                             \
    T(ULONG, 4)                             \
    T(BOOL, SKF_EXPECTED_BOOL_SIZE)         \
    T(HANDLE, sizeof(void *))               \
    T(DEVHANDLE, sizeof(void *))            \
    T(HAPPLICATION, sizeof(void *))         \
    T(HCONTAINER, sizeof(void *))           \
    T(LPSTR, sizeof(char *))

/* Pointer typedefs and what they point to: P(pointer type, pointee). */
#define SKF_POINTER_TABLE(P)                        \
    P(PDEVINFO, DEVINFO)                            \
    P(PRSAPUBLICKEYBLOB, RSAPUBLICKEYBLOB)          \
    P(PRSAPRIVATEKEYBLOB, RSAPRIVATEKEYBLOB)        \
    P(PECCPUBLICKEYBLOB, ECCPUBLICKEYBLOB)          \
    P(PECCPRIVATEKEYBLOB, ECCPRIVATEKEYBLOB)        \
    P(PECCKEYPAIRBLOB, ECCKEYPAIRBLOB)              \
    P(PECCCIPHERBLOB, ECCCIPHERBLOB)                \
    P(PECCSIGNATUREBLOB, ECCSIGNATUREBLOB)          \
    P(PENVELOPEDKEYBLOB, ENVELOPEDKEYBLOB)          \
    P(PBLOCKCIPHERPARAM, BLOCKCIPHERPARAM)          \
    P(PFILEATTRIBUTE, FILEATTRIBUTE)

/* Struct tags that the type-encoded names of C++-linkage functions carry:
 * G(tag, typedef name). */
#define SKF_TAG_TABLE(G)                                  \
    G(Struct_Version, VERSION)                            \
    G(Struct_DEVINFO, DEVINFO)                            \
    G(Struct_RSAPUBLICKEYBLOB, RSAPUBLICKEYBLOB)          \
    G(Struct_RSAPRIVATEKEYBLOB, RSAPRIVATEKEYBLOB)        \
    G(Struct_ECCPUBLICKEYBLOB, ECCPUBLICKEYBLOB)          \
    G(Struct_ECCPRIVATEKEYBLOB, ECCPRIVATEKEYBLOB)        \
    G(Struct_ECCCIPHERBLOB, ECCCIPHERBLOB)                \
    G(Struct_ECCSIGNATUREBLOB, ECCSIGNATUREBLOB)          \
    G(SKF_ENVELOPEDKEYBLOB, ENVELOPEDKEYBLOB)             \
    G(Struct_BLOCKCIPHERPARAM, BLOCKCIPHERPARAM)          \
    G(Struct_FILEATTRIBUTE, FILEATTRIBUTE)

#endif
