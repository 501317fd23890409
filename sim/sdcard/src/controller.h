// The card's controller: watches the command file's sectors, answers the
// requests written there in place, and passes secure-element commands to the
// SecureElement.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config.h"
#include "hidden_area.h"
#include "secure_element.h"

namespace sdsim {

inline constexpr std::size_t kSector = 512;
inline constexpr std::size_t kCommandFileSize = 0x7F000;
inline constexpr std::size_t kCommandSectors = kCommandFileSize / kSector;
inline constexpr char kRequestMarker[] = "IO*WRITE*HEADER*";
inline constexpr char kResponseMarker[] = "RESPONSE*FROM*IO";
inline constexpr std::uint8_t kHaTag[6] = {0x5A, 0x3E, 0x91, 0xC4, 0x27, 0xB8};

// Controller error states this simulator answers with.
inline constexpr std::uint8_t kStateBusy = 0x60;
inline constexpr std::uint8_t kStateNoIsoElement = 0xE0;  // ISO 7816 reset on a card without one
inline constexpr std::uint8_t kStateUnknownCommand = 0xE1;
inline constexpr std::uint8_t kStateElementOff = 0xE2;    // secure element not powered
inline constexpr std::uint8_t kStateMalformed = 0xE3;
inline constexpr std::uint8_t kStateOutOfRange = 0xE4;    // hidden-area block beyond the end
inline constexpr std::uint8_t kStateUnbound = 0xE5;       // request on sectors not bound
inline constexpr std::uint8_t kStateTooLong = 0xE6;       // answer does not fit the form

struct Counters {
  std::uint64_t read_calls = 0, write_calls = 0;
  std::uint64_t sector_reads = 0, sector_writes = 0;
  std::uint64_t requests = 0, apdus = 0, rereads = 0, control_requests = 0, ha_requests = 0;
  std::uint64_t ha_blocks_read = 0, ha_blocks_written = 0;
  std::uint64_t busy_answers = 0, error_answers = 0, faults_applied = 0, malformed = 0;
  std::uint64_t binds = 0, long_timeout_sets = 0;
};

class Controller {
 public:
  Controller(Config& cfg, HiddenArea& ha, SecureElement& se);
  ~Controller();

  // The host wrote bytes [off, off+len) of the command area (already stored
  // in `area`, which holds the command file's first bytes, at most
  // kCommandFileSize). Requests found there are answered in `area`.
  void on_write(std::span<std::uint8_t> area, std::size_t off, std::size_t len);
  // The host is about to read bytes [off, off+len) of the command area.
  void on_read(std::span<std::uint8_t> area, std::size_t off, std::size_t len);

  std::string stats_text() const;
  void reset_stats();
  // A runtime control line: "fault SPEC", "busy N", "clear-faults",
  // "reset-stats", "bound N", "power-off". Returns an error text or "".
  std::string control(const std::string& line);
  unsigned bound_count() const;
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  struct Image {           // one sector to place into the command area
    std::size_t sector;
    std::vector<std::uint8_t> bytes;
  };
  struct Answer {
    std::vector<Image> sectors;
    unsigned busy = 0;                    // polls to show `busy_image` first
    std::vector<Image> busy_image;        // empty: leave the request in place while busy
  };
  enum class Form { Single, Ext, Generic, SG2280, WXT, HaRead, HaWrite, HaStatus };
  struct Request {
    Scope scope = Scope::Control;
    Form form = Form::Single;
    std::uint8_t code = 0;
    std::uint8_t ids[6] = {};             // frame number and process id as written
    std::uint32_t pid = 0;
  };
  struct Outcome {                        // what the faults decided for one request
    bool error = false;
    std::uint8_t state = 0;
    bool wrong_frame = false, wrong_pid = false, no_marker = false, not_from_se = false;
    bool never_start = false;
    unsigned busy = 0;
  };

  void dispatch(std::span<std::uint8_t> area, std::size_t sectors_written);
  Outcome decide(Scope scope);
  void place(std::span<std::uint8_t> area, Answer a);
  void apply(std::span<std::uint8_t> area, const std::vector<Image>& imgs);

  std::uint8_t flags(bool from_se) const;
  std::uint8_t nibble() const;
  std::vector<std::uint8_t> status_sector(const std::uint8_t* req, std::uint8_t state, bool from_se,
                                          std::span<const std::uint8_t> data) const;
  std::vector<std::uint8_t> ha_status_sector(std::uint8_t count, std::uint8_t state) const;

  // Request handlers; each returns the answer or nothing (request ignored).
  std::optional<Answer> control_request(std::span<std::uint8_t> area, const Request& rq);
  std::optional<Answer> se_single(std::span<std::uint8_t> area, const Request& rq, const Outcome& oc);
  std::optional<Answer> se_multi(std::span<std::uint8_t> area, std::size_t written, Request& rq,
                                 const Outcome& oc, bool& incomplete);
  std::optional<Answer> ha_request(std::span<std::uint8_t> area, std::size_t written, Request& rq,
                                   const Outcome& oc, bool& incomplete);
  Answer multi_answer(const Request& rq, Form form, std::span<const std::uint8_t> packet,
                      const Outcome& oc) const;
  void bind_sector(std::size_t sector);
  bool sectors_bound(Form form, std::size_t request_sectors) const;
  void finish(Answer& a, const Request& rq, const Outcome& oc) const;

  Config& cfg_;
  HiddenArea& ha_;
  SecureElement& se_;
  std::vector<bool> bound_;
  Counters c_;
  std::optional<Answer> pending_;         // answer waiting behind busy polls
  std::size_t incomplete_until_ = 0;      // a multi-sector request still arriving
  std::vector<std::uint8_t> last_packets_key_;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> last_answer_;  // per pid
  bool long_timeout_ = false;
  std::FILE* log_ = nullptr;
};

}  // namespace sdsim
