// skftool: drives any SKF library from the command line.
#include <getopt.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "commands.h"
#include "sar.h"

using namespace skftool;

namespace {

// The text ends on the "commands" heading because print_help adds one line per registered command
// right after it.
const char kGlobalHelp[] =
    "usage: skftool --lib PATH [options] COMMAND [ARGS]\n"
    "\n"
    "Loads an SKF (GM/T 0016) library and calls it.\n"
    "\n"
    "library options:\n"
    "  --lib PATH            the SKF library to load\n"
    "  --layout natural|packed  structure layout (default: from the library when it is one\n"
    "                        of this project's, else packed)\n"
    "  --bool16              BOOL is 16 bits wide\n"
    "  --extensions cxx      the seven vendor extensions carry C++ names\n"
    "  --key-dir DIR         key directory, for libraries with SKF_SetUKeyPath\n"
    "  --provider PATH       the vendor library the SKF library loads by name, loaded first\n"
    "                        so that --key-dir and --log-level reach it\n"
    "  --log-level N         log threshold, for libraries with SKF_SetLogLevel (default 6: quiet)\n"
    "\n"
    "object options:\n"
    "  --dev NAME            device (default: the first present one)\n"
    "  --app NAME            application (default DEFAULT)\n"
    "  --container NAME      container\n"
    "  --login auto|user|admin|none  which PIN to verify after opening the application\n"
    "                        (auto: the user PIN where the command needs it)\n"
    "  --pin-fd N            read PINs from file descriptor N, one per line; without it\n"
    "                        PINs are asked on the terminal without echo\n"
    "  --auth-key FILE       device authentication key (16 bytes raw or 32 hex digits)\n"
    "\n"
    "data options: --in FILE, --out FILE, --sig FILE, --pubkey FILE, --key FILE, --iv HEX,\n"
    "  --alg NAME, --id TEXT, --format der|raw, --enc, --no-pad, --bits N, --size N,\n"
    "  --offset N, --read-rights R, --write-rights R, --create-rights R, --retries N,\n"
    "  --seconds S, --timeout S, --json, --keep\n"
    "\n"
    "commands (skftool COMMAND --help for each):\n";

// Every command-line error ends here: the reason goes to stderr, then the process exits with
// kExitUsage. Option parsing, number() and run()'s UsageError handler all rely on it never
// returning.
[[noreturn]] void usage_exit(const std::string& why) {
    std::fprintf(stderr, "skftool: %s\n(skftool --help lists the commands)\n", why.c_str());
    std::exit(kExitUsage);
}

// Parses a 32-bit unsigned option value. Base 0 lets strtoul read "16", "0x10" and "020" as
// sixteen. The whole string must be consumed, so "12k" and "" are rejected.
uint32_t number(const char* opt, const char* v) {
    char* end = nullptr;
    // strtoul sets errno only on overflow, so a leftover value from earlier code would otherwise
    // cause a false rejection.
    errno = 0;
    unsigned long n = std::strtoul(v, &end, 0);
    // The upper bound matters where unsigned long is 64 bits: "0x100000000" parses without ERANGE
    // but does not fit uint32_t.
    if (end == v || *end != '\0' || errno != 0 || n > 0xFFFFFFFFul)
        usage_exit(std::string(opt) + ": not a number: " + v);
    return static_cast<uint32_t>(n);
}

void print_help() {
    std::cout << kGlobalHelp;
    // Names are left-aligned and padded to 12 columns so the synopses line up under the global
    // help.
    for (const auto& c : commands()) std::printf("  %-12s %s\n", c.name, c.synopsis);
    std::cout << "\nexit codes: 0 done, 1 an SKF call failed, 2 wrong command line, 3 library not\n"
                 "loadable or function not exported, 4 signature did not verify or conformance\n"
                 "failures, 5 local file unreadable or malformed\n";
}

// Declared here so main can call it; the definition comes after main in a second anonymous
// namespace.
int run(const Command* cmd, const Options& o);

}  // namespace

