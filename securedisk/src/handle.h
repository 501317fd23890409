// The secure-disk handle record and the internal command layer under SK_*.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace vaultdisk {

inline constexpr std::uint32_t kHandleMagic = 0x004F4F47;
inline constexpr std::uint32_t kLunConfirmed = 0x80;  // secure area seen open
inline constexpr std::size_t kCommandData = 512;      // data block of a vendor command
inline constexpr std::size_t kDigestSize = 32;

struct Handle {
  std::uint32_t magic;
  std::int32_t fd;
  std::uint32_t secure_capacity;  // sectors of the secure unit
  std::uint32_t other_capacity;   // sectors of a type-2 unit (kept, not used)
  std::uint32_t lun;              // secure unit index; kLunConfirmed once seen open
  pthread_mutex_t* mutex;
  std::uint8_t mask[kDigestSize];  // XOR'ed into every PIN digest sent
  std::uint32_t mask_length;       // 0 until the mask is made
  std::uint32_t reserved;
};
static_assert(sizeof(Handle) == 72, "handle record layout");

// Command results: 0, (unsigned)-1 when ioctl failed, SCSI status - 1000.
std::uint32_t UK_GetStatus(int fd, std::uint32_t* status);  // errno when ioctl fails
std::uint32_t UK_GetCapacity(int fd, std::uint8_t table[32]);
std::uint32_t UK_SetLun(int fd, std::uint8_t unit);  // 0xFF deselects
std::uint32_t UK_Read(int fd, std::uint32_t first, std::uint8_t* buffer, int count);
std::uint32_t UK_Write(int fd, std::uint32_t first, const std::uint8_t* buffer, int count);
std::uint32_t UK_GetRandom(int fd, std::uint8_t* out, std::uint32_t length);
std::uint32_t UK_Login(int fd, const std::uint8_t digest[kDigestSize]);
std::uint32_t UK_Logout(int fd);
std::uint32_t UK_ChangePIN(int fd, const std::uint8_t old_digest[kDigestSize],
                           const std::uint8_t new_digest[kDigestSize]);
std::uint32_t UK_SetQuestion(int fd, const std::uint8_t pin_digest[kDigestSize],
                             const std::uint8_t answer_digest[kDigestSize], const char* question,
                             std::uint32_t length_with_nul);
std::uint32_t UK_GetQuestion(int fd, std::uint8_t answer[kCommandData]);
std::uint32_t UK_UnlockPin(int fd, const std::uint8_t first[kDigestSize],
                           const std::uint8_t second[kDigestSize]);

}  // namespace vaultdisk
