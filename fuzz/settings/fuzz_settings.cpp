// Feeds arbitrary settings files to the reader: it must never overrun a value
// buffer, whatever the line lengths, blanks, quotes, comments or terminators
// in the file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        char tmpl[] = "/tmp/fuzz-settings-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        return std::string(tmpl);
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    // Buffers of exactly their capacity, so ASan sees any write past them.
    char* pin1 = static_cast<char*>(std::malloc(7));
    char* pin2 = static_cast<char*>(std::malloc(64));
    char* tiny = static_cast<char*>(std::malloc(1));
    std::memcpy(pin1, "583906", 7);
    std::memcpy(pin2, "27049153", 9);
    tiny[0] = '\0';
    settings_entry entries[] = {
        {"securedisk_pin1", pin1, 7},
        {"securedisk_pin2", pin2, 64},
        {"user_pin", tiny, 1},
    };
    // Every malformed line is reported with a line number within the file
    // and a reason.
    struct Seen {
        size_t lines;
    } seen{1 + static_cast<size_t>(std::count(data, data + size, '\n'))};
    int taken = settings_load_report(
        path.c_str(), entries, 3,
        [](void* ctx, unsigned line, const char* reason) {
            if (reason == nullptr || line > static_cast<Seen*>(ctx)->lines) std::abort();
        },
        &seen);
    if (taken > 3) std::abort();
    for (const auto& e : entries) {
        if (std::strlen(e.value) >= e.capacity) std::abort();
    }
    std::free(pin1);
    std::free(pin2);
    std::free(tiny);
    return 0;
}
