// Configuration of one simulated card and the fault injection rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sdsim {

enum class Variant : std::uint8_t { Generic = 0x00, SG2280 = 0x10, WXT = 0x20 };
enum class Interface : std::uint8_t { Iso7816, Spi, Ext, MultiRW };

// Which requests a fault applies to.
enum class Scope { Apdu, Control, HiddenArea, Any };

enum class FaultKind {
  Busy,        // `polls` busy answers before the real one
  Error,       // answer with controller error state `state`
  WrongFrame,  // answer carries another frame number
  WrongPid,    // answer carries another process identifier
  NoMarker,    // answer lacks "RESPONSE*FROM*IO"
  NotFromSe,   // answer to a secure-element command without bit 7
  NeverStart,  // no answer at all (multi-sector forms: sectors that never
               // start an answer)
};

struct Fault {
  FaultKind kind = FaultKind::Error;
  Scope scope = Scope::Apdu;
  long count = 1;      // requests it still applies to; negative = forever
  unsigned skip = 0;   // matching requests to let pass first
  std::uint8_t state = 0xE3;
  unsigned polls = 1;
};

struct Config {
  Variant variant = Variant::Generic;
  Interface interface = Interface::Iso7816;
  bool inactive = false;
  unsigned bound = 0;
  unsigned ha_blocks = 4096;
  unsigned busy = 0;
  std::vector<Fault> faults;
  std::string state_dir;   // empty: hidden area in memory only
  std::string raw_image;   // empty: file mode
  std::string raw_name = "disk.img";
  std::string fsname;
  std::string log_path;
  std::string applet = "test";
  // One exchange state for every host process, as a real card has: packets
  // of two processes that interleave then mix, unless the host serialises
  // its exchanges.
  bool shared_state = false;
};

// Parses one fault specification "kind[,key=value...]". Throws
// std::invalid_argument with a message on bad input.
Fault parse_fault(const std::string& spec);

// Applies one option (name without dashes, value possibly empty) to cfg.
// Returns false when the name is not one of ours. Throws
// std::invalid_argument for a bad value.
bool apply_option(Config& cfg, const std::string& name, const std::string& value);

// True when the option takes a value.
bool option_takes_value(const std::string& name);

std::string describe(const Config& cfg);

}  // namespace sdsim
