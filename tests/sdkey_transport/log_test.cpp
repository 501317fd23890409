// The log classes: levels and their names, line tags and time stamps,
// truncation of long messages, hex dumps, rotation at 30 MiB, fan-out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "LogService.h"

namespace fs = std::filesystem;

namespace {

// Temporary directory for one test, made from a mkdtemp template. The destructor removes it with
// everything inside, so rotated files do not pile up between runs.
struct LogDir {
  fs::path dir;
  LogDir() {
    char tmpl[] = "/tmp/kestrel-log-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~LogDir() { fs::remove_all(dir); }
  std::string file(const char* name) const { return (dir / name).string(); }
};

// Reads with getline, so the newline that ends each log line is stripped. A file that cannot be
// opened gives an empty vector.
std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Collects lines in memory.
class MemoryLog : public CLogService {
 public:
  std::vector<std::string> lines;
  // Overriding the device hook keeps each fully formatted line, stamp and tag included, instead of
  // writing it anywhere.
  void WriteMsgToDevice(const char* line) override { lines.emplace_back(line); }
};

}  // namespace

// Each case gives a name for setLogLevel_Ex, the numeric level it must store, and levels that must
// or must not be enabled. Names it does not know, such as "verbose" and lower-case "l_warn", still
// return 1 and give 32, the same as L_ALL.
TEST(Log, LevelNamesAndEnabling) {
  struct Case {
    const char* name;
    uint16_t level;
    std::vector<uint16_t> enabled, disabled;
  } cases[] = {
      {"L_NONE", 0, {}, {L_WARN}},
      {"L_WARN", 1, {L_WARN}, {L_ERROR, L_TRACE}},
      {"L_ERROR", 2, {L_WARN, L_ERROR}, {L_TRACE}},
      {"L_TRACE", 4, {L_ERROR, L_TRACE}, {L_INFO}},
      {"L_INFO", 8, {L_TRACE, L_INFO}, {L_DEBUG}},
      {"L_DEBUG", 16, {L_INFO, L_DEBUG}, {L_ALL}},
      {"L_ALL", 32, {L_DEBUG, L_ALL}, {}},
      {"verbose", 32, {L_DEBUG}, {}},
      {"l_warn", 32, {L_DEBUG}, {}},
  };
  for (const Case& c : cases) {
    // A fresh log per case, so one case's level cannot carry into the next.
    MemoryLog log;
    EXPECT_EQ(1, log.setLogLevel_Ex(c.name));
    EXPECT_EQ(log.level(), c.level) << c.name;
    for (uint16_t l : c.enabled) EXPECT_TRUE(log.isEnabledFor(l)) << c.name << " " << l;
    for (uint16_t l : c.disabled) EXPECT_FALSE(log.isEnabledFor(l)) << c.name << " " << l;
  }
}

TEST(Log, TagsTimeStampsAndHexDump) {
  MemoryLog log;
  log.warn("w %d", 1);
  log.error("e");
  log.trace("t");
  log.info("i");
  log.debug("d %s", "x");
  // Levels 3 and 64 match no named level, yet both are written at the default level with the
  // UNKNOWN tag.
  log.log(3, "odd");
  log.log(64, "high");
  // The prefix is followed by each byte as two upper-case hex digits: 0A and FF become "x 0AFF".
  log.hexdump("x ", "\x0A\xFF", 2, L_DEBUG);
  log.setLogLevel_Ex("L_WARN");
  // At L_WARN the debug dump is dropped, which is why eight lines are expected and not nine.
  log.hexdump("hidden ", "\x01", 1, L_DEBUG);
  ASSERT_EQ(log.lines.size(), 8u);
  const char* expected[] = {"[WARN ]w 1", "[ERROR]e", "[TRACE]t", "[INFO ]i", "[DEBUG]d x",
                            "[UNKNOWN]odd", "[UNKNOWN]high", "[DEBUG]x 0AFF"};
  // The stamp "[YYYY-MM-DD HH:MM:SS]" is 21 characters long, so substr(21) leaves the tag and the
  // message.
  std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\])");
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(std::regex_search(log.lines[i], stamp)) << log.lines[i];
    EXPECT_EQ(log.lines[i].substr(21), expected[i]);
  }
}

TEST(Log, LongMessagesAreCut) {
  MemoryLog log;
  std::string big(20000, 'q');
  log.info("%s", big.c_str());
  ASSERT_EQ(log.lines.size(), 1u);
  // Offset 28 is the 21 stamp characters plus 7 for a tag such as "[INFO ]".
  std::string message = log.lines[0].substr(21 + 7);
  // A 20000-byte message keeps only its first 15358 characters, and a newline is appended, so
  // 15359 characters follow the tag.
  EXPECT_EQ(message.size(), 15358u + 1);
  EXPECT_EQ(message.back(), '\n');
  EXPECT_EQ(message.substr(0, 15358), std::string(15358, 'q'));
  // One that just fits is not touched.
  MemoryLog fits;
  // Exactly 15358 characters pass through unchanged, with no newline added.
  fits.info("%s", std::string(15358, 'r').c_str());
  EXPECT_EQ(fits.lines[0].substr(28), std::string(15358, 'r'));
}

