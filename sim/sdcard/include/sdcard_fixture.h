// Test fixture for the simulated SD card.
//
// An SdCardFixture starts `sdcard_sim` on a fresh temporary mount point,
// waits until the FUSE volume is mounted and, in its destructor, unmounts it
// and stops the simulator, also when the test that owns it fails (the object
// is an ordinary RAII value). Tests that use it must run in a private mount
// namespace:
//
//   add_test(NAME x COMMAND unshare -m --propagation private $<TARGET_FILE:x>)
//
// Link the target `sdcard_fixture`; it knows where `sdcard_sim` was built.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sdsim {

// What the simulated card looks like. Every field maps onto one command-line
// option of sdcard_sim (see sim/sdcard/README.md for the wire details).
struct SimOptions {
  // Controller variant: "generic", "sg2280" or "wxt".
  std::string variant = "generic";
  // Interface between controller and secure element:
  // "iso7816", "spi", "ext" (one-sector extended form) or "multirw".
  std::string interface = "iso7816";
  // The secure element starts powered down; the host must reset it.
  bool inactive = false;
  // Sectors of the command file already bound to the channel (SG2280/WXT).
  unsigned bound = 0;
  // Size of the hidden area in 480-byte blocks.
  unsigned ha_blocks = 4096;
  // Every answer is preceded by this many busy polls (state 0x60).
  unsigned busy = 0;
  // Fault specifications, each one `--fault` option, for example
  // "error,state=0xC1,count=1" or "wrong-frame,count=2,scope=apdu".
  std::vector<std::string> faults;
  // Raw-device mode: path of a whole-disk image (see make-disk-image.sh).
  // The image appears in the mount as `raw_name`, and the mount line names it
  // as the device node.
  std::string raw_image;
  std::string raw_name = "disk.img";
  // File-system name shown by `mount` (the "device node"). Empty: a name
  // unique to this fixture under /dev/sdsim-..., or the image path in raw mode.
  std::string fsname;
  // State directory holding the persistent hidden area. Empty: a directory
  // inside the fixture's temporary directory (kept across restart()).
  std::string state_dir;
  // The applet behind the secure element ("test": see README.md).
  std::string applet = "test";
  // Anything else to pass to sdcard_sim verbatim.
  std::vector<std::string> extra_args;
};

class SdCardFixture {
 public:
  // Starts the simulator and waits until it is mounted; throws
  // std::runtime_error (with the simulator's log) when it does not come up.
  explicit SdCardFixture(SimOptions options = {});
  ~SdCardFixture();
  SdCardFixture(const SdCardFixture&) = delete;
  SdCardFixture& operator=(const SdCardFixture&) = delete;

  // The mount point (what the library lists as the card's name).
  const std::string& mount_point() const { return mount_point_; }
  // mount_point() + "/MERIDIAN.CRD".
  std::string command_file() const;
  // The file-system name of the mount line (device-node half).
  const std::string& device_name() const { return fsname_; }
  // Raw-device mode: path of the disk image inside the mount.
  std::string raw_device() const;
  const std::string& state_dir() const { return state_dir_; }
  const SimOptions& options() const { return options_; }

  // Current counters of the simulator (read from MOUNT/.sdsim-stats), e.g.
  // "sector_reads", "sector_writes", "requests", "apdus", "se_packets",
  // "keystore_requests", "busy_answers", "ha_blocks_read", ...
  std::map<std::string, std::uint64_t> stats() const;
  // Sets every counter back to 0.
  void reset_stats();
  // Sends one control line to the running simulator (MOUNT/.sdsim-ctl), with
  // the syntax of the command-line options without the leading dashes, e.g.
  // "fault never-start,count=3" or "busy 5" or "clear-faults".
  void control(const std::string& line);
  // The controller's trace so far (one line per request, with the reason for
  // every error answer).
  std::string log_text() const;

  // Unmounts and stops the simulator, then starts it again on the same mount
  // point and state directory (the hidden area survives).
  void restart();
  // Unmounts and stops the simulator now (the destructor then does nothing).
  void stop();
  bool running() const { return pid_ > 0; }
  // How the simulator ended at the last stop(): 0 for a clean exit. Any
  // other value (a signal number + 128, or its exit code) means it crashed or
  // a sanitizer reported something; the simulator's output has then been
  // copied to standard error.
  int exit_status() const { return exit_status_; }

 private:
  void start();
  std::vector<std::string> arguments() const;

  SimOptions options_;
  std::string temp_dir_;
  std::string mount_point_;
  std::string state_dir_;
  std::string fsname_;
  std::string log_path_;
  int pid_ = -1;
  int exit_status_ = 0;
};

}  // namespace sdsim
