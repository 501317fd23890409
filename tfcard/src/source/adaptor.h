// The TF card's hidden area as a sequence of 512-byte sectors. The adaptor
// owns the one device handle of the process, guards the volume's structural
// sectors against bad writes and repairs two of them from templates. No lock
// of its own: every caller holds libCitadel's API lock.
#ifndef CITADEL_ADAPTOR_H
#define CITADEL_ADAPTOR_H

typedef unsigned char BYTE;

int hal_device_init(void);
int hal_device_deinit(void);
// Opens the interface file of the card mounted at szDevName: 0 or the
// device layer's code.
int hal_device_open(const char* szDevName);
int hal_device_close(void);
// Copies the device layer's card list into szDevName (256 bytes).
int hal_get_device(char* szDevName);
unsigned hal_get_capacity(void);
// state[0]: 0 hidden area closed, 2 open.
int hal_get_state(BYTE state[2]);
// Restores a zeroed FSINFO sector and a lost first root-directory sector of
// the factory volume: 0 when a repair was written.
int hal_correct_sector_data(void);
// The longest run one read or write takes: the device layer counts a
// transfer in 32-bit bytes. Longer runs are refused with -1, nothing moved.
constexpr unsigned kAdaptorMaxRun = 0xFFFFFFFFu / 512u;
int adaptor_device_read(BYTE* buffer, unsigned uLba, unsigned Count);
int adaptor_device_write(const BYTE* buffer, unsigned uLba, unsigned Count);

#endif
