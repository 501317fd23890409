/* Extras of the soft key libskf_halcyon beyond the shared SKF interface. */
#ifndef SKF_HALCYON_H
#define SKF_HALCYON_H

#include "skf.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef SAR_USER_NOT_LOGGED_IN
#define SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#endif

/* Rights of the soft key's deletes, the same as for writing:
 *   SKF_DeleteFile         the file's write rights (SAR_USER_NOT_LOGGED_IN);
 *                          a name another application records: SAR_FILE_NOT_EXIST
 *   SKF_DeleteContainer    the user PIN of the owning application
 *                          (SAR_USER_NOT_LOGGED_IN); another application's
 *                          container: SAR_FAIL
 *   SKF_DeleteApplication  the application's administrator PIN, verified
 *                          through the same device handle with that
 *                          application open (SAR_USER_NOT_LOGGED_IN) */

/* Length of the storage key that protects PINs and private keys at rest. */
#define SKF_HALCYON_STORAGE_KEY_LEN 16u

/* Sets the 16-byte SM4 storage key under which this process protects PINs
 * and signing private keys in device files. A null pbKey restores the
 * built-in default; any length other than 16 is refused with
 * SAR_INVALIDPARAMERR and the key stays as it was. Every process that
 * shares a key directory must use the same key; set it once, before the
 * first device call. */
SKF_API ULONG SKF_SetStorageKey(const BYTE *pbKey, ULONG ulKeyLen);

#ifdef __cplusplus
}
#endif

#endif
