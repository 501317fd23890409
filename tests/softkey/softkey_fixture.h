// A temporary key directory for the soft key, and small helpers shared by
// its tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "skf.h"
#include "skf_halcyon.h"

namespace softkey_test {

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, not an
// error, so a missing device file compares as "".
inline std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Creates or truncates the file and writes the text. The temporary stream is flushed and closed at
// the end of the statement, so the file is complete before the next line runs.
inline void write_all(const std::string& path, const std::string& s) {
    std::ofstream(path, std::ios::binary) << s;
}

// Splits a list of NUL-terminated names that ends with an empty name, looking only within the
// first size bytes. For example, "a\0bc\0\0" with size 6 gives {"a", "bc"}; an empty list or size
// 0 gives no names.
inline std::vector<std::string> split_multi(const char* p, size_t size) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < size && p[i] != '\0') {
        out.emplace_back(p + i);
        i += out.back().size() + 1;
    }
    return out;
}

// Writes each byte as two upper-case hex digits, high nibble first; {0x1F, 0xA0} gives "1FA0".
inline std::string hex(const unsigned char* p, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Reads the text two digits at a time, so an odd last digit is dropped: "1F2" gives {0x1F}. A pair
// strtoul cannot read becomes 0.
inline std::vector<unsigned char> unhex(const std::string& h) {
    std::vector<unsigned char> v(h.size() / 2);
    for (size_t i = 0; i < v.size(); i++) v[i] = (unsigned char)strtoul(h.substr(2 * i, 2).c_str(), nullptr, 16);
    return v;
}

constexpr char kAdminPin[] = "admin-12345";
constexpr char kUserPin[] = "user-6789";

class KeyDir : public ::testing::Test {
protected:
    // Each test gets its own new directory from mkdtemp as the key path, and a storage key set
    // from null and length 0.
    void SetUp() override {
        SKF_SetLogLevel(6);
        SKF_SetStorageKey(nullptr, 0);
        char tmpl[] = "/tmp/softkey.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(SKF_SetUKeyPath(dir_.c_str()), SAR_OK);
    }
    // Disconnects only if a test connected hDev_, then resets the key path before the directory is
    // removed with the shell. A nonzero exit from the removal fails the test.
    void TearDown() override {
        if (hDev_) SKF_DisConnectDev(hDev_);
        SKF_SetUKeyPath("");
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
    }
    std::string devfile(const char* dev = "dev1") { return read_all(dir_ + "/" + dev); }

    // Connects "dev1", creates application "APP1" (retry limits 3 and 5,
    // create rights anyone) and container "C1".
    void provision(DWORD rights = SECURE_ANYONE_ACCOUNT) {
        ASSERT_EQ(SKF_ConnectDev((LPSTR) "dev1", &hDev_), SAR_OK);
        // An ASSERT in a void helper returns only from the helper, so a failed step leaves later
        // handles null while the calling test goes on.
        ASSERT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "APP1", (LPSTR)kAdminPin, 3, (LPSTR)kUserPin,
                                        5, rights, &hApp_),
                  SAR_OK);
        ASSERT_EQ(SKF_CreateContainer(hApp_, (LPSTR) "C1", &hCont_), SAR_OK);
    }
    // Needs hApp_ from provision; the user PIN set there has a retry limit of 5.
    void login_user() {
        ULONG retry = 0;
        ASSERT_EQ(SKF_VerifyPIN(hApp_, USER_TYPE, (LPSTR)kUserPin, &retry), SAR_OK);
    }

    // Set in SetUp; every device file of the test lives directly under it.
    std::string dir_;
    DEVHANDLE hDev_ = nullptr;
    HAPPLICATION hApp_ = nullptr;
    HCONTAINER hCont_ = nullptr;
};

}  // namespace softkey_test
