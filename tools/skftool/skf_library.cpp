#include "skf_library.h"

#include <dlfcn.h>

#include <cstring>

namespace skftool {
namespace {

// The seven vendor extensions under the names a C++ build of them exports
// (their parameter types encoded), for libraries built that way.
struct CxxName {
    const char* plain;
    const char* mangled;
};
constexpr CxxName kCxxExtensions[] = {
    {"SKF_CUSTOM_ImportSymmKey", "_Z24SKF_CUSTOM_ImportSymmKeyPvPhj"},
    {"SKF_CUSTOM_ImportSessionKey", "_Z27SKF_CUSTOM_ImportSessionKeyPvmjPhjPS_"},
    {"SKF_GenerateKey", "_Z15SKF_GenerateKeyPvjPS_"},
    {"SKF_ECCExportSessionKeyByHandle",
     "_Z31SKF_ECCExportSessionKeyByHandlePvP23Struct_ECCPUBLICKEYBLOBP20Struct_ECCCIPHERBLOB"},
    {"SKF_RSAExportSessionKeyByHandle",
     "_Z31SKF_RSAExportSessionKeyByHandlePvP23Struct_RSAPUBLICKEYBLOBPhPj"},
    {"SKF_PrvKeyDecrypt", "_Z17SKF_PrvKeyDecryptPvjP20Struct_ECCCIPHERBLOBPhPj"},
    {"SKF_RSAPrvKeyDecrypt", "_Z20SKF_RSAPrvKeyDecryptPvjPhjS0_Pj"},
};

// How this project's libraries are recognised: by an export that only the
// one library has. The first match decides.
struct KnownLibrary {
    const char* marker;
    Profile profile;
};
const KnownLibrary kKnown[] = {
    {"_Z24SKF_CUSTOM_ImportSymmKeyPvPhj", {"libHarbor", Layout::Packed, true, true}},
    {"IPTable", {"libCitadel", Layout::Packed, true, false}},
    {"SKF_ImportSessionKey2", {"libkestrel", Layout::Natural, false, false}},
    {"SKF_SetUKeyPath", {"libskf_halcyon", Layout::Packed, false, false}},
};

}  // namespace

SkfLibrary::SkfLibrary(const std::string& path) : path_(path) {
    // A path without a slash would be searched for on the library path;
    // the tool loads exactly the file it is given.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* err = dlerror();
        throw std::runtime_error(err != nullptr ? err : "cannot load the library");
    }
    profile_.family = "unknown";
    for (const auto& k : kKnown) {
        if (dlsym(handle_, k.marker) != nullptr) {
            profile_ = k.profile;
            break;
        }
    }
}

SkfLibrary::~SkfLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
    if (provider_ != nullptr) dlclose(provider_);
}

void SkfLibrary::load_provider(const std::string& path) {
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    provider_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (provider_ == nullptr) {
        const char* err = dlerror();
        throw std::runtime_error(err != nullptr ? err : "cannot load the provider library");
    }
}

void* SkfLibrary::find_in_provider(const std::string& name) const {
    return provider_ != nullptr ? dlsym(provider_, name.c_str()) : nullptr;
}

void* SkfLibrary::find(const std::string& name) const {
    if (profile_.cxx_extensions) {
        for (const auto& c : kCxxExtensions)
            if (name == c.plain) return dlsym(handle_, c.mangled);
    }
    return dlsym(handle_, name.c_str());
}

}  // namespace skftool