int main(int argc, char** argv) {
    // The ids start at 1000 so they cannot collide with 'h' or with the '?' that getopt_long
    // returns for an unrecognised option.
    enum {
        kLib = 1000, kLayout, kBool16, kExtensions, kKeyDir, kDev, kApp, kContainer, kLogin, kPinFd,
        kAuthKey, kIn, kOut, kSig, kPubkey, kKey, kIv, kAlg, kId, kFormat, kEnc, kNoPad, kBits, kSize,
        kOffset, kReadRights, kWriteRights, kCreateRights, kRetries, kSeconds, kTimeout, kJson, kKeep, kLogLevel, kProvider, kHelp
    };
    // With a null flag pointer, getopt_long returns each entry's id as its result. The all-null
    // entry is the terminator it requires.
    static const option longopts[] = {
        {"lib", required_argument, nullptr, kLib}, {"layout", required_argument, nullptr, kLayout},
        {"bool16", no_argument, nullptr, kBool16}, {"extensions", required_argument, nullptr, kExtensions},
        {"key-dir", required_argument, nullptr, kKeyDir}, {"dev", required_argument, nullptr, kDev},
        {"app", required_argument, nullptr, kApp}, {"container", required_argument, nullptr, kContainer},
        {"login", required_argument, nullptr, kLogin}, {"pin-fd", required_argument, nullptr, kPinFd},
        {"auth-key", required_argument, nullptr, kAuthKey}, {"in", required_argument, nullptr, kIn},
        {"out", required_argument, nullptr, kOut}, {"sig", required_argument, nullptr, kSig},
        {"pubkey", required_argument, nullptr, kPubkey}, {"key", required_argument, nullptr, kKey},
        {"iv", required_argument, nullptr, kIv}, {"alg", required_argument, nullptr, kAlg},
        {"id", required_argument, nullptr, kId}, {"format", required_argument, nullptr, kFormat},
        {"enc", no_argument, nullptr, kEnc}, {"no-pad", no_argument, nullptr, kNoPad},
        {"bits", required_argument, nullptr, kBits}, {"size", required_argument, nullptr, kSize},
        {"offset", required_argument, nullptr, kOffset}, {"read-rights", required_argument, nullptr, kReadRights},
        {"write-rights", required_argument, nullptr, kWriteRights},
        {"create-rights", required_argument, nullptr, kCreateRights},
        {"retries", required_argument, nullptr, kRetries}, {"seconds", required_argument, nullptr, kSeconds},
        {"timeout", required_argument, nullptr, kTimeout}, {"json", no_argument, nullptr, kJson},
        {"keep", no_argument, nullptr, kKeep}, {"log-level", required_argument, nullptr, kLogLevel},
        {"provider", required_argument, nullptr, kProvider}, {"help", no_argument, nullptr, kHelp}, {nullptr, 0, nullptr, 0}};

    Options o;
    bool help = false;
    // Stops getopt from printing its own messages, so every bad option reaches the default case
    // and gets skftool's wording and exit code.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
        switch (c) {
            case kLib: o.lib = optarg; break;
            case kLayout:
                // Without --layout, o.layout stays empty and run() keeps the library profile's own
                // layout.
                if (std::strcmp(optarg, "natural") == 0) o.layout = Layout::Natural;
                else if (std::strcmp(optarg, "packed") == 0) o.layout = Layout::Packed;
                else usage_exit("--layout natural or packed");
                break;
            case kBool16: o.bool16 = true; break;
            case kExtensions:
                // "cxx" is the only value accepted; anything else is a usage error rather than
                // being ignored.
                if (std::strcmp(optarg, "cxx") != 0) usage_exit("--extensions cxx is the only choice");
                o.cxx_extensions = true;
                break;
            case kKeyDir: o.key_dir = optarg; break;
            case kProvider: o.provider = optarg; break;
            case kDev: o.dev = optarg; break;
            case kApp: o.app = optarg; break;
            case kContainer: o.container = optarg; break;
            case kLogin:
                o.login = optarg;
                // The string is stored first and then checked against the four allowed words.
                // Session later decides what "auto" means per command.
                if (o.login != "auto" && o.login != "user" && o.login != "admin" && o.login != "none")
                    usage_exit("--login auto, user, admin or none");
                break;
            // The descriptor number goes through the same checked parser as the other integer
            // options.
            case kPinFd: o.pin_fd = static_cast<int>(number("--pin-fd", optarg)); break;
            case kAuthKey: o.auth_key_file = optarg; break;
            case kIn: o.in = optarg; break;
            case kOut: o.out = optarg; break;
            case kSig: o.sig = optarg; break;
            case kPubkey: o.pubkey = optarg; break;
            case kKey: o.key = optarg; break;
            case kIv: o.iv_hex = optarg; break;
            case kAlg: o.alg = optarg; break;
            case kId: o.id = optarg; break;
            case kFormat: o.format = optarg; break;
            case kEnc: o.enc_key = true; break;
            case kNoPad: o.no_pad = true; break;
            case kBits: o.bits = number("--bits", optarg); break;
            case kSize: o.size = number("--size", optarg); break;
            case kOffset: o.offset = number("--offset", optarg); break;
            case kReadRights: o.read_rights = number("--read-rights", optarg); break;
            case kWriteRights: o.write_rights = number("--write-rights", optarg); break;
            case kCreateRights: o.create_rights = number("--create-rights", optarg); break;
            case kRetries: o.retries = number("--retries", optarg); break;
            // --seconds and --timeout use atof without the checks number() makes, so text that is
            // not a number becomes 0.0.
            case kSeconds: o.seconds = std::atof(optarg); break;
            case kTimeout: o.timeout = std::atof(optarg); break;
            case kJson: o.json = true; break;
            case kKeep: o.keep = true; break;
            case kLogLevel: o.log_level = static_cast<int>(number("--log-level", optarg)); break;
            // -h and --help only set a flag. Which help to print is decided after parsing, once it
            // is known whether a command was named.
            case 'h':
            case kHelp: help = true; break;
            // getopt_long has already moved optind past the unrecognised argument, so argv[optind
            // - 1] is the text the user typed.
            default: usage_exit(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // optind now points at the first non-option argument. If there is none, a bare --help prints
    // the global help; anything else is an error.
    if (optind >= argc) {
        if (help) {
            print_help();
            return kExitOk;
        }
        usage_exit("no command given");
    }
    const Command* cmd = find_command(argv[optind]);
    if (cmd == nullptr) usage_exit(std::string("unknown command ") + argv[optind]);
    // Per-command help is printed before the --lib check, so "skftool sign --help" works without a
    // library.
    if (help) {
        std::printf("usage: skftool --lib PATH [options] %s\n\n%s\n", cmd->synopsis, cmd->help);
        return kExitOk;
    }
    // Everything after the command name is passed on to the command as positional arguments.
    for (int i = optind + 1; i < argc; i++) o.args.push_back(argv[i]);
    // --lib is required only once a command is actually going to run.
    if (o.lib.empty()) usage_exit("--lib PATH is needed");

    // Called before run() loads the library, so it is in effect for everything the library writes.
    redirect_library_output();
    int rc = run(cmd, o);
    // Flushes buffered std::cout output before main returns the command's exit code.
    std::cout.flush();
    return rc;
}

namespace {

// Loads the library, optionally loads the provider, applies command-line overrides to the
// library's profile, opens a Session and runs the command. Each exception kind is turned into one
// stderr message and its exit code. std::runtime_error is caught last, so any earlier type that
// derives from it still reaches its own handler.
int run(const Command* cmd, const Options& o) {
    try {
        SkfLibrary lib(o.lib);
        // The provider is loaded before the Session is built, so settings the Session applies
        // reach the vendor library too.
        if (!o.provider.empty()) lib.load_provider(o.provider);
        Profile& p = lib.profile();
        // Command-line settings only ever switch profile flags on or set the layout; leaving an
        // option out keeps the profile's value.
        if (o.layout) p.layout = *o.layout;
        if (o.bool16) p.bool16 = true;
        if (o.cxx_extensions) p.cxx_extensions = true;
        Session session(lib, o);
        return cmd->run(session);
    } catch (const SkfError& e) {
        // The message has the form "skftool: FUNCTION: NAME (0xCODE): sentence", plus "; detail"
        // only when detail is non-empty.
        std::fprintf(stderr, "skftool: %s: %s (0x%08X): %s%s%s\n", e.function.c_str(), sar_name(e.code).c_str(),
                     e.code, sar_sentence(e.code), e.detail.empty() ? "" : "; ", e.detail.c_str());
        return kExitSkfError;
    } catch (const NotExported& e) {
        std::fprintf(stderr, "skftool: %s: not exported by %s\n", e.function.c_str(), o.lib.c_str());
        return kExitLibrary;
    } catch (const UsageError& e) {
        // usage_exit does not return, so this handler needs no return value.
        usage_exit(e.what());
    } catch (const InputError& e) {
        std::fprintf(stderr, "skftool: %s\n", e.what());
        return kExitInput;
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "skftool: cannot load %s: %s\n", o.lib.c_str(), e.what());
        return kExitLibrary;
    }
}

}  // namespace
