// Settings reader: "name = value" lines, read straight into a buffer of its
// own that is wiped afterwards (no stdio buffer keeps a copy of the PINs).
#include "settings.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Files above 1 MiB are refused; the buffer gets one extra byte so that filling it shows the file
// is larger than the limit.
constexpr std::size_t kLargestFile = 1u << 20;

// A byte buffer that is overwritten before its memory is given back.
class WipedBuffer {
 public:
  explicit WipedBuffer(std::size_t size) : bytes_(size) {}
  // The whole allocation is wiped, not only the bytes read, since shrink changes only the visible
  // length.
  ~WipedBuffer() { settings_wipe(bytes_.data(), bytes_.size()); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  void shrink(std::size_t n) { length_ = n; }
  std::string_view view() const { return {bytes_.data(), length_}; }

 private:
  std::vector<char> bytes_;
  std::size_t length_ = 0;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// '\n' is not a blank because lines are split on it; dropping '\r' lets CRLF files parse like LF
// files.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_comment(char c) { return c == '#' || c == ';'; }

struct Reporter {
  settings_report_fn fn;
  void* context;
  void operator()(unsigned line, const char* reason) const {
    if (fn != nullptr) fn(context, line, reason);
  }
};

// Splits the value part of a line into the value itself. Returns the reason
// when the text is malformed, nullptr otherwise.
const char* parse_value(std::string_view text, std::string_view& value) {
  text = trim(text);
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
    char quote = text.front();
    // The search for the closing quote starts after the opening one, and '#' or ';' inside it is
    // ordinary text, so `"a#b" # note` yields a#b and the trailing comment is accepted.
    std::size_t close_at = text.find(quote, 1);
    if (close_at == std::string_view::npos) return "unterminated quote";
    value = text.substr(1, close_at - 1);
    std::string_view rest = trim(text.substr(close_at + 1));
    if (!rest.empty() && !starts_comment(rest.front())) return "text after the closing quote";
    return nullptr;
  }
  // An unquoted value ends at the first '#' or ';': `1234 ; old` yields 1234.
  std::size_t comment = text.find_first_of("#;");
  value = trim(text.substr(0, comment == std::string_view::npos ? text.size() : comment));
  return nullptr;
}

// One line; the number of entries it set (0 or 1).
int take_line(std::string_view line, unsigned number, settings_entry* entries, std::size_t count,
              const Reporter& report) {
  // Values are copied as C strings, so a NUL inside the line would silently shorten them.
  if (line.find('\0') != std::string_view::npos) {
    report(number, "NUL byte in the line");
    return 0;
  }
  std::string_view text = trim(line);
  if (text.empty() || starts_comment(text.front())) return 0;
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    report(number, "no '=' in the line");
    return 0;
  }
  std::string_view name = trim(text.substr(0, eq));
  if (name.empty()) {
    report(number, "no name before '='");
    return 0;
  }
  for (char c : name) {
    if (is_blank(c)) {
      report(number, "blank inside the name");
      return 0;
    }
  }
  std::string_view value;
  if (const char* why = parse_value(text.substr(eq + 1), value)) {
    report(number, why);
    return 0;
  }
  // Only the first entry with a matching name is used. A name repeated in the file is taken again
  // each time: the last value stays and the count grows by one per line.
  for (std::size_t i = 0; i < count; i++) {
    settings_entry& e = entries[i];
    if (e.name == nullptr || name != e.name) continue;
    // An empty value keeps the default.
    if (value.empty() || e.value == nullptr) return 0;
    // capacity includes the terminator, so a capacity of 9 accepts at most 8 bytes.
    if (value.size() >= e.capacity) {
      report(number, "value too long for its setting");
      return 0;
    }
    std::memcpy(e.value, value.data(), value.size());
    e.value[value.size()] = '\0';
    return 1;
  }
  return 0;
}

}  // namespace

extern "C" {

// explicit_bzero is a call the compiler may not drop as a dead store; a null buffer is ignored.
void settings_wipe(void* buffer, size_t size) {
  if (buffer != nullptr) explicit_bzero(buffer, size);
}

int settings_load_report(const char* path, settings_entry* entries, size_t count, settings_report_fn report,
                         void* context) {
  if (path == nullptr) return -1;
  Reporter say{report, context};
  Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  struct stat st;
  // Directories, FIFOs and devices are refused before any read; an open failure returns -1 without
  // a report.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    say(0, "not a regular file");
    return -1;
  }
  WipedBuffer buf(kLargestFile + 1);
  std::size_t got = 0;
  // Reads until end of file or a full buffer; interrupted reads are retried.
  while (got < buf.size()) {
    ssize_t n = read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      say(0, "read error");
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kLargestFile) {
    say(0, "file larger than 1 MiB");
    return -1;
  }
  buf.shrink(got);
  std::string_view all = buf.view();
  // A byte-order mark is no part of the first name.
  if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);
  int taken = 0;
  unsigned number = 0;
  while (!all.empty()) {
    std::size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    // With no newline left, the final line is consumed whole; a trailing newline leaves nothing
    // behind, so no empty extra line is counted.
    all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
    number++;
    // A line may hold at most 511 bytes without its newline; a '\r' counts toward that limit.
    if (line.size() > SETTINGS_LINE_MAX - 1) {
      say(number, "line too long");
      continue;
    }
    taken += take_line(line, number, entries, count, say);
  }
  return taken;
}

int settings_load(const char* path, settings_entry* entries, size_t count) {
  return settings_load_report(path, entries, count, nullptr, nullptr);
}

}  // extern "C"
