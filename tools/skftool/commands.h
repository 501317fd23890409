// The subcommands of skftool.
#pragma once

#include <string>
#include <vector>

#include "session.h"

namespace skftool {

struct Command {
    const char* name;
    const char* synopsis;  // usage line after "skftool [options] "
    const char* help;      // what it does, the options it reads
    int (*run)(Session&);
};

const std::vector<Command>& commands();
const Command* find_command(const std::string& name);

// The conformance run (conformance.cpp).
int run_conformance(Session& s);

// Exit codes a script can rely on.
enum Exit : int {
    kExitOk = 0,
    kExitSkfError = 1,     // an SKF call returned an error
    kExitUsage = 2,        // the command line is wrong
    kExitLibrary = 3,      // the library cannot be loaded or lacks a function
    kExitMismatch = 4,     // a signature did not verify, or conformance found failures
    kExitInput = 5,        // a local file cannot be read or written, or is malformed
};

}  // namespace skftool
