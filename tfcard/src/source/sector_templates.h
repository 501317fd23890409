// Constant sectors of the factory hidden volume used by the repair, and the
// interface file's markers.
#ifndef CITADEL_SECTOR_TEMPLATES_H
#define CITADEL_SECTOR_TEMPLATES_H

#include <array>

typedef unsigned char BYTE;

extern const BYTE citadel_send_marker[8];
extern const BYTE citadel_recv_marker[8];
// FSINFO sectors of the 2 GiB and 4 GiB volumes.
extern const std::array<BYTE, 512> sector64_2g;
extern const std::array<BYTE, 512> sector64_4g;
// First root-directory sector: "fillkey.bin" then the label "CONFIG".
extern const std::array<BYTE, 512> sector_sys;

#endif
