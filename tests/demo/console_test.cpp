// The console as a person uses it: typed lines on a terminal, the printed
// lines read back, against a real platform on the console's default port.
// Each test runs in its own network namespace so port 18000 is its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform_fixture.h"

namespace fs = std::filesystem;
using namespace zeltest;

namespace {

// A process of its own network namespace with the loopback up.
bool private_loopback() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

class Console {
 public:
  explicit Console(const std::string& cwd) {
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      struct termios t;
      tcgetattr(0, &t);
      t.c_lflag &= ~(ECHO | ECHONL);
      tcsetattr(0, TCSANOW, &t);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execl(KORU_BIN, KORU_BIN, (char*)nullptr);
      _exit(127);
    }
    if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Console() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  void type(const std::string& line) { type_raw(line + "\n"); }
  // Writes without blocking, reading the console's output meanwhile so that
  // neither side waits for the other.
  void type_raw(const std::string& s) {
    std::size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (done < s.size()) {
      ssize_t n = write(fd_, s.data() + done, s.size() - done);
      if (n > 0) {
        done += (std::size_t)n;
        continue;
      }
      if (n < 0 && errno != EAGAIN) break;
      if (std::chrono::steady_clock::now() > deadline || !fill()) break;
    }
    EXPECT_EQ(done, s.size()) << "the console stopped reading";
  }
  // Reads until `text` has been printed since the last match; returns what
  // was read up to and including it (empty when it never came).
  std::string expect(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto at = buf_.find(text);
      if (at != std::string::npos) {
        std::string got = buf_.substr(0, at + text.size());
        buf_.erase(0, at + text.size());
        return got;
      }
      if (std::chrono::steady_clock::now() > deadline || !fill()) {
        ADD_FAILURE() << "never printed: " << text << "\n--- output so far:\n" << buf_;
        return {};
      }
    }
  }
  // Everything up to the end of the line that holds `text`.
  std::string line_with(const std::string& text) {
    std::string got = expect(text);
    auto d = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (buf_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < d && fill()) {
    }
    auto nl = buf_.find('\n');
    std::string rest = buf_.substr(0, nl);
    buf_.erase(0, nl == std::string::npos ? buf_.size() : nl + 1);
    auto start = got.rfind('\n');
    return (start == std::string::npos ? got : got.substr(start + 1)) + rest;
  }
  int wait_exit() {
    while (fill()) {
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  const std::string& pending() const { return buf_; }

 private:
  bool fill() {
    struct pollfd p {fd_, POLLIN, 0};
    if (poll(&p, 1, 200) < 0) return false;
    if (!(p.revents & (POLLIN | POLLHUP))) return true;
    char b[4096];
    ssize_t n = read(fd_, b, sizeof b);
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;  // EIO once the console has gone
    for (ssize_t i = 0; i < n; i++)
      if (b[i] != '\r') buf_ += b[i];  // the terminal turns "\n" into "\r\n"
    return true;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

const std::string kMenuPrompt = "请选择您需要的功能：";

std::string hex_after(const std::string& line, const std::string& marker) {
  auto at = line.find(marker);
  if (at == std::string::npos) return {};
  std::string s = line.substr(at + marker.size());
  std::size_t n = 0;
  while (n < s.size() && std::isxdigit((unsigned char)s[n])) n++;
  return s.substr(0, n);
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(private_loopback()) << "needs root for a private network namespace";
    dir_ = fs::path(temp_dir()).parent_path();
    fs::create_directories(dir_ / "cwd");
    platform_ = std::make_unique<PlatformProcess>((dir_ / "state").string(), std::vector<std::string>{});
  }
  void TearDown() override {
    platform_.reset();
    fs::remove_all(dir_);
  }
  // Starts the console with medium 6 and the default key directory.
  std::unique_ptr<Console> start() {
    auto c = std::make_unique<Console>((dir_ / "cwd").string());
    c->expect("您的选择是（请输入对应的编号）：");
    c->type("6");
    c->expect("请输入软key路径，直接回车默认为[");
    c->type("");
    c->expect(kMenuPrompt);
    return c;
  }
  void init(Console& c) {
    c.type("1");
    for (int i = 0; i < 6; i++) {
      c.expect("直接回车默认为[");
      c.type("");
    }
    std::string l = c.line_with("【初始化测试】 初始化测试成功，获得安全介质唯一标识：");
    EXPECT_FALSE(l.empty());
    c.expect(kMenuPrompt);
  }
  // No file the console wrote under its directory holds `secret`.
  void expect_in_no_file(const std::string& secret) {
    for (auto& f : fs::recursive_directory_iterator(dir_ / "cwd")) {
      if (!f.is_regular_file()) continue;
      std::ifstream in(f.path(), std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(all.find(secret), std::string::npos) << f.path();
    }
  }
  fs::path dir_;
  std::unique_ptr<PlatformProcess> platform_;
};

// Overriding the port of the fixture's server is not possible, so the test
// brings its own on the console's default port.
class DefaultPortPlatform {
 public:
  explicit DefaultPortPlatform(const std::string& state) {
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(ZEL_PLATFORM_BIN, ZEL_PLATFORM_BIN, "--state", state.c_str(), "--pbkdf2-iterations", "1000", (char*)nullptr);
      _exit(127);
    }
    // Ready when it answers.
    for (int i = 0; i < 100; i++) {
      httplib::Client c("127.0.0.1", 18000);
      if (auto r = c.Get("/v1/platform/pubkey"); r && r->status == 200) return;
      usleep(50000);
    }
  }
  ~DefaultPortPlatform() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

TEST_F(ConsoleTest, APersonWalksThroughTheMainItems) {
  platform_.reset();  // this test uses the default port instead
  DefaultPortPlatform platform((dir_ / "state").string());
  auto c = start();

  // Network authentication before initialisation changes nothing.
  c->type("2");
  c->expect("【入网测试】 尚未初始化，请先初始化再执行入网测试");
  c->expect(kMenuPrompt);
  EXPECT_FALSE(fs::exists(dir_ / "cwd" / "auth.token"));

  init(*c);

  c->type("2");
  std::string tokline = c->line_with("【入网测试】 入网测试成功，获得token=");
  std::regex tokre("token=([0-9A-F]{64})，有效期=([0-9]+)秒");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(tokline, m, tokre)) << tokline;
  std::string token = m[1];
  EXPECT_GT(std::stoi(m[2]), 0);
  c->expect(kMenuPrompt);

  // Item 3 as caller and again as callee of one session id; item 27
  // exports each key, and they are the same.
  std::string keys[2];
  for (int role = 0; role < 2; role++) {
    c->type("3");
    c->expect("还是被叫端（1）：");
    c->type(std::to_string(role));
    for (int i = 0; i < 4; i++) {
      c->expect("直接回车默认为[");
      c->type("");
    }
    c->expect("请输入测试次数，直接回车默认为[1]：");
    c->type("");
    c->expect("请输入app_session_id，直接回车自动生成：");
    c->type("call-0042");
    std::string echo = c->line_with("【获取会话密钥测试】测试次数：");
    EXPECT_NE(echo.find("角色=" + std::to_string(role) + "，业务类型=1，申请密钥长度=16，对端appType=60，对端app_account=koru_demo，本次app_session_id=call-0042"),
              std::string::npos)
        << echo;
    c->expect("【获取会话密钥测试】共测试1次，成功1次，失败0次，成功率100%");
    c->expect(kMenuPrompt);
    c->type("27");
    std::string l = c->line_with("【导出密钥】 导出成功，密钥长度：16，内容为：");
    keys[role] = hex_after(l, "内容为：");
    c->expect(kMenuPrompt);
  }
  ASSERT_EQ(keys[0].size(), 32u);
  EXPECT_EQ(keys[0], keys[1]);

  // Several rounds with sequential ids.
  c->type("3");
  c->expect("还是被叫端（1）：");
  c->type("0");
  for (int i = 0; i < 4; i++) {
    c->expect("直接回车默认为[");
    c->type("");
  }
  c->expect("请输入测试次数");
  c->type("3");
  c->expect("顺序编号：");
  c->type("2");
  c->expect("请输入起始编号：");
  c->type("100");
  for (const char* id : {"app_session_id=100，", "app_session_id=101，", "app_session_id=102，"})
    EXPECT_NE(c->line_with(id).find("keyHandle="), std::string::npos) << id;
  c->expect("【获取会话密钥测试】共测试3次，成功3次，失败0次，成功率100%");
  c->expect(kMenuPrompt);
  c->type("27");
  std::string key102 = hex_after(c->line_with("【导出密钥】 导出成功"), "内容为：");
  c->expect(kMenuPrompt);

  // Item 4 with the session key on the medium, then with the exported key
  // typed in: one plaintext gives the same ciphertext both ways, in ECB and
  // CBC with PKCS7.
  const std::string plain = "00112233445566778899AABBCCDDEEFF0123";
  for (int chaining = 0; chaining < 2; chaining++) {
    std::string cipher[2];
    for (int typed = 0; typed < 2; typed++) {
      c->type("4");
      c->expect("请输入测试包数");
      c->type("3");
      c->expect("请选择明文来源");
      c->type("1");
      c->expect("请选择明文格式");
      c->type("0");
      c->expect("请输入明文");
      c->type(plain);
      c->expect("c 自定义密钥：");
      if (typed) {
        c->type("c");
        c->expect("请输入32个十六进制字符的密钥：");
        c->type(key102.substr(0, 31));  // one short: refused and asked again
        c->expect("【加解密测试】密钥必须是16字节（32个字符），你输入的是31个字符！");
        c->expect("请输入32个十六进制字符的密钥：");
        c->type(key102);
      } else {
        c->type("y");
      }
      c->expect("[0] ECB，1 CBC：");
      c->type(std::to_string(chaining));
      c->expect("1 PKCS7：");
      c->type("1");
      c->expect(chaining ? "【加解密测试】您设置的mode = 0X11" : "【加解密测试】您设置的mode = 0X1");
      for (int p = 1; p <= 3; p++) {
        std::string l = c->line_with("第" + std::to_string(p) + "包 密文长度32字节");
        std::string h = hex_after(l, "内容：");
        if (p == 1) cipher[typed] = h;
        EXPECT_EQ(h, cipher[typed]);
        c->expect("第" + std::to_string(p) + "包 解密结果与明文一致");
      }
      c->expect("3次加解密测试结束（单包数据长度18字节）");
      EXPECT_NE(c->line_with("加密总耗时").find("平均每次加密耗时"), std::string::npos);
      EXPECT_NE(c->line_with("解密总耗时").find("平均每次解密耗时"), std::string::npos);
      c->expect(kMenuPrompt);
    }
    EXPECT_EQ(cipher[0].size(), 64u);
    EXPECT_EQ(cipher[0], cipher[1]) << "the medium and the exported key disagree";
  }

  // Groups: create with the default members, apply by the stored id, add
  // and remove members.
  c->type("7");
  c->expect("[1] 使用默认测试数据：");
  c->type("");
  std::string gl = c->line_with("【创建组并获取组密钥】 成功，组ID=");
  std::string gid = hex_after(gl, "组ID=");
  ASSERT_EQ(gid.size(), 32u) << gl;
  c->expect(kMenuPrompt);
  c->type("27");
  std::string groupKey = hex_after(c->line_with("【导出密钥】 导出成功"), "内容为：");
  c->expect(kMenuPrompt);
  c->type("8");
  c->expect("（y 输入，n 使用之前获得的组ID）：");
  c->type("n");
  EXPECT_NE(c->line_with("【根据组ID获取组密钥】 成功").find(gid), std::string::npos);
  c->expect(kMenuPrompt);
  c->type("27");
  EXPECT_EQ(hex_after(c->line_with("【导出密钥】 导出成功"), "内容为："), groupKey);
  c->expect(kMenuPrompt);
  for (const char* item : {"9", "10"}) {
    c->type(item);
    c->expect("请选择组成员输入方式");
    c->type("0");
    c->expect("请输入组成员数量：");
    c->type("1");
    c->expect("（格式：app_type,app_account）：");
    c->type("61,member-x");
    c->expect("【更改组成员】 更改组成员成功！");
    c->expect(kMenuPrompt);
  }

  // Wrapped encryption to this medium and back.
  c->type("11");
  c->expect("（serverID），直接回车默认为[");
  c->type("");
  c->expect("请输入明文（最多1024个字符）：");
  c->type("hello iot");
  c->expect("【物联网场境加密】 加密成功");
  c->expect(kMenuPrompt);
  c->type("12");
  c->expect("【物联网场境解密】 解密成功，明文长度9字节，内容为：hello iot");
  c->expect(kMenuPrompt);

  // Random bytes: 65 is refused, 16 come as 32 hex digits.
  c->type("49");
  c->expect("（1-64）：");
  c->type("65");
  c->expect("您输入的随机数长度错误：65");
  c->expect(kMenuPrompt);
  c->type("49");
  c->expect("（1-64）：");
  c->type("16");
  c->expect("[y/n]：");
  c->type("n");
  std::string rl = c->line_with("生成16字节随机数成功：");
  EXPECT_EQ(hex_after(rl, "成功：").size(), 32u) << rl;
  c->expect(kMenuPrompt);

  // The digest of "abc" without a key is the published SM3 value; an
  // overlong input is cut at 2048 characters rather than overflowing.
  c->type("50");
  c->expect("1 十六进制：");
  c->type("0");
  c->expect("请输入数据");
  c->type("abc");
  c->expect("3 不使用密钥：");
  c->type("7");
  c->expect("不支持的选项（7），请重新输入");
  c->type("3");
  EXPECT_EQ(hex_after(c->line_with("【计算摘要】计算摘要成功"), "内容为："),
            "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
  c->expect(kMenuPrompt);
  c->type("50");
  c->expect("1 十六进制：");
  c->type("0");
  c->expect("请输入数据");
  c->type(std::string(4000, 'a'));
  c->expect("3 不使用密钥：");
  c->type("3");
  EXPECT_EQ(hex_after(c->line_with("【计算摘要】计算摘要成功"), "内容为："), zelp::hex(zelp::sm3(std::string(2048, 'a'))));
  c->expect(kMenuPrompt);

  // Settings: one set by item 97 reads back through item 98.
  c->type("97");
  c->expect("请输入参数名称：");
  c->type("curlTimeout");
  c->expect("请输入参数值：");
  c->type("7");
  c->expect("【自定义参数设置】 参数curlTimeout设置成功");
  c->expect(kMenuPrompt);
  c->type("98");
  EXPECT_EQ(c->line_with("delUsedKek = "), "delUsedKek = false");
  EXPECT_EQ(c->line_with("logDir = "), "logDir = 使用默认路径");
  EXPECT_EQ(c->line_with("curlConnectTimeout = "), "curlConnectTimeout = 10");
  EXPECT_EQ(c->line_with("curlTimeout = "), "curlTimeout = 7");
  EXPECT_EQ(c->line_with("UkeyType = "), "UkeyType = 6");
  EXPECT_EQ(c->line_with("curlTryConnectPeriod = "), "curlTryConnectPeriod = 30");
  c->expect(kMenuPrompt);

  c->type("999");
  EXPECT_EQ(c->wait_exit(), 0);

  // The next start reads the network token back from "auth.token".
  std::ifstream in(dir_ / "cwd" / "auth.token");
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(saved, token);
  EXPECT_EQ(fs::status(dir_ / "cwd" / "auth.token").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  auto again = std::make_unique<Console>((dir_ / "cwd").string());
  again->expect("您的选择是（请输入对应的编号）：");
  again->type("6");
  std::string l = again->line_with("成功在入网token存储文件auth.token中读取到入网token");
  EXPECT_NE(l.find("长度为：64，内容为：" + token), std::string::npos) << l;
}

TEST_F(ConsoleTest, UserTokenAndPlatformKeyFilesCarryOverToTheNextStart) {
  platform_.reset();
  DefaultPortPlatform platform((dir_ / "state").string());
  auto c = start();
  // Password mode needs the platform's key first.
  c->type("30");
  c->expect("直接回车使用用户名+密码方式：");
  c->type("");
  c->expect("【用户登录】您选择了使用用户名+密码方式，因此必须先获得密服平台的加密公钥!");
  c->expect(kMenuPrompt);
  c->type("37");
  std::string pub = hex_after(c->line_with("【获取密服平台公钥】 成功，内容为："), "内容为：");
  ASSERT_EQ(pub.size(), 128u);
  c->expect(kMenuPrompt);
  c->type("29");
  c->expect("直接回车使用用户名+密码方式：");
  c->type("");
  c->expect("请输入用户名");
  c->type("");
  c->expect("请输入密码：");
  c->type("s3cret-pass");
  std::string tok = hex_after(c->line_with("【用户注册】成功！获得用户token="), "token=");
  ASSERT_EQ(tok.size(), 64u);
  c->expect(kMenuPrompt);
  c->type("30");
  c->expect("直接回车使用用户名+密码方式：");
  c->type("");
  c->expect("请输入用户名");
  c->type("");
  c->expect("请输入密码：");
  c->type("wrong-pass");
  for (int i = 0; i < 2; i++) {
    c->expect("直接回车默认为[");
    c->type("");
  }
  c->expect("[y/n]：");
  c->type("");
  EXPECT_NE(c->line_with("【用户登录】 登录失败").find("账户或密码错误"), std::string::npos);
  c->expect(kMenuPrompt);
  // End of input at the menu ends the program cleanly.
  c->type_raw("\x04");
  EXPECT_EQ(c->wait_exit(), 0);

  auto again = std::make_unique<Console>((dir_ / "cwd").string());
  again->expect("您的选择是（请输入对应的编号）：");
  again->type("6");
  std::string l1 = again->line_with("成功在密服平台公钥存储文件csp.pubkey中读取到密服平台公钥");
  EXPECT_NE(l1.find("长度为：64，内容为：" + pub), std::string::npos) << l1;
  std::string l2 = again->line_with("成功在用户token存储文件user.token中读取到用户token");
  EXPECT_NE(l2.find("内容为：" + tok), std::string::npos) << l2;
  // The password is in no file the console wrote.
  expect_in_no_file("s3cret-pass");
}

TEST_F(ConsoleTest, EndOfInputAtAnyPromptEndsCleanly) {
  // Item 1 with the platform on another port: initialisation fails and the
  // console carries on; then input ends in the middle of item 3's prompts.
  auto c = start();
  c->type("3");
  c->expect("【获取会话密钥测试】 token不能为空");
  c->expect(kMenuPrompt);
  c->type("0");
  for (int i = 0; i < 6; i++) {
    c->expect("直接回车默认为[");
    c->type(i == 5 ? "1" : "");  // port 1: nothing listens there
  }
  c->expect("【初始化测试】 初始化失败，错误码：");
  c->expect(">>> 各功能顺序执行测试结束，有失败项目 <<<");
  c->expect(kMenuPrompt);
  c->type("4");
  c->expect("请输入测试包数");
  c->type("1");
  c->expect("请选择明文来源");
  c->type_raw("\x04");
  EXPECT_EQ(c->wait_exit(), 0);
}

// One exchange with the console: wait for `prompt`, then type `answer`.
struct Exchange {
  std::string prompt, answer;
};
// An item as a person runs it: its number, the answers to its prompts, and
// the lines it must print (each after the one before).
struct ItemRun {
  std::string item;
  std::vector<Exchange> answers;
  std::vector<std::string> prints;
};

// Runs the item and returns the last printed line that was asked for.
std::string run(Console& c, const ItemRun& r) {
  c.type(r.item);
  for (auto& e : r.answers) {
    c.expect(e.prompt);
    c.type(e.answer);
  }
  std::string last;
  for (auto& p : r.prints) last = c.line_with(p);
  c.expect(kMenuPrompt);
  return last;
}

std::string last_code(const fs::path& outbox, const std::string& to) {
  std::ifstream in(outbox);
  std::string line, code;
  while (std::getline(in, line)) {
    auto at = line.find(" " + to + " ");
    if (at != std::string::npos) code = line.substr(at + to.size() + 2);
  }
  return code;
}

const std::vector<Exchange> kInitDefaults(6, Exchange{"直接回车默认为[", ""});

TEST_F(ConsoleTest, FillingUsersOrganisationsAndBindingAsAPersonUsesThem) {
  platform_.reset();
  DefaultPortPlatform platform((dir_ / "state").string());
  auto c = start();
  init(*c);
  c->type("2");
  c->line_with("【入网测试】 入网测试成功");
  c->expect(kMenuPrompt);

  const std::vector<Exchange> fill = {
      {"3 已充注时失败：", ""}, {"默认为[HalcyonApp]：", ""}, {"默认为[softkey]：", ""}, {"2 充注程序：", ""},
      {"充注服务器地址", ""}, {"充注服务器端口", ""}, {"直接回车由服务器决定：", "1"}, {"管理员PIN，", ""},
      {"管理员PIN最大重试次数", ""}, {"用户PIN，", ""}, {"用户PIN最大重试次数", ""}};
  std::vector<Exchange> detect = {{"3 已充注时失败：", "1"}, {"默认为[HalcyonApp]：", ""}, {"默认为[softkey]：", ""},
                                  {"2 充注程序：", ""}, {"充注服务器地址", ""}, {"充注服务器端口", ""},
                                  {"直接回车由服务器决定：", ""}};
  std::vector<Exchange> detect_other = detect;
  detect_other[5].answer = "18001";  // the same host, another port: another platform address
  std::vector<Exchange> fill_refuse = fill;
  fill_refuse[0].answer = "3";
  const ItemRun table[] = {
      {"41", {}, {"【查询业务账号绑定状态】 绑定状态：1"}},
      {"14", {}, {"【公钥上报】签名公钥上报成功！"}},
      // Filling needs a user token first.
      {"28", {{"3 已充注时失败：", ""}, {"默认为[HalcyonApp]：", ""}, {"默认为[softkey]：", ""}, {"2 充注程序：", ""}},
       {"【密钥充注】向密服平台充注的情况下，用户token不能为空，请先登录或者注册！"}},
      {"5", {}, {"【获取可用充注密钥测试】 获取可用充注密钥失败，错误码：0XE00000D"}},
      {"37", {}, {"【获取密服平台公钥】 成功"}},
      {"29", {{"直接回车使用用户名+密码方式：", ""}, {"请输入用户名", "filler"}, {"请输入密码：", "fill-pass"}}, {"【用户注册】成功！获得用户token="}},
      {"28", detect, {"【密钥充注】检测结果：-1"}},
      {"28", fill, {"【密钥充注】执行成功，实际充注密钥长度：1024字节"}},
      {"28", detect, {"【密钥充注】检测结果：0"}},
      {"28", detect_other, {"【密钥充注】检测结果：-2"}},
      {"28", fill_refuse, {"【密钥充注】 执行失败，错误码：0XE001005"}},
      {"17", {}, {"总量1024字节，已使用0字节"}},
  };
  for (auto& r : table) EXPECT_FALSE(run(*c, r).empty()) << "item " << r.item;

  // Filled keys come out one after another and export as they went in.
  std::string keys[2];
  for (int i = 0; i < 2; i++) {
    std::string l = run(*c, {"5", {}, {"【获取可用充注密钥测试】 成功"}});
    EXPECT_NE(l.find("keySN=" + std::to_string(i) + "，keyLen=16"), std::string::npos) << l;
    keys[i] = hex_after(run(*c, {"27", {}, {"【导出密钥】 导出成功，密钥长度：16"}}), "内容为：");
    EXPECT_EQ(keys[i].size(), 32u);
  }
  EXPECT_NE(keys[0], keys[1]);
  const ItemRun after[] = {
      {"17", {}, {"总量1024字节，已使用32字节"}},
      {"16", {}, {"【充注密钥序号上报】 执行成功"}},
      {"15", {{"起始keySN", "5"}, {"校验长度", ""}}, {"【充注密钥校验】执行成功，新的keySN=5"}},
      {"51", {{"1 覆盖：", ""}, {"续充长度（KB）：", "1"}}, {"续充1024字节密钥成功!"}},
      {"17", {}, {"总量2048字节，已使用32字节"}},
      {"34", {{"请输入昵称：", "Filler"}, {"请输入城市：", "Suzhou"}}, {"【更新用户信息】 执行成功"}},
      {"33", {}, {"昵称=Filler，生日=，城市=Suzhou"}},
      {"38", {{"请输入组织编码：", "KORU-REVIEW"}}, {"【加入组织】 执行成功"}},
      {"38", {{"请输入组织编码：", "NO-SUCH"}}, {"【加入组织】 加入失败，错误码：0XE001004"}},
      {"39", {}, {"组织编码=KORU-OPEN，", "组织编码=KORU-REVIEW，组织名称=Koru reviewed demo organisation，组织状态=2"}},
      {"35", {}, {"【获取图片验证码】 图片已保存到文件imgcode.pgm"}},
      {"36", {{"2 手机：", "2"}, {"请输入手机号：", "13900000001"}}, {"【获取验证码】 执行成功"}},
  };
  for (auto& r : after) EXPECT_FALSE(run(*c, r).empty()) << "item " << r.item;
  std::ifstream pgm(dir_ / "cwd" / "imgcode.pgm", std::ios::binary);
  std::string head(2, '\0');
  pgm.read(head.data(), 2);
  EXPECT_EQ(head, "P5");

  // A phone account registered with the code from the outbox; the code
  // works once.
  std::string code = last_code(dir_ / "state" / "outbox", "13900000001");
  ASSERT_EQ(code.size(), 6u);
  std::vector<Exchange> reg = {{"直接回车使用用户名+密码方式：", "1"}, {"2 手机：", "2"}, {"请输入手机号：", "13900000001"},
                               {"请输入收到的验证码：", code}};
  EXPECT_FALSE(run(*c, {"29", reg, {"【用户注册】成功！获得用户token="}}).empty());
  EXPECT_NE(run(*c, {"29", reg, {"【用户注册】 注册失败"}}).find("0XE001009"), std::string::npos);

  const ItemRun last[] = {
      {"32", {}, {"【用户token校验】 用户token有效"}},
      {"31", {}, {"【用户注销】 执行成功"}},
      {"32", {}, {"【用户token校验】 用户token无效"}},
      {"13", {}, {"【用户账户解绑】 执行成功"}},
      {"41", {}, {"【查询业务账号绑定状态】 token不能为空"}},
  };
  for (auto& r : last) EXPECT_FALSE(run(*c, r).empty()) << "item " << r.item;
  c->type("999");
  EXPECT_EQ(c->wait_exit(), 0);
  // The fill lives in the soft key's files, not in the clear on disk.
  expect_in_no_file("fill-pass");
}

TEST_F(ConsoleTest, ASessionKeyBlockCarriedFromOnePlatformToTheOther) {
  platform_.reset();
  DefaultPortPlatform a((dir_ / "state").string());
  PlatformProcess b((dir_ / "state-b").string(), {"--csp-id", "900000002"});
  Client ca(18000), cb(b.port());
  {
    std::ofstream pa(dir_ / "state" / "peers"), pb(dir_ / "state-b" / "peers");
    pa << "900000002 " << cb.get("/v1/platform/pubkey").body["pubkey"].get<std::string>() << "\n";
    pb << "900000001 " << ca.get("/v1/platform/pubkey").body["pubkey"].get<std::string>() << "\n";
  }
  auto c = start();
  init(*c);
  c->type("2");
  c->line_with("【入网测试】 入网测试成功");
  c->expect(kMenuPrompt);
  std::vector<Exchange> caller = {{"还是被叫端（1）：", "0"}, {"对端app_type", ""}, {"对端app_account", "bob"},
                                  {"对端cspID", "900000002"}, {"app_session_id", "xp-7"}};
  std::string bl = run(*c, {"43", caller, {"【跨平台申请会话密钥】 密钥块 cspID=900000002，长度="}});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(bl, m, std::regex("长度=([0-9]+)字节，内容为：([0-9A-F]+)"))) << bl;
  std::string len = m[1], block = m[2];
  std::string key = hex_after(run(*c, {"27", {}, {"【导出密钥】 导出成功"}}), "内容为：");
  ASSERT_EQ(key.size(), 32u);

  // The same console as Bob on platform B.
  std::vector<Exchange> initB = kInitDefaults;
  initB[1].answer = "bob";
  initB[5].answer = std::to_string(b.port());
  EXPECT_FALSE(run(*c, {"1", initB, {"【初始化测试】 初始化测试成功"}}).empty());
  EXPECT_FALSE(run(*c, {"2", {}, {"【入网测试】 入网测试成功"}}).empty());
  std::vector<Exchange> callee = {{"还是被叫端（1）：", "1"}, {"对端app_type", ""}, {"对端app_account", "koru_demo"},
                                  {"对端cspID", "900000001"}, {"app_session_id", "xp-7"}, {"请输入对端cspID：", "900000001"},
                                  {"请输入密钥块长度", len}, {"请输入密钥块内容（十六进制）：", block}};
  // A block with one byte changed is refused.
  std::vector<Exchange> forged = callee;
  forged.back().answer[400] = forged.back().answer[400] == '0' ? '1' : '0';
  EXPECT_NE(run(*c, {"43", forged, {"【跨平台申请会话密钥】 执行失败"}}).find("0XE00100A"), std::string::npos);
  EXPECT_FALSE(run(*c, {"43", callee, {"【跨平台申请会话密钥】 成功，keyHandle="}}).empty());
  EXPECT_EQ(hex_after(run(*c, {"27", {}, {"【导出密钥】 导出成功"}}), "内容为："), key);
  // Without a block the call is the ordinary one: a fresh session id gives a key of this platform.
  std::vector<Exchange> plain = {{"还是被叫端（1）：", "0"}, {"对端app_type", ""}, {"对端app_account", ""},
                                 {"对端cspID", ""}, {"app_session_id", "local-1"}};
  EXPECT_FALSE(run(*c, {"44", plain, {"【不跨平台调用跨平台申请会话密钥】 成功"}}).empty());
  c->type("999");
  EXPECT_EQ(c->wait_exit(), 0);
}

}  // namespace
