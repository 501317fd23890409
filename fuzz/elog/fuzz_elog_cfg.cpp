// Arbitrary bytes as the log configuration: through the file reader (which
// must refuse what does not fit its buffer) and straight into the parser.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "elog.h"

static std::string g_path;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/fuzz_elog_cfg_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    close(fd);
    g_path = tmpl;
    atexit([] { unlink(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Parser on the whole input as text.
    std::string text(reinterpret_cast<const char*>(data), size);
    uint8_t level = elog_parse_cfg(text.c_str());
    if (level > ELOG_LVL_VERBOSE) abort();

    // Reader plus parser, the way the logger reads its file.
    FILE* f = fopen(g_path.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    char buf[ELOG_LINE_BUF_SIZE];
    int n = elog_read_cfg_file(g_path.c_str(), buf, sizeof(buf));
    if (n >= 0) {
        if (static_cast<size_t>(n) != size || n >= static_cast<int>(sizeof(buf)) || memcmp(buf, data, size) != 0 ||
            buf[n] != '\0') {
            abort();
        }
        level = elog_parse_cfg(buf);
        if (level > ELOG_LVL_VERBOSE) abort();
    } else if (size > 0 && size < sizeof(buf)) {
        abort();  // a short, non-empty file must be read
    }
    return 0;
}
