/*
 * Fills CitadelSettings with the built-in PINs, then hands each field to settings_load, which may
 * overwrite it from the settings file within the field's size.
 */
#include "citadel_settings.h"

#include <cstring>

#include "settings.h"

namespace {

// Built-in defaults: the PINs the cards are personalised with.
constexpr char kUserPin1[] = "583906";
constexpr char kUserPin2[] = "27049153";

}  // namespace

void citadel_load_settings(CitadelSettings* s) {
  std::memset(s, 0, sizeof *s);
  // sizeof of the literal copies the terminator too; the memset above already zeroed the rest of
  // each field.
  std::memcpy(s->user_pin1, kUserPin1, sizeof kUserPin1);
  std::memcpy(s->user_pin2, kUserPin2, sizeof kUserPin2);
  settings_entry entries[] = {
      {"user_pin1", s->user_pin1, sizeof s->user_pin1},
      {"user_pin2", s->user_pin2, sizeof s->user_pin2},
  };
  settings_load(CITADEL_SETTINGS_FILE, entries, sizeof entries / sizeof entries[0]);
}

void citadel_wipe_settings(CitadelSettings* s) { settings_wipe(s, sizeof *s); }
