/*
 * Mounts drive "0:" into one file-static volume object and wraps the layer's file calls so that
 * each test step yields a single FRESULT. write_file and read_file report the first failure, so a
 * close error shows only when the transfer succeeded, and a short transfer also fails. walk
 * recurses from a directory into a map keyed by UTF-8 relative path, and fr_str names a status for
 * gtest output.
 */
#include "test_util.h"

#include <vector>

static FATFS g_fatfs;

FRESULT mount_volume() { return f_mount(&g_fatfs, "0:", 1); }

FRESULT write_file(const std::string& path, const std::string& data, BYTE mode) {
  FIL f;
  FRESULT r = f_open(&f, path.c_str(), mode);
  if (r != FR_OK) return r;
  UINT bw = 0;
  r = f_write(&f, data.data(), static_cast<UINT>(data.size()), &bw);
  // f_write can return FR_OK yet write fewer bytes; that case becomes FR_DENIED so callers see one
  // non-OK code.
  if (r == FR_OK && bw != data.size()) r = FR_DENIED;
  FRESULT rc = f_close(&f);
  return r != FR_OK ? r : rc;
}

std::optional<std::string> read_file(const std::string& path, FRESULT* res) {
  FIL f;
  FRESULT r = f_open(&f, path.c_str(), FA_READ);
  if (res) *res = r;
  if (r != FR_OK) return std::nullopt;
  std::string out(static_cast<size_t>(f_size(&f)), '\0');
  UINT br = 0;
  r = f_read(&f, out.data(), static_cast<UINT>(out.size()), &br);
  FRESULT rc = f_close(&f);
  if (r == FR_OK) r = rc;
  if (res) *res = r;
  // A short read yields nullopt even though every call returned FR_OK, leaving *res at FR_OK.
  if (r != FR_OK || br != out.size()) return std::nullopt;
  return out;
}

static FRESULT walk_into(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
  std::vector<std::pair<std::string, bool>> entries;
  DIR d;
  FRESULT r = f_opendir(&d, dir.c_str());
  if (r != FR_OK) return r;
  FILINFO fi;
  while ((r = f_readdir(&d, &fi)) == FR_OK && fi.fname[0]) entries.emplace_back(fi.fname, (fi.fattrib & AM_DIR) != 0);
  f_closedir(&d);
  if (r != FR_OK) return r;
  for (const auto& [name, is_dir] : entries) {
    std::string full = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name;
    std::string key = rel + to_utf8(name);
    if (is_dir) {
      out[key] = "<dir>";
      r = walk_into(full, key + "/", out);
    } else {
      auto content = read_file(full, &r);
      out[key] = content.value_or("<unreadable>");
    }
    if (r != FR_OK) return r;
  }
  return FR_OK;
}

std::map<std::string, std::string> walk(const std::string& dir, FRESULT* res) {
  std::map<std::string, std::string> out;
  FRESULT r = walk_into(dir, "", out);
  if (res) *res = r;
  return out;
}

const char* fr_str(FRESULT r) {
  static const char* const names[] = {
      "FR_OK", "FR_DISK_ERR", "FR_INT_ERR", "FR_NOT_READY", "FR_NO_FILE", "FR_NO_PATH",
      "FR_INVALID_NAME", "FR_DENIED", "FR_EXIST", "FR_INVALID_OBJECT", "FR_WRITE_PROTECTED",
      "FR_INVALID_DRIVE", "FR_NOT_ENABLED", "FR_NO_FILESYSTEM", "FR_MKFS_ABORTED", "FR_TIMEOUT",
      "FR_LOCKED", "FR_NOT_ENOUGH_CORE", "FR_TOO_MANY_OPEN_FILES", "FR_INVALID_PARAMETER"};
  // Any value of 20 or more prints "?".
  return static_cast<unsigned>(r) < 20 ? names[r] : "?";
}