TEST(Log, FileLogWritesOnlyWhenOpenAndRotatesAt30MiB) {
  LogDir d;
  std::string path = d.file("CardReader.log");
  // Built with a level only, this log has no file, so the first line is dropped and nothing is
  // created.
  CFileLog log(L_ALL);
  log.info("before open");  // goes nowhere
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(log.open(path.c_str(), ""));
  log.info("first");
  ASSERT_EQ(linesOf(path).size(), 1u);
  EXPECT_NE(linesOf(path)[0].find("[INFO ]first"), std::string::npos);

  // Grow the file to the limit: the next line still goes to it (the
  // position is checked before writing), the one after opens a new file.
  ASSERT_EQ(0, truncate(path.c_str(), 31457280));
  // Append mode puts the write position at 31457280 bytes (30 * 1024 * 1024), exactly the limit.
  ASSERT_TRUE(log.open(path.c_str(), "a+"));
  log.info("at the limit");
  // This line finds the position past the limit, so it opens a new file whose name has eight
  // digits, an underscore and six digits inserted before ".log".
  log.info("rotated");
  std::string rotated = log.currentFile();
  EXPECT_NE(rotated, path);
  std::regex name(R"(CardReader_\d{8}_\d{6}\.log$)");
  EXPECT_TRUE(std::regex_search(rotated, name)) << rotated;
  auto newLines = linesOf(rotated);
  ASSERT_EQ(newLines.size(), 1u);
  EXPECT_NE(newLines[0].find("rotated"), std::string::npos);
  // The line at the limit went to the old file, right after its 30 MiB.
  std::ifstream old(path, std::ios::binary);
  // Only the "at the limit" line may follow the first 30 MiB of the old file.
  old.seekg(31457280);
  std::string tail((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  EXPECT_EQ(tail.substr(21), "[INFO ]at the limit\n");

  // A path without an extension gets the stamp appended.
  std::string bare = d.file("noext");
  { std::ofstream create(bare); }
  // The file starts one byte past the limit. After two lines, the current name must be the bare
  // path plus the stamp, because there is no extension to put it in front of.
  ASSERT_EQ(0, truncate(bare.c_str(), 31457281));
  CFileLog plain(bare.c_str(), "a+", L_ALL);
  plain.warn("one");
  plain.warn("two");
  EXPECT_TRUE(std::regex_search(plain.currentFile(), std::regex(R"(/noext_\d{8}_\d{6}$)"))) << plain.currentFile();
}

TEST(Log, ServerFansOutInOrderAndOwnsItsServices) {
  // Static, so the local class's destructor can count without capturing anything.
  static int destroyed = 0;
  class Counting : public MemoryLog {
   public:
    std::vector<std::string>* sink;
    explicit Counting(std::vector<std::string>* s) : sink(s) {}
    ~Counting() override { ++destroyed; }
    void WriteMsgToDevice(const char* line) override { sink->push_back(line); }
  };
  std::vector<std::string> a, b;
  {
    // The server is scoped so that its destruction at the closing brace must delete both services
    // passed in by raw new; destroyed == 2 checks that.
    CLogServer server;
    server.addService(new Counting(&a));
    server.addService(new Counting(&b));
    server.error("fan %d", 2);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // Identical lines, time stamp included, show that every service got the same formatted text.
    EXPECT_EQ(a[0], b[0]);
    EXPECT_NE(a[0].find("[ERROR]fan 2"), std::string::npos);
  }
  EXPECT_EQ(destroyed, 2);
}

// Four threads each log 200 lines of 300 copies of their own letter through one file log.
TEST(Log, LinesFromThreadsNeverInterleave) {
  LogDir d;
  std::string path = d.file("threads.log");
  {
    CFileLog log(path.c_str(), "a+", L_ALL);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.info("%d:%s", t, std::string(300, char('a' + t)).c_str());
      });
    for (auto& th : threads) th.join();
  }
  auto lines = linesOf(path);
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    // The search starts past the stamp and tag, so it finds the colon after the thread number. The
    // rest must be one repeated letter, and bytes from another thread would break that.
    size_t colon = l.find(':', 28);
    ASSERT_NE(colon, std::string::npos);
    char c = l[colon + 1];
    EXPECT_EQ(l.substr(colon + 1), std::string(300, c));
  }
}
