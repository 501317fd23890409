/*
 * Turns option and control text into Config and Fault values. parse_number checks each number
 * against a ceiling set by the caller, parse_fault reads a fault specification item by item,
 * apply_option sets one named option and describe renders a Config as one log line. Bad input ends
 * in std::invalid_argument, whose message names the offending item.
 */
#include "config.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace sdsim {
namespace {

// With base 0, strtoul takes decimal, 0x-prefixed hex and 0-prefixed octal, so "0xC1" and "193"
// both give 193. errno catches overflow and the end pointer rejects trailing text such as "12a".
// The explicit '-' test is needed because strtoul accepts a leading minus and negates the result.
unsigned long parse_number(const std::string& text, const std::string& what, unsigned long max) {
  if (text.empty()) throw std::invalid_argument(what + ": missing number");
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-' || v > max)
    throw std::invalid_argument(what + ": bad number '" + text + "'");
  return v;
}

}  // namespace

// The first comma-separated item is always the kind, and each later item is key=value; a repeated
// key overwrites the earlier one. Unnamed fields keep Fault's defaults, so "error" alone means
// state 0xE3, scope apdu, count 1.
Fault parse_fault(const std::string& spec) {
  Fault f;
  std::stringstream in(spec);
  std::string item;
  bool first = true;
  while (std::getline(in, item, ',')) {
    if (first) {
      first = false;
      if (item == "busy") f.kind = FaultKind::Busy;
      else if (item == "error") f.kind = FaultKind::Error;
      else if (item == "wrong-frame") f.kind = FaultKind::WrongFrame;
      else if (item == "wrong-pid") f.kind = FaultKind::WrongPid;
      else if (item == "no-marker") f.kind = FaultKind::NoMarker;
      else if (item == "not-from-se") f.kind = FaultKind::NotFromSe;
      else if (item == "never-start") f.kind = FaultKind::NeverStart;
      else throw std::invalid_argument("unknown fault kind '" + item + "'");
      continue;
    }
    auto eq = item.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("fault item without '=': '" + item + "'");
    std::string key = item.substr(0, eq), val = item.substr(eq + 1);
    if (key == "count") {
      // The controller never decrements a negative count, so the fault applies forever. count=0 is
      // accepted and makes the fault match nothing.
      if (val == "inf" || val == "forever") f.count = -1;
      else f.count = static_cast<long>(parse_number(val, "count", 1u << 30));
    } else if (key == "skip") {
      f.skip = static_cast<unsigned>(parse_number(val, "skip", 1u << 30));
    } else if (key == "state") {
      f.state = static_cast<std::uint8_t>(parse_number(val, "state", 0xFF));
    } else if (key == "polls") {
      f.polls = static_cast<unsigned>(parse_number(val, "polls", 1u << 24));
    } else if (key == "scope") {
      if (val == "apdu") f.scope = Scope::Apdu;
      else if (val == "control") f.scope = Scope::Control;
      else if (val == "ha") f.scope = Scope::HiddenArea;
      else if (val == "any") f.scope = Scope::Any;
      else throw std::invalid_argument("unknown scope '" + val + "'");
    } else {
      throw std::invalid_argument("unknown fault key '" + key + "'");
    }
  }
  // An empty specification yields no items, so the kind was never read.
  if (first) throw std::invalid_argument("empty fault specification");
  // These checks come after the loop because state= may appear anywhere among the keys. With the
  // default state, an error fault passes them.
  if (f.kind == FaultKind::Error && f.state == 0x00)
    throw std::invalid_argument("error fault needs a nonzero state");
  if (f.kind == FaultKind::Error && f.state == 0x60)
    throw std::invalid_argument("state 0x60 is busy: use the busy fault");
  return f;
}

// Only the two flag options take no value; every other name, known or not, is reported as taking
// one.
bool option_takes_value(const std::string& name) {
  return name != "inactive" && name != "shared-state";
}

// Each option overwrites its field except fault, which appends, so repeated fault options
// accumulate in order. The applet name is only checked to be non-empty.
bool apply_option(Config& cfg, const std::string& name, const std::string& value) {
  if (name == "variant") {
    if (value == "generic") cfg.variant = Variant::Generic;
    else if (value == "sg2280") cfg.variant = Variant::SG2280;
    else if (value == "wxt") cfg.variant = Variant::WXT;
    else throw std::invalid_argument("unknown variant '" + value + "'");
  } else if (name == "interface") {
    if (value == "iso7816") cfg.interface = Interface::Iso7816;
    else if (value == "spi") cfg.interface = Interface::Spi;
    else if (value == "ext") cfg.interface = Interface::Ext;
    else if (value == "multirw") cfg.interface = Interface::MultiRW;
    else throw std::invalid_argument("unknown interface '" + value + "'");
  } else if (name == "inactive") {
    cfg.inactive = true;
  } else if (name == "shared-state") {
    cfg.shared_state = true;
  } else if (name == "bound") {
    cfg.bound = static_cast<unsigned>(parse_number(value, "bound", 1016));
  } else if (name == "ha-blocks") {
    cfg.ha_blocks = static_cast<unsigned>(parse_number(value, "ha-blocks", 1u << 22));
  } else if (name == "busy") {
    cfg.busy = static_cast<unsigned>(parse_number(value, "busy", 1u << 24));
  } else if (name == "fault") {
    cfg.faults.push_back(parse_fault(value));
  } else if (name == "state") {
    cfg.state_dir = value;
  } else if (name == "raw") {
    cfg.raw_image = value;
  } else if (name == "raw-name") {
    if (value.empty() || value.find('/') != std::string::npos)
      throw std::invalid_argument("raw-name must be a plain file name");
    cfg.raw_name = value;
  } else if (name == "fsname") {
    cfg.fsname = value;
  } else if (name == "applet") {
    if (value.empty()) throw std::invalid_argument("applet needs a name");
    cfg.applet = value;
  } else if (name == "log") {
    cfg.log_path = value;
  } else {
    return false;
  }
  return true;
}

std::string describe(const Config& cfg) {
  // Indexed by the Interface value, so the order must follow the enum: Iso7816, Spi, Ext, MultiRW.
  static const char* ifs[] = {"iso7816", "spi", "ext", "multirw"};
  std::ostringstream o;
  // The variant prints as its enum value in hex (SG2280 gives variant=0x10), and inactive prints
  // as 0 or 1.
  o << "variant=0x" << std::hex << static_cast<int>(cfg.variant) << std::dec
    << " interface=" << ifs[static_cast<int>(cfg.interface)] << " inactive=" << cfg.inactive
    << " bound=" << cfg.bound << " ha_blocks=" << cfg.ha_blocks << " busy=" << cfg.busy
    << " faults=" << cfg.faults.size() << (cfg.shared_state ? " shared-state" : "") << (cfg.raw_image.empty() ? " mode=file" : " mode=raw");
  return o.str();
}

}  // namespace sdsim
