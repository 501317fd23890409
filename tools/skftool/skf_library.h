// An SKF library loaded by path, with the binary conventions it was built
// with (structure layout, BOOL width, linkage of the vendor extensions).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace skftool {

enum class Layout { Natural, Packed };

struct Profile {
    std::string family;   // "libkestrel", "libHarbor", ... or "unknown"
    Layout layout = Layout::Packed;
    bool bool16 = false;
    bool cxx_extensions = false;  // the seven extensions carry C++ (mangled) names
};

// A function the library does not export.
struct NotExported : std::runtime_error {
    explicit NotExported(const std::string& fn) : std::runtime_error(fn), function(fn) {}
    std::string function;
};

class SkfLibrary {
public:
    // Loads the library and recognises which of this project's libraries it
    // is, to choose the defaults of its profile. Throws std::runtime_error
    // with dlerror's text when it cannot be loaded.
    explicit SkfLibrary(const std::string& path);
    ~SkfLibrary();
    SkfLibrary(const SkfLibrary&) = delete;
    SkfLibrary& operator=(const SkfLibrary&) = delete;

    Profile& profile() { return profile_; }
    const Profile& profile() const { return profile_; }
    const std::string& path() const { return path_; }

    // The address of an SKF function under the name the library exports it
    // by (the C++ name of an extension when the profile says so), or null.
    void* find(const std::string& name) const;
    bool has(const std::string& name) const { return find(name) != nullptr; }

    // Loads the vendor library that this library forwards to, ahead of it,
    // so that settings (key directory, log level) can reach it before the
    // library loads it by name and gets this same instance.
    void load_provider(const std::string& path);
    // An export of the provider, or null.
    void* find_in_provider(const std::string& name) const;

    // The function as a typed pointer; throws NotExported when it is missing.
    template <class Fn>
    Fn fn(const char* name) const {
        void* p = find(name);
        if (p == nullptr) throw NotExported(name);
        return reinterpret_cast<Fn>(p);
    }

private:
    void* handle_ = nullptr;
    void* provider_ = nullptr;
    std::string path_;
    Profile profile_;
};

// Calls an SKF function of the library through the prototype of skf.h:
// SKF(lib, SKF_EnumDev)(TRUE, buf, &len).
#define SKF(lib, name) ((lib).fn<decltype(&::name)>(#name))

}  // namespace skftool
