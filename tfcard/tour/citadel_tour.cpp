// A walk through libCitadel with the working token as the vendor library:
// enumerate, connect (the first default PIN refused, the second accepted),
// the repair of a damaged root-directory sector, files on the hidden area,
// the access-state gate after a logout, disconnect. Prints what each call
// returned.
//
// usage: citadel_tour MOUNTPOINT   (the token on the loader's search path,
// the card simulated by tfcard_sim and listed in /etc/mtab)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#define SKF_BOOL16 1
#include "skf.h"

namespace {

int g_failures = 0;

ULONG show(const char* what, ULONG rv, ULONG want = SAR_OK) {
  std::printf("  %-52s -> 0x%08X%s\n", what, rv, rv == SAR_OK ? " (SAR_OK)" : "");
  if (rv != want) g_failures++;
  return rv;
}

// The simulator's control file: what another program or a damaged card
// would do to the card meanwhile.
void card_control(const std::string& mount, const char* line) {
  const int fd = ::open((mount + "/.tfsim-ctl").c_str(), O_WRONLY);
  if (fd < 0 || ::write(fd, line, std::strlen(line)) < 0) g_failures++;
  if (fd >= 0) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: citadel_tour MOUNTPOINT\n");
    return 2;
  }
  const std::string mount = argv[1];
  char list[512] = {};
  ULONG size = sizeof list;
  show("SKF_EnumDev (loads libSKF_sd_x86_64.so)", SKF_EnumDev(1, list, &size));
  std::printf("    cards: %s\n", list);
  DEVHANDLE dev = nullptr;
  std::string name = mount;
  if (show("SKF_ConnectDev (default PINs, mount)", SKF_ConnectDev(name.data(), &dev)) != SAR_OK) return 1;

  BYTE buf[128] = {};
  ULONG got = 0;
  card_control(mount, "zero 1119\n");
  std::printf("    (the root directory's first sector, LBA 1119, was wiped)\n");
  char fill[] = "fillkey.bin";
  got = 0;
  show("SKF_ReadFile fillkey.bin (repaired, then read)", SKF_ReadFile(nullptr, fill, 0, 16, buf, &got));
  std::printf("    read %u bytes of fillkey.bin\n", got);
  FILEATTRIBUTE info{};
  show("SKF_GetFileInfo fillkey.bin", SKF_GetFileInfo(nullptr, fill, &info));
  std::printf("    size %u\n", info.FileSize);
  char file[] = "tour.txt";
  const char text[] = "kept in the TF card's hidden area";
  show("SKF_CreateFile tour.txt", SKF_CreateFile(nullptr, file, 0, 0, 0));
  show("SKF_WriteFile tour.txt", SKF_WriteFile(nullptr, file, 0, (BYTE*)text, sizeof text - 1));
  card_control(mount, "lock\n");
  std::printf("    (the card was logged out meanwhile)\n");
  std::memset(buf, 0, sizeof buf);
  got = 0;
  show("SKF_ReadFile tour.txt (gate verifies the PIN again)",
       SKF_ReadFile(nullptr, file, 0, sizeof buf - 1, buf, &got));
  std::printf("    read %u bytes: \"%s\"\n", got, reinterpret_cast<char*>(buf));

  show("SKF_DisConnectDev (unloads the vendor library)", SKF_DisConnectDev(dev));
  ULONG state = 0;
  show("SKF_GetDevState after the disconnect", SKF_GetDevState(name.data(), &state), SAR_NOTINITIALIZEERR);
  return g_failures == 0 ? 0 : 1;
}
