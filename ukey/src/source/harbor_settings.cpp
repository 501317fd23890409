#include "harbor_settings.h"

#include <cstring>

#include "settings.h"

namespace {

// Built-in defaults: the values the keys are personalised with.
constexpr char kSecureDiskPin1[] = "583906";
constexpr char kSecureDiskPin2[] = "27049153";
constexpr char kUserPin[] = "123456";

}  // namespace

void harbor_load_settings(HarborSettings* s) {
  std::memset(s, 0, sizeof *s);
  std::memcpy(s->securedisk_pin1, kSecureDiskPin1, sizeof kSecureDiskPin1);
  std::memcpy(s->securedisk_pin2, kSecureDiskPin2, sizeof kSecureDiskPin2);
  std::memcpy(s->user_pin, kUserPin, sizeof kUserPin);
  settings_entry entries[] = {
      {"securedisk_pin1", s->securedisk_pin1, sizeof s->securedisk_pin1},
      {"securedisk_pin2", s->securedisk_pin2, sizeof s->securedisk_pin2},
      {"user_pin", s->user_pin, sizeof s->user_pin},
  };
  settings_load(HARBOR_SETTINGS_FILE, entries, sizeof entries / sizeof entries[0]);
}

void harbor_wipe_settings(HarborSettings* s) { settings_wipe(s, sizeof *s); }
