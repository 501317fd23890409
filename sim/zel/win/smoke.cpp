// Loads koruTest.dll and runs its start-up, initialisation and an
// encryption round trip, as a Windows host program would.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Matches the export looked up as pre_main, which takes no arguments and is expected to return 0.
typedef int (*pre_main_fn)();
typedef int (*init_sdk_fn)(const char*, const char*, const char*, const char*, const char*);
// Argument order as the checks below use it: input bytes, their length, where to store the output
// pointer and its length, and the key text.
typedef int (*crypt_fn)(char*, int, char**, int*, char*);

int main(int argc, char** argv) {
  const char* dll = argc > 1 ? argv[1] : "koruTest.dll";
  HMODULE h = LoadLibraryA(dll);
  if (!h) {
    std::printf("cannot load %s\n", dll);
    return 1;
  }
  // FARPROC goes through a generic function pointer to the real type.
  auto pre = reinterpret_cast<pre_main_fn>(reinterpret_cast<void (*)()>(GetProcAddress(h, "pre_main")));
  auto init = reinterpret_cast<init_sdk_fn>(reinterpret_cast<void (*)()>(GetProcAddress(h, "init_sdk")));
  auto enc = reinterpret_cast<crypt_fn>(reinterpret_cast<void (*)()>(GetProcAddress(h, "lu_encrypt")));
  auto dec = reinterpret_cast<crypt_fn>(reinterpret_cast<void (*)()>(GetProcAddress(h, "lu_decrypt")));
  // Looked up only to confirm that the library does not export a symbol named main.
  auto hidden_main = GetProcAddress(h, "main");
  int failed = 0;
  // Prints each result and counts failures, and that count decides the exit code at the end.
  auto check = [&](bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) failed++;
  };
  check(pre && init && enc && dec, "the entry points are exported");
  check(hidden_main == nullptr, "main is not exported");
  // Stops before any of the calls below can go through a null entry point.
  if (failed) return 1;
  check(pre() == 0, "pre_main");
  check(init("", "", "", "", "") == 0, "init_sdk with defaults");
  char plain[] = "koruTest on Windows, 35 bytes long";
  char key[] = "0123456789abcdef";
  char* cipher = nullptr;
  int clen = 0;
  // strlen leaves out the terminating NUL, and the check expects this plaintext to come back as
  // three 16-byte blocks, 48 bytes.
  check(enc(plain, (int)std::strlen(plain), &cipher, &clen, key) == 0 && clen == 48, "lu_encrypt pads to 48 bytes");
  char* back = nullptr;
  int blen = 0;
  // The decrypted length is still 48 with the padding kept, so only the plaintext's own bytes are
  // compared; the cipher test skips the call if encryption gave no buffer.
  check(cipher && dec(cipher, clen, &back, &blen, key) == 0 && blen == 48 &&
            std::memcmp(back, plain, std::strlen(plain)) == 0,
        "lu_decrypt gives the plaintext back");
  char other[] = "fedcba9876543210";
  char* wrong = nullptr;
  int wlen = 0;
  // Only the first 16-byte block is compared, and it must differ when decrypted under the other
  // key.
  check(cipher && dec(cipher, clen, &wrong, &wlen, other) == 0 && std::memcmp(wrong, plain, 16) != 0,
        "another key does not");
  // Each output buffer is released with std::free, and std::free ignores a null pointer left
  // behind by a failed call.
  std::free(cipher);
  std::free(back);
  std::free(wrong);
  std::printf(failed ? "smoke run: FAILED\n" : "smoke run: every check held\n");
  return failed ? 1 : 0;
}
