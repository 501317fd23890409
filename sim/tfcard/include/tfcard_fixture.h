// Test fixture for the simulated TF card.
//
// Call tfsim::enter_private_namespace() once at the start of the test
// process (before any thread starts): it gives the process its own mount
// namespace and a writable /etc (an overlay), so that tests can mount cards
// and write the mount table "/etc/mtab" that the TF-card library reads. A
// FUSE card appears in the kernel's table as "fuse.vfat"; the fake table
// lists it as "vfat", as a kernel-mounted card would be.
//
// A TfCardFixture starts `tfcard_sim` on a fresh mount point and stops it in
// its destructor. Link the target `tfcard_fixture`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tfsim {

// False with a reason when the namespace or the overlay cannot be set up.
bool enter_private_namespace(std::string& why);

// One line of the fake mount table.
struct MountEntry {
  std::string fsname;
  std::string dir;  // written with blanks escaped as \040
  std::string type = "vfat";
};
// Replaces /etc/mtab (needs enter_private_namespace()).
void write_mtab(const std::vector<MountEntry>& entries);

struct CardOptions {
  std::string size = "2g";       // "2g", "4g" or a sector count
  std::string pin = "583906";    // the user PIN the secure element accepts
  unsigned retries = 10;
  bool open = false;             // hidden area accessible from the start
  bool interface_present = true; // "RUVEV.SCT" exists from the start
  std::string image;             // hidden-area image; empty: a fresh one
  std::string dir_name = "card"; // last component of the mount point
};

class TfCardFixture {
 public:
  // Starts the simulator and waits for the mount; throws std::runtime_error.
  // Unless told otherwise, lists the card in /etc/mtab as the only vfat mount.
  explicit TfCardFixture(CardOptions options = {}, bool list_in_mtab = true);
  ~TfCardFixture();
  TfCardFixture(const TfCardFixture&) = delete;
  TfCardFixture& operator=(const TfCardFixture&) = delete;

  const std::string& mount_point() const { return mount_point_; }
  const std::string& image() const { return image_; }
  MountEntry mtab_entry() const { return {"/dev/tfsim", mount_point_, "vfat"}; }
  // Counters and state ("state", "retries", "bad_requests", ...); missing
  // counters read as 0.
  std::uint64_t stat(const std::string& name) const;
  std::map<std::string, std::uint64_t> stats() const;
  // One control line (see sim/tfcard/README.md); throws when refused.
  void control(const std::string& line);
  std::string log_text() const;
  void stop();

 private:
  CardOptions options_;
  std::string temp_dir_, mount_point_, image_, log_path_;
  int pid_ = -1;
};

}  // namespace tfsim
