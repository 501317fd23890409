// The secure area of the connected USB key as a sequence of 512-byte sectors.
// The adaptor owns the one secure-disk handle of the process; it takes no
// lock: every caller holds the library's API lock.
#ifndef HARBOR_ADAPTOR_H
#define HARBOR_ADAPTOR_H

#define HARBOR_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

HARBOR_API int hal_device_init(void);
HARBOR_API int hal_device_deinit(void);
// Opens the secure disk at szDevName (a path such as "/dev/sdb") and logs in
// with the configured secure-disk PINs: 0, or the secure-disk error code.
HARBOR_API int hal_device_open(const char* szDevName);
// Logs out and closes the handle: 0, or the secure-disk error code.
HARBOR_API int hal_device_close(void);
// Copies the path of the first secure disk found into szDevName (64 bytes).
HARBOR_API int hal_get_device(char* szDevName);
// Sectors of the secure area, 0 on failure.
HARBOR_API unsigned int hal_get_capacity(void);
// Both transfers take any count: they move it in pieces of at most 128
// sectors (what one secure-disk command carries), after checking that the
// whole range lies inside the secure area.
HARBOR_API int adaptor_device_read(unsigned char* buffer, unsigned int uLba, unsigned int Count);
// Refuses (-1) a write of sector 0 whose first 32 bytes are not all zero: only
// a partition table may lie there, never a volume boot record.
HARBOR_API int adaptor_device_write(const unsigned char* buffer, unsigned int uLba,
                                    unsigned int Count);

#ifdef __cplusplus
}

struct HarborSettings;
// The secure-area side of SKF_ConnectDev: opens the disk and logs in with
// the given PINs, or joins the session of another program when the area is
// already open (then neither a PIN is tried nor, at close, a logout sent).
int harbor_session_open(const char* szDevName, const HarborSettings* settings);
#endif

#endif
