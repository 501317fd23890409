/* Secure-disk access: the PIN-protected secure area of a large-capacity USB
 * key, reached through vendor SCSI commands on the key's disk node.
 *
 * Results are 0 for success, one of the VAULTDISK_E* codes, an errno value,
 * (unsigned)-1 when the SG_IO ioctl itself failed, or the SCSI status minus
 * 1000 when the device refused a command. A command with a good SCSI status
 * still fails when the host adapter or driver reports an error
 * (VAULTDISK_ETRANSPORT) or not every byte moved (VAULTDISK_ESHORT). */
#ifndef VAULTDISK_H
#define VAULTDISK_H

#ifdef __cplusplus
extern "C" {
#endif

#define VAULTDISK_EOPEN_CAPACITY 0xEE000001u /* capacity query failed while opening */
#define VAULTDISK_ENODEVICE 0xEE000002u      /* no device of that kind answered, or bad kind */
#define VAULTDISK_EPIN 0xEE000003u           /* wrong PIN; retries left reported */
#define VAULTDISK_EHANDLE 0xEE000004u        /* null handle or not one of ours */
#define VAULTDISK_EQUESTION 0xEE000005u      /* question of 32 characters or more */
#define VAULTDISK_EUNLOCK 0xEE000006u        /* unlock refused; retries left reported */
#define VAULTDISK_EUNITS 0xEE000007u         /* device reports more than 3 logical units */
#define VAULTDISK_ENULL 0xEE000008u          /* null buffer or text */
#define VAULTDISK_ERANGE 0xEE00000Au         /* beyond the secure capacity or over 128 sectors */
#define VAULTDISK_ELOCKED 0xEE00000Bu        /* secure area not open (not logged in) */
#define VAULTDISK_ETRANSPORT 0xEE00000Cu     /* host adapter or driver error (host_status, driver_status) */
#define VAULTDISK_ESHORT 0xEE00000Du         /* short transfer: a residual count was left (resid) */

#define VAULTDISK_KIND_SD 2 /* scan "/dev/sd*" */
#define VAULTDISK_KIND_SG 5 /* scan "/dev/sg*" */

#define VAULTDISK_SECTOR_SIZE 512
#define VAULTDISK_MAX_SECTORS 128 /* per SK_Read / SK_Write call */
#define VAULTDISK_NAME_MAX 64     /* size of SK_GetDevice's name buffer */
#define VAULTDISK_QUESTION_MAX 32 /* size of SK_GetQuestion's buffer, NUL included */

/* Finds the first answering secure disk of `kind` and leaves its path in
 * `name` (VAULTDISK_NAME_MAX bytes). */
unsigned int SK_GetDevice(int kind, char* name);
/* Opens the device at `path`; with a null `handle` it only probes it. */
unsigned int SK_Open(const char* path, void** handle);
unsigned int SK_Close(void* handle);
unsigned int SK_GetCapacity(void* handle, unsigned int* sectors);
unsigned int SK_Read(void* handle, unsigned int first, unsigned char* buffer, int count);
unsigned int SK_Write(void* handle, unsigned int first, const unsigned char* buffer, int count);
unsigned int SK_Login(void* handle, const char* pin, int* retries);
unsigned int SK_Logout(void* handle);
unsigned int SK_ChangePIN(void* handle, const char* old_pin, const char* new_pin, int* retries);
unsigned int SK_SetQuestion(void* handle, const char* pin, const char* question, const char* answer,
                            int* retries);
/* Copies the stored question into `question` (VAULTDISK_QUESTION_MAX bytes;
 * always NUL-terminated). */
unsigned int SK_GetQuestion(void* handle, char* question);
/* Sends the digests of `first` and `second` with the unlock command, in that
 * order. */
unsigned int SK_UnlockPIN(void* handle, const char* first, const char* second, int* retries);

#ifdef __cplusplus
}
#endif

#endif
