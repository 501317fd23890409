// The hidden-area volume as the card's maker prepares it.
#pragma once

#include <cstdint>
#include <string>

namespace tfsim {

// Size and content of the key-fill file every card leaves the factory with.
constexpr std::uint32_t kFillKeySize = 10486272;
std::uint8_t fill_key_byte(std::uint32_t offset);

// Creates `path` as a sparse image of `sectors` 512-byte sectors holding a
// partitioned FAT32 volume (one FAT, boot record at sector 63) whose root
// directory starts with "fillkey.bin" (first cluster 4) and the label
// "CONFIG". False with a reason on failure.
bool make_image(const std::string& path, std::uint64_t sectors, std::string& why);

}  // namespace tfsim
