// Installation settings of libCitadel: the default user PINs it presents to
// the TF card's secure element when the hidden area is closed. Read from the
// settings file "citadel.conf" in the working directory; a setting missing
// from the file keeps its built-in default.
//
//   user_pin1 = 583906     tried first
//   user_pin2 = 27049153   tried when the first is refused
#ifndef CITADEL_SETTINGS_H
#define CITADEL_SETTINGS_H

#define CITADEL_SETTINGS_FILE "citadel.conf"
#define CITADEL_PIN_MAX 17 /* PINs of up to 16 characters, terminator included */

struct CitadelSettings {
  char user_pin1[CITADEL_PIN_MAX];
  char user_pin2[CITADEL_PIN_MAX];
};

// Fills s with the defaults, then with what the settings file names.
void citadel_load_settings(CitadelSettings* s);
// Clears the PINs held in s.
void citadel_wipe_settings(CitadelSettings* s);

#endif
