// The INI reader and the in-memory editing steps on arbitrary text: no
// overrun, and a value just set is the value read back.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "inirw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 13) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    // The exact bytes only, so reads past the end are caught.
    char* buf = static_cast<char*>(malloc(size ? size : 1));
    memcpy(buf, data, size);
    int len = static_cast<int>(size);

    const char* sections[] = {"DevInfo", "APP_A", "CONT_c", "", "s", nullptr};
    const char* keys[] = {"Label", "userPin", "app", "k", ""};
    char value[64];
    for (const char* s : sections)
        for (const char* k : keys) {
            iniGetValue(buf, len, s, k, value, sizeof value, "d");
            iniGetString(buf, len, s, k, value, 3, nullptr);
            iniGetInt(buf, len, s, k, 7);
            iniGetDouble(buf, len, s, k, 1.5);
        }
    static char list[256][32];
    int cnt = 0;
    iniGetSectionList(buf, len, list, &cnt);
    if (cnt < 0 || cnt > 256) abort();
    for (int i = 0; i < cnt; i++) {
        if (strlen(list[i]) >= 32) abort();
        if (!iniCheckSection(buf, len, list[i])) abort();
    }
    free(buf);

    std::string edited = text;
    if (ini::set(edited, "APP_A", "userPin", "0123ABCD") != 1) abort();
    std::string got;
    if (!ini::get(edited, "APP_A", "userPin", &got) || got != "0123ABCD") abort();
    if (ini::set(edited, "CONT_new", "name", "new") != 1) abort();
    if (!ini::get(edited, "CONT_new", "name", &got) || got != "new") abort();
    if (!ini::get(edited, "APP_A", "userPin", &got) || got != "0123ABCD") abort();
    ini::set(edited, "APP_A", "userPin", nullptr);
    ini::del_section(edited, "CONT_new");
    return 0;
}
