// Installation settings of libHarbor: the default PINs it presents when it
// connects a key. Read from the settings file "harbor.conf" in the working
// directory (the directory that also holds the "log" directory); every
// setting missing from the file keeps its built-in default.
//
//   securedisk_pin1 = 583906     first PIN tried on the secure disk
//   securedisk_pin2 = 27049153   second PIN tried when the first is refused
//   user_pin        = 123456     user PIN of the vendor's "DEFAULT" application
#ifndef HARBOR_SETTINGS_H
#define HARBOR_SETTINGS_H

#include <stddef.h>

#define HARBOR_SETTINGS_FILE "harbor.conf"
#define HARBOR_PIN_MAX 64 /* buffer size, terminator included */

struct HarborSettings {
  char securedisk_pin1[HARBOR_PIN_MAX];
  char securedisk_pin2[HARBOR_PIN_MAX];
  char user_pin[HARBOR_PIN_MAX];
};

// Fills s with the defaults, then with what the settings file names. False
// when the file has malformed lines (each is logged with its reason).
bool harbor_load_settings(HarborSettings* s);
// Clears the PINs held in s.
void harbor_wipe_settings(HarborSettings* s);

#endif
