// Command handling of the simulated USB key: one SG_IO request against the
// image behind `fd`.
#pragma once

#include <scsi/sg.h>

namespace usbkey {

// Answers one SG_IO request when `fd` is open on a key image (`mine` tells).
// Returns 0 when the request was carried out (the SCSI status in io->status
// tells whether the device accepted it), or -1 with errno set when the
// request itself is malformed or the image cannot be accessed, as the kernel
// would. When the file is no image, nothing is touched and `mine` is false.
int handle_sg_io(int fd, sg_io_hdr_t* io, bool& mine);

}  // namespace usbkey
