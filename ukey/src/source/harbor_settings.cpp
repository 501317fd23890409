/*
 * Builds the PIN settings: harbor_load_settings zeroes the struct, copies the built-in defaults
 * in, then lets settings_load_report override them from the settings file, counting each refused
 * line through report_line; harbor_wipe_settings clears the struct afterwards.
 */
#include "harbor_settings.h"

#include <cstring>

#include "harbor_log.h"
#include "settings.h"

namespace {

// Built-in defaults: the values the keys are personalised with.
constexpr char kSecureDiskPin1[] = "583906";
constexpr char kSecureDiskPin2[] = "27049153";
constexpr char kUserPin[] = "123456";

// The context is the malformed counter of harbor_load_settings, and each call adds one to it.
void report_line(void* context, unsigned line, const char* reason) {
  *static_cast<unsigned*>(context) += 1;
  // The reason never quotes the line: it may hold a PIN.
  HLOG_E("%s line %u refused: %s", HARBOR_SETTINGS_FILE, line, reason);
}

}  // namespace

bool harbor_load_settings(HarborSettings* s) {
  std::memset(s, 0, sizeof *s);
  std::memcpy(s->securedisk_pin1, kSecureDiskPin1, sizeof kSecureDiskPin1);
  std::memcpy(s->securedisk_pin2, kSecureDiskPin2, sizeof kSecureDiskPin2);
  std::memcpy(s->user_pin, kUserPin, sizeof kUserPin);
  settings_entry entries[] = {
      {"securedisk_pin1", s->securedisk_pin1, sizeof s->securedisk_pin1},
      {"securedisk_pin2", s->securedisk_pin2, sizeof s->securedisk_pin2},
      {"user_pin", s->user_pin, sizeof s->user_pin},
  };
  // Stays zero unless report_line runs, so the result is false exactly when some line was refused.
  unsigned malformed = 0;
  settings_load_report(HARBOR_SETTINGS_FILE, entries, sizeof entries / sizeof entries[0], report_line,
                       &malformed);
  return malformed == 0;
}

void harbor_wipe_settings(HarborSettings* s) { settings_wipe(s, sizeof *s); }
