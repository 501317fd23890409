// koruTest: the console that runs the platform SDK's calls one by one. Built
// as the Linux program koruTest_linux and as the Windows library koruTest.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#ifndef F_OK
#define F_OK 0
#endif
#define KORU_EXPORT extern "C" __declspec(dllexport)
#else
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#define KORU_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#include "console_io.h"
#include "zel.h"

using koru::readLine;
using koru::readNumber;
using koru::readYesNo;

#ifndef KORU_DEFAULT_KEY_DIR
#define KORU_DEFAULT_KEY_DIR "./halcyon_key"
#endif

KORU_EXPORT int test_Auth();

namespace {

// ---- process state ----------------------------------------------------------
CSPS_INFO cspsInfo;
APP_INFO appInfo;
AUTH_INFO authInfo;
char tokenHandle[1024];
unsigned int tokenValidSeconds = 0;
char userTokenHandle[1024];
ZEL_KEY_HANDLE keyHandle = nullptr;
KEY_ID keyID;
char cardID[64];
char groupID[64];
unsigned char iotCipher[1024 + 256 + 64];
unsigned int iotCipherLen = 0;
unsigned char cspPubkey[1024];
int cspPubkeyLen = 0;
int hasCspPubkey = 0;
char userToken[1024];
char authToken[1024];
int inited = 0;
char userAccount[64];

const char* kCspPubkeyFile = "csp.pubkey";
const char* kUserTokenFile = "user.token";
const char* kAuthTokenFile = "auth.token";
const char* kDefaultAccount = "koru_demo";
const char* kDefaultPhone = "13800000000";
const char* kDefaultHost = "127.0.0.1";
const char* kDefaultPin = "27049153";
const char* kDefaultUser = "koru_user";
const char* kDefaultClientName = "koruTest";
const int kDefaultAppType = 60;
const int kDefaultPort = 18000;
const int kMaxPrint = 4096;
// The demo key of the encryption test; a session or group key or a typed
// key replaces it.
const unsigned char kDemoKey[16] = {0x6B, 0x6F, 0x72, 0x75, 0x2D, 0x64, 0x65, 0x6D,
                                    0x6F, 0x2D, 0x6B, 0x65, 0x79, 0x2D, 0x30, 0x31};

void copyText(char* dst, std::size_t n, const std::string& s) {
  std::size_t k = s.size() < n - 1 ? s.size() : n - 1;
  std::memcpy(dst, s.data(), k);
  dst[k] = '\0';
}

void defaultPlatformAddress() {
  if (!cspsInfo.IP[0]) copyText(cspsInfo.IP, sizeof cspsInfo.IP, kDefaultHost);
  if (!cspsInfo.Port) cspsInfo.Port = kDefaultPort;
}

// ---- time ---------------------------------------------------------------------
long long nowMs() {
#ifdef _WIN32
  SYSTEMTIME t;
  GetLocalTime(&t);
  return ((((long long)t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds) +
         (long long)time(nullptr) / 86400 * 86400000LL;
#else
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
#endif
}

unsigned long long nowUs() {
#ifdef _WIN32
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return (unsigned long long)(c.QuadPart / f.QuadPart * 1000000ULL + c.QuadPart % f.QuadPart * 1000000ULL / f.QuadPart);
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (unsigned long long)ts.tv_sec * 1000000ULL + ts.tv_nsec / 1000;
#endif
}

void sleepSeconds(int s) {
#ifdef _WIN32
  Sleep(s * 1000);
#else
  sleep(s);
#endif
}

std::string timeText() {
  time_t t = time(nullptr);
  struct tm tm;
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char b[64];
  snprintf(b, sizeof b, "%d-%02d-%02d-%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return b;
}

// ---- hex ----------------------------------------------------------------------
int hexString2Bin(const std::string& in, unsigned char* out, int max) {
  std::string s = in.size() % 2 ? "0" + in : in;
  int n = 0;
  for (std::size_t i = 0; i + 1 < s.size() + 1 && i < s.size(); i += 2) {
    auto v = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    int h = v(s[i]), l = v(s[i + 1]);
    if (h < 0 || l < 0 || n >= max) return -1;
    out[n++] = (unsigned char)(h << 4 | l);
  }
  return n;
}

std::string bin2HexString(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

void printData(const unsigned char* p, int n) {
  if (n > kMaxPrint) {
    printf("打印内容最长为%d字节，您输入的%d字节已经超长，无法打印.\n", kMaxPrint, n);
    return;
  }
  printf("%s\n", bin2HexString(p, n < 0 ? 0 : n).c_str());
}

void printFailure(const char* label, const char* what, unsigned rv) {
  printf("%s %s，错误码：%#X（%s）\n", label, what, rv, ZEL_ErrMessage(rv));
}

// ---- persisted files ----------------------------------------------------------
int loadFile(const char* name, unsigned char* buf, long max, long* got) {
  FILE* f = fopen(name, "rb+");
  if (!f) {
    printf("未能打开文件%s\n", name);
    return -1;
  }
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  long want = size < max ? size : max;
  long n = want > 0 ? (long)fread(buf, 1, (size_t)want, f) : 0;
  fclose(f);
  if (size < 0 || n != size) {
    printf("数据文件%s实际有%ld字节，读取到%ld字节\n", name, size, n);
    return -1;
  }
  *got = n;
  return 0;
}

int saveFile(const char* name, const void* data, int len, const char* mode) {
#ifndef _WIN32
  mode_t old = umask(077);  // tokens and keys are for the owner only
#endif
  FILE* f = fopen(name, mode);
#ifndef _WIN32
  umask(old);
#endif
  if (!f) {
    printf("无法打开文件%s\n", name);
    return -1;
  }
  int n = (int)fwrite(data, 1, (size_t)len, f);
  fclose(f);
  if (n != len) {
    printf("应该向数据文件%s中存入%d字节，实际存入%d字节\n", name, len, n);
    return -1;
  }
  return 0;
}

void loadPersisted() {
  long n = 0;
  if (access(kCspPubkeyFile, F_OK) == 0) {
    if (loadFile(kCspPubkeyFile, cspPubkey, sizeof cspPubkey, &n) == 0) {
      cspPubkeyLen = (int)n;
      hasCspPubkey = n == 64;
      printf("成功在密服平台公钥存储文件%s中读取到密服平台公钥，长度为：%ld，内容为：%s\n", kCspPubkeyFile, n,
             bin2HexString(cspPubkey, (std::size_t)n).c_str());
    }
  } else {
    printf("尚未保存密服平台公钥，需要先通过【37】获取密服平台公钥\n");
  }
  if (access(kUserTokenFile, F_OK) == 0) {
    if (loadFile(kUserTokenFile, (unsigned char*)userToken, sizeof userToken - 1, &n) == 0) {
      userToken[n] = '\0';
      copyText(userTokenHandle, sizeof userTokenHandle, userToken);
      printf("成功在用户token存储文件%s中读取到用户token，长度为：%ld，内容为：%s\n", kUserTokenFile, n, userToken);
    }
  } else {
    printf("尚未保存用户token，需要先通过【29】用户注册或【30】用户登录获取\n");
  }
  if (access(kAuthTokenFile, F_OK) == 0) {
    if (loadFile(kAuthTokenFile, (unsigned char*)authToken, sizeof authToken - 1, &n) == 0) {
      authToken[n] = '\0';
      copyText(tokenHandle, sizeof tokenHandle, authToken);
      printf("成功在入网token存储文件%s中读取到入网token，长度为：%ld，内容为：%s\n", kAuthTokenFile, n, authToken);
    }
  } else {
    printf("尚未保存入网token，需要先通过【2】入网测试获取\n");
  }
}

// ---- banner -------------------------------------------------------------------
const char* getProviderName(int code) {
  switch (code) {
    case 1: return "Vellora";
    case 2: return "Brisant";
    case 3: return "Ostrel";
    case 4: return "Calderin";
    case 5: return "SintaraTF卡";
    case 6: return "Orvantis软Key";
    case 7: return "Sintara大容量TF卡";
    case 8: return "Sintara大容量UKey";
    case 9: return "Trevane软key";
    default: return "未定义的厂商代码";
  }
}

void printVersionInfo(const char* title) {
  SDK_INFO info;
  ZEL_GetSDKVersion(&info);
  char inner[128] = "";
  unsigned len = sizeof inner;
  ZEL_GetSDKInnerVersion(inner, &len);
  int provider = -1;
  ZELI_GetSEProvider(&provider);
  printf("################# %s #################\n", title);
  printf("# 密服平台测试程序DEMO %s(版本日期：%s，编译时间：%s %s)\n", "v3.4.4", "2023-09-28", __DATE__, __TIME__);
  printf("# KORU版本号： %d.%d.%d%s\n", info.version.major, info.version.minor, info.version.build, info.version.revision);
  printf("# KORU内部版本号：%s，安全介质代码：%d（%s）\n", inner, provider, getProviderName(provider));
  printf("################# %s #################\n\n", title);
}

// ---- shared inputs --------------------------------------------------------------
bool needToken(const char* label) {
  if (tokenHandle[0] == '\0') {
    printf("%s token不能为空\n", label);
    return false;
  }
  return true;
}

void replaceKey(ZEL_KEY_HANDLE h) {
  if (keyHandle && keyHandle != h) ZEL_DestoryKey(keyHandle);
  keyHandle = h;
  if (ZEL_GetKeyID(h, &keyID) != ZEL_OK) std::memset(&keyID, 0, sizeof keyID);
}

// Members typed in (0) or the default test data (1). False on bad input.
bool inputGroupMembers(std::vector<APP_INFO>& out, bool crossPlatform) {
  printf("请选择组成员输入方式：0 手动输入，[1] 使用默认测试数据：");
  long long how = readNumber(1, -1, 0, 1);
  if (how < 0) {
    printf("输入错误，请重新输入！\n");
    return false;
  }
  out.clear();
  if (how == 1) {
    int n = crossPlatform ? 3 : 2;
    for (int i = 0; i < n; i++) {
      APP_INFO a{};
      a.appType = kDefaultAppType;
      snprintf(a.appAccount, sizeof a.appAccount, "test%02d", crossPlatform ? i + 1 : i);
      if (crossPlatform) snprintf(a.cspID, sizeof a.cspID, "9000000%02d", i + 1);
      out.push_back(a);
    }
    return true;
  }
  printf("请输入组成员数量：");
  long long n = readNumber(-1, -1, 1, 1000);
  if (n < 1) {
    printf("输入错误，请重新输入！\n");
    return false;
  }
  for (long long i = 0; i < n; i++) {
    printf("请输入第%lld个组成员（格式：app_type,app_account）：", i + 1);
    std::string line = readLine(600);
    APP_INFO a{};
    std::size_t comma = line.find(',');
    char* end = nullptr;
    long t = comma == std::string::npos ? -1 : std::strtol(line.substr(0, comma).c_str(), &end, 10);
    std::string acc = comma == std::string::npos ? "" : line.substr(comma + 1);
    if (t < 0 || acc.empty() || acc.size() > 63) {
      printf("输入错误，请重新输入！\n");
      return false;
    }
    a.appType = (uint32_t)t;
    copyText(a.appAccount, sizeof a.appAccount, acc);
    if (crossPlatform) {
      printf("请输入第%lld个组成员的cspID：", i + 1);
      copyText(a.cspID, sizeof a.cspID, readLine(31));
    }
    out.push_back(a);
  }
  return true;
}

void printMembers(const GROUP_MEMBERS* m) {
  if (!m || m->groupMembersCnt <= 0) {
    printf("待打印的组成员列表为空\n");
    return;
  }
  for (int i = 0; i < m->groupMembersCnt; i++)
    printf("第%d个组成员 apptype=%u，account=%s，csp_id=%s\n", i + 1, m->groupMembers[i].appType,
           m->groupMembers[i].appAccount, m->groupMembers[i].cspID);
}

std::string inputGroupId(const char* label) {
  printf("%s 请输入组ID，直接回车默认为[%s]：", label, groupID);
  std::string s = readLine(63);
  return s.empty() ? std::string(groupID) : s;
}

// ---- tests --------------------------------------------------------------------
int test_Init() {
  const char* L = "【初始化测试】";
  printf("请输入app_type，直接回车默认为[%d]：", kDefaultAppType);
  long long t = readNumber(kDefaultAppType, -1, 0, 0xFFFFFFFFLL, 10);
  if (t < 0) {
    printf("输入错误，请重新输入！\n");
    return -1;
  }
  printf("请输入app_account，直接回车默认为[%s]：", kDefaultAccount);
  std::string acc = readLine(512);
  if (acc.empty()) acc = kDefaultAccount;
  printf("请输入安全介质PIN码，直接回车默认为[%s]：", kDefaultPin);
  std::string pin = readLine(16);
  if (pin.empty()) pin = kDefaultPin;
  printf("请输入手机号，直接回车默认为[%s]：", kDefaultPhone);
  std::string phone = readLine(15);
  if (phone.empty()) phone = kDefaultPhone;
  printf("请输入密服平台地址，直接回车默认为[%s]：", kDefaultHost);
  std::string host = readLine(31);
  if (host.empty()) host = kDefaultHost;
  printf("请输入密服平台端口（0表示不使用端口），直接回车默认为[%d]：", kDefaultPort);
  long long port = readNumber(kDefaultPort, -1, 0, 65535, 7);
  if (port < 0) {
    printf("输入错误，请重新输入！\n");
    return -1;
  }
  std::memset(&appInfo, 0, sizeof appInfo);
  appInfo.appType = (uint32_t)t;
  copyText(appInfo.appAccount, sizeof appInfo.appAccount, acc);
  std::memset(&authInfo, 0, sizeof authInfo);
  copyText(authInfo.authData, sizeof authInfo.authData, pin);
  copyText(authInfo.phoneNumber, sizeof authInfo.phoneNumber, phone);
  copyText(cspsInfo.IP, sizeof cspsInfo.IP, host);
  cspsInfo.Port = (uint16_t)port;
  ZEL_Custom("useInputCspInfo", "true");
  unsigned rv = ZEL_Init(&cspsInfo, &appInfo, &authInfo);
  if (rv != ZEL_OK) {
    printFailure(L, "初始化失败", rv);
    return -1;
  }
  SPM_INFO spm;
  rv = ZEL_GetSPMInfo(&spm);
  if (rv != ZEL_OK) {
    printFailure(L, "获取安全介质信息失败", rv);
    return -1;
  }
  copyText(cardID, sizeof cardID, spm.spmID);
  inited = 1;
  printf("【初始化测试】 初始化测试成功，获得安全介质唯一标识：%s\n", cardID);
  return 0;
}

int authCommon(const char* L, bool pubkey) {
  if (!inited) {
    printf("%s 尚未初始化，请先初始化再执行入网测试\n", L);
    return -1;
  }
  char tok[1024];
  unsigned len = sizeof tok, secs = 0;
  unsigned rv = pubkey ? ZELN_Auth_pubkey(tok, &len, &secs) : ZEL_Auth(tok, &len, &secs);
  if (rv != ZEL_OK) {
    printFailure(L, "入网失败", rv);
    return -1;
  }
  copyText(tokenHandle, sizeof tokenHandle, tok);
  copyText(authToken, sizeof authToken, tok);
  tokenValidSeconds = secs;
  printf("%s 入网测试成功，获得token=%s，有效期=%u秒\n", L, tokenHandle, tokenValidSeconds);
  sleepSeconds(2);
  saveFile(kAuthTokenFile, authToken, (int)strlen(authToken), "wt+");
  return 0;
}

int test_Auth_pubkey() { return authCommon("【入网测试（公私钥体系）】", true); }

int sessionKeyCommon(bool pubkey) {
  const char* L = "【获取会话密钥测试】";
  if (!needToken(L)) return -1;
  printf("请输入角色，是主叫端（%d）还是被叫端（%d）：", 0, 1);
  long long role = readNumber(0, -999, -100000, 100000);
  if (role != 0 && role != 1) {
    printf("角色输入错误：%lld\n", role);
    return -1;
  }
  printf("请输入业务类型（1 实时语音，2 非实时消息，3 VPN），直接回车默认为[1]：");
  long long bt = readNumber(1, -999, -100000, 100000);
  if (bt < 1 || bt > 3) {
    printf("不支持的业务类型：%lld\n", bt);
    return -1;
  }
  printf("请输入申请的密钥长度，直接回车默认为[16]字节：");
  long long klen = readNumber(16, -1, 16, 64);
  if (klen < 0) {
    printf("输入错误，请重新输入！\n");
    return -1;
  }
  APP_INFO peer = appInfo;
  printf("请输入对端app_type，直接回车默认为[%u]：", appInfo.appType);
  long long pt = readNumber(appInfo.appType, -1, 0, 0xFFFFFFFFLL, 10);
  if (pt < 0) {
    printf("输入错误，请重新输入！\n");
    return -1;
  }
  peer.appType = (uint32_t)pt;
  printf("请输入对端app_account，直接回车默认为[%s]：", appInfo.appAccount);
  std::string pa = readLine(512);
  if (!pa.empty()) copyText(peer.appAccount, sizeof peer.appAccount, pa);
  printf("请输入测试次数，直接回车默认为[1]：");
  long long rounds = readNumber(1, 1, -2147483647LL, 1000000);
  if (rounds < 1) rounds = 1;
  std::string base;
  bool sequential = false;
  long long seq = 0;
  if (rounds == 1) {
    printf("请输入app_session_id，直接回车自动生成：");
    base = readLine(64);
    if (base.empty()) base = timeText();
  } else {
    printf("请选择会话ID生成方式：[1] 基于时间，2 顺序编号：");
    long long how = readNumber(1, 1, 1, 2);
    if (how == 2) {
      sequential = true;
      printf("请输入起始编号：");
      seq = readNumber(0, 0, -999999999999LL, 999999999999LL);
      base = std::to_string(seq);
    } else {
      base = timeText();
    }
  }
  printf("【获取会话密钥测试】测试次数：%lld，角色=%lld，业务类型=%lld，申请密钥长度=%lld，对端appType=%u，对端app_account=%s，本次app_session_id=%s\n",
         rounds, role, bt, klen, peer.appType, peer.appAccount, base.c_str());
  int ok = 0, bad = 0;
  std::string sid = base;
  for (long long r = 0; r < rounds; r++) {
    ZEL_KEY_HANDLE h = nullptr;
    long long t0 = nowMs();
    unsigned rv = pubkey ? ZELN_ApplyKeyWithSessionID_pubkey(tokenHandle, (int)bt, &peer, sid.c_str(), (int)role,
                                                             (unsigned)klen, &h)
                         : ZEL_ApplyKeyWithSessionID(tokenHandle, (int)bt, &peer, sid.c_str(), (int)role,
                                                     (unsigned)klen, &h);
    long long ms = nowMs() - t0;
    if (rv == ZEL_OK) {
      ok++;
      replaceKey(h);
    } else {
      bad++;
    }
    printf("【获取会话密钥测试】第%lld次 app_session_id=%s，keyHandle=%p，成功%d次，失败%d次，耗时%lld毫秒\n", r + 1,
           sid.c_str(), rv == ZEL_OK ? h : nullptr, ok, bad, ms);
    if (rv != ZEL_OK) {
      printFailure(L, "获取会话密钥失败", rv);
      if (rounds == 1) return -1;
    }
    if (sequential)
      sid = std::to_string(++seq);
    else
      sid = base + "-" + std::to_string(rand());
  }
  printf("==========================================================\n");
  if (bad == 0)
    printf("【获取会话密钥测试】共测试%d次，成功%d次，失败%d次，成功率100%%\n", ok + bad, ok, bad);
  else
    printf("【获取会话密钥测试】共测试%d次，成功%d次，失败%d次，成功率%.2lf%%\n", ok + bad, ok, bad,
           100.0 * ok / (ok + bad));
  return bad == 0 ? 0 : -1;
}

int test_SessionKey() { return sessionKeyCommon(false); }
int test_SessionKey_pubkey() { return sessionKeyCommon(true); }

int test_crypt() {
  const char* L = "【加解密测试】";
  printf("请输入测试包数，直接回车默认为[1]：");
  long long packets = readNumber(1, -1, 1, 1000000);
  if (packets < 1) {
    printf("输入错误，请重新输入！\n");
    return -1;
  }
  printf("请选择明文来源：[0] 随机生成，1 自己输入：");
  long long own = readNumber(0, -1, 0, 1);
  if (own < 0) {
    printf("输入错误，请重新输入！\n");
    return -1;
  }
  std::vector<unsigned char> plain;
  if (own == 1) {
    printf("请选择明文格式：0 十六进制，[1] 文本：");
    long long fmt = readNumber(1, -1, 0, 1);
    if (fmt < 0) {
      printf("输入错误，请重新输入！\n");
      return -1;
    }
    printf("请输入明文（最多1000个字符）：");
    std::string s = readLine(1000);
    if (fmt == 0) {
      if (s.size() % 2) {
        printf("%s十六进制明文必须是偶数个字符！\n", L);
        return -1;
      }
      plain.resize(s.size() / 2);
      if (hexString2Bin(s, plain.data(), (int)plain.size()) < 0) {
        printf("输入错误，请重新输入！\n");
        return -1;
      }
    } else {
      plain.assign(s.begin(), s.end());
    }
  } else {
    printf("请输入明文长度，直接回车默认为[32]字节：");
    long long n = readNumber(32, -1, 1, 1 << 20);
    if (n < 1) {
      printf("输入错误，请重新输入！\n");
      return -1;
    }
    srand((unsigned)time(nullptr));
    plain.resize((std::size_t)n);
    for (auto& b : plain) b = (unsigned char)(rand() & 0xFF);
  }
  if (plain.empty()) {
    printf("输入错误，请重新输入！\n");
    return -1;
  }
  std::vector<unsigned char> cipher(plain.size() + 16), back(plain.size() + 16);
  ZEL_KEY_HANDLE h = nullptr;
  unsigned char key[16];
  std::memcpy(key, kDemoKey, 16);
  for (;;) {
    printf("请选择密钥：y 使用已获得的会话密钥或组密钥，n 使用内置演示密钥，c 自定义密钥：");
    char c = readYesNo('y');
    if (c == 'y') {
      if (!keyHandle) {
        printf("【加解密测试】 请先获得会话密钥或者组密钥！\n");
        return -1;
      }
      h = keyHandle;
      break;
    }
    if (c == 'n') {
      printf("%s使用内置演示密钥：%s\n", L, bin2HexString(key, 16).c_str());
      break;
    }
    if (c == 'c') {
      for (;;) {
        printf("请输入32个十六进制字符的密钥：");
        std::string s = readLine(256);
        if (s.size() != 32 || hexString2Bin(s, key, 16) != 16) {
          printf("【加解密测试】密钥必须是16字节（32个字符），你输入的是%d个字符！\n", (int)s.size());
          continue;
        }
        break;
      }
      break;
    }
    printf("输入错误，请重新输入！\n");
  }
  long long chaining, padding;
  for (;;) {
    printf("请选择分组模式：[0] ECB，1 CBC：");
    chaining = readNumber(0, -1, 0, 1);
    if (chaining >= 0) break;
    printf("输入错误，请重新输入！\n");
  }
  for (;;) {
    printf("请选择填充方式：[0] 补零，1 PKCS7：");
    padding = readNumber(0, -1, 0, 1);
    if (padding >= 0) break;
    printf("输入错误，请重新输入！\n");
  }
  int mode = (int)(chaining << 4 | padding);
  printf("【加解密测试】您设置的mode = %#02X\n", mode);
  unsigned long long encTotal = 0, decTotal = 0, encMax = 0, decMax = 0, encMin = 99999999999ULL, decMin = 99999999999ULL;
  for (long long p = 0; p < packets; p++) {
    unsigned clen = (unsigned)cipher.size(), plen = (unsigned)back.size();
    unsigned long long t0 = nowUs();
    unsigned rv = ZEL_EncryptUpdate(h ? nullptr : key, h, mode, 0, plain.data(), (unsigned)plain.size(), cipher.data(), &clen);
    unsigned long long t1 = nowUs();
    if (rv != ZEL_OK) {
      printFailure(L, "加密失败", rv);
      return -1;
    }
    rv = ZEL_DecryptUpdate(h ? nullptr : key, h, mode, 0, cipher.data(), clen, back.data(), &plen);
    unsigned long long t2 = nowUs();
    if (rv != ZEL_OK) {
      printFailure(L, "解密失败", rv);
      return -1;
    }
    unsigned long long e = t1 - t0, d = t2 - t1;
    encTotal += e;
    decTotal += d;
    encMax = e > encMax ? e : encMax;
    decMax = d > decMax ? d : decMax;
    encMin = e < encMin ? e : encMin;
    decMin = d < decMin ? d : decMin;
    printf("%s第%lld包 明文长度%d字节", L, p + 1, (int)plain.size());
    if (plain.size() <= 1024)
      printf("，内容：%s\n", bin2HexString(plain.data(), plain.size()).c_str());
    else
      printf("，内容过长，不予显示\n");
    printf("%s第%lld包 密文长度%u字节，加密耗时%llu微秒", L, p + 1, clen, e);
    if (clen <= 1024)
      printf("，内容：%s\n", bin2HexString(cipher.data(), clen).c_str());
    else
      printf("，内容过长，不予显示\n");
    printf("%s第%lld包 解密后长度%u字节，解密耗时%llu微秒\n", L, p + 1, plen, d);
    if (plen < plain.size() || std::memcmp(back.data(), plain.data(), plain.size()) != 0 ||
        (padding == 1 && plen != plain.size())) {
      printf("%s解密结果与明文不一致！\n明文：%s\n解密：%s\n", L, bin2HexString(plain.data(), plain.size()).c_str(),
             bin2HexString(back.data(), plen).c_str());
      return -1;
    }
    printf("%s第%lld包 解密结果与明文一致\n", L, p + 1);
  }
  printf("\n################## %lld次加解密测试结束（单包数据长度%d字节） ##################\n", packets, (int)plain.size());
  printf("加密总耗时%llu微秒(%.3lf秒)，平均每次加密耗时%llu微秒，最长%llu微秒，最短%llu微秒。\n", encTotal,
         encTotal / 1000000.0, encTotal / (unsigned long long)packets, encMax, encMin);
  printf("解密总耗时%llu微秒(%.3lf秒)，平均每次解密耗时%llu微秒，最长%llu微秒，最短%llu微秒。\n", decTotal,
         decTotal / 1000000.0, decTotal / (unsigned long long)packets, decMax, decMin);
  return 0;
}

int test_getAvailableSPMKey() {
  const char* L = "【获取可用充注密钥测试】";
  if (!inited) {
    printf("%s尚未初始化，请先初始化再执行获取可用充注密钥测试\n", L);
    return -1;
  }
  KEY_ID id{};
  ZEL_KEY_HANDLE h = nullptr;
  unsigned rv = ZEL_GetAvailableSPMKey(0, &id, &h);
  if (rv != ZEL_OK) {
    printFailure(L, "获取可用充注密钥失败", rv);
    return -1;
  }
  replaceKey(h);
  printf("%s 成功，keyHandle=%p，keyTag=%s，keySN=%u，keyLen=%u\n", L, h, id.keyTag, id.keySN, id.keyLen);
  return 0;
}

bool inputKeyId(KEY_ID& id, KEY_AUTH_INFO& auth, bool& useAuth) {
  std::memset(&id, 0, sizeof id);
  printf("是否使用上次获得的密钥标识（keyTag=%s，keySN=%u）？[y/n]：", keyID.keyTag, keyID.keySN);
  char c = readYesNo('y');
  if (c == 'y' && keyID.keyTag[0]) {
    id = keyID;
  } else {
    printf("请输入keyTag：");
    copyText(id.keyTag, sizeof id.keyTag, readLine(127));
    printf("请输入keySN：");
    long long sn = readNumber(-1, -1, 0, 0xFFFFFFFFLL, 10);
    printf("请输入keyLen，直接回车默认为[16]：");
    long long len = readNumber(16, -1, 1, 0xFFFFFFFFLL, 10);
    if (sn < 0 || len < 0 || !id.keyTag[0]) {
      printf("输入错误，请重新输入！\n");
      return false;
    }
    id.keySN = (uint32_t)sn;
    id.keyLen = (uint32_t)len;
  }
  useAuth = false;
  printf("是否输入认证信息？[y/n]：");
  if (readYesNo('n') == 'y') {
    std::memset(&auth, 0, sizeof auth);
    unsigned char b[4];
    printf("请输入随机数（2字节十六进制，例如69A8）：");
    std::string s = readLine(4);
    if (s.size() != 4 || hexString2Bin(s, b, 2) != 2) return printf("输入错误，请重新输入！\n"), false;
    std::memcpy(auth.random, b, 2);
    printf("请输入业务数据摘要前2字节（十六进制）：");
    s = readLine(4);
    if (s.size() != 4 || hexString2Bin(s, b, 2) != 2) return printf("输入错误，请重新输入！\n"), false;
    std::memcpy(auth.hash, b, 2);
    printf("请输入认证码（4字节十六进制）：");
    s = readLine(8);
    if (s.size() != 8 || hexString2Bin(s, b, 4) != 4) return printf("输入错误，请重新输入！\n"), false;
    std::memcpy(auth.authMAC, b, 4);
    useAuth = true;
  }
  return true;
}

int keyWithIdCommon(bool pubkey) {
  const char* L = "【获取指定会话密钥测试】";
  if (!needToken(L)) return -1;
  KEY_ID id;
  KEY_AUTH_INFO auth;
  bool useAuth = false;
  if (!inputKeyId(id, auth, useAuth)) return -1;
  ZEL_KEY_HANDLE h = nullptr;
  unsigned rv = pubkey ? ZELN_ApplyKeyWithKeyID_pubkey(tokenHandle, &id, useAuth ? &auth : nullptr, &h)
                       : ZEL_ApplyKeyWithKeyID(tokenHandle, &id, useAuth ? &auth : nullptr, &h);
  if (rv != ZEL_OK) {
    printFailure(L, "获取指定会话密钥失败", rv);
    return -1;
  }
  replaceKey(h);
  printf("%s 成功，keyHandle=%p\n", L, h);
  return 0;
}
int test_SessionKeyWithKeyID() { return keyWithIdCommon(false); }
int test_SessionKeyWithKeyID_pubkey() { return keyWithIdCommon(true); }

GROUP_MEMBERS asMembers(std::vector<APP_INFO>& v) {
  GROUP_MEMBERS m;
  m.groupMembersCnt = (int32_t)v.size();
  m.groupMembers = v.empty() ? nullptr : v.data();
  return m;
}

int test_createGroupAndApplyKey() {
  const char* L = "【创建组并获取组密钥】";
  if (!needToken(L)) return -1;
  std::vector<APP_INFO> v;
  if (!inputGroupMembers(v, false)) return -1;
  GROUP_MEMBERS m = asMembers(v);
  char gid[64] = "";
  ZEL_KEY_HANDLE h = nullptr;
  unsigned rv = ZEL_CreateGroupAndApplyKey(tokenHandle, 16, &m, gid, &h);
  if (rv != ZEL_OK) {
    printFailure(L, "创建组并获取组密钥失败", rv);
    return -1;
  }
  copyText(groupID, sizeof groupID, gid);
  replaceKey(h);
  printf("%s 成功，组ID=%s，keyHandle=%p\n", L, groupID, h);
  return 0;
}

int groupKeyCommon(bool pubkey) {
  const char* L = "【根据组ID获取组密钥】";
  if (!needToken(L)) return -1;
  printf("是否输入组ID？（y 输入，n 使用之前获得的组ID）：");
  char c = readYesNo('n');
  std::string gid;
  if (c == 'y') {
    printf("请输入组ID：");
    gid = readLine(63);
  } else {
    if (!groupID[0]) {
      printf("没有找到之前获得或输入的组ID记录！\n");
      return -1;
    }
    gid = groupID;
  }
  if (gid.empty()) {
    printf("输入错误，请重新输入！\n");
    return -1;
  }
  ZEL_KEY_HANDLE h = nullptr;
  unsigned rv = pubkey ? ZELN_ApplyKeyWithGroupID_pubkey(tokenHandle, gid.c_str(), &h)
                       : ZEL_ApplyKeyWithGroupID(tokenHandle, gid.c_str(), &h);
  if (rv != ZEL_OK) {
    printFailure(L, "获取组密钥失败", rv);
    return -1;
  }
  copyText(groupID, sizeof groupID, gid);
  replaceKey(h);
  printf("%s 成功，组ID=%s，keyHandle=%p\n", L, groupID, h);
  return 0;
}
int test_getGroupKey() { return groupKeyCommon(false); }
int test_getGroupKey_pubkey() { return groupKeyCommon(true); }

int updateMembers(int op) {
  const char* L = "【更改组成员】";
  if (!needToken(L)) return -1;
  if (!groupID[0]) {
    printf("【更改组成员】 组ID不能为空\n");
    return -1;
  }
  std::vector<APP_INFO> v;
  if (!inputGroupMembers(v, false)) return -1;
  GROUP_MEMBERS m = asMembers(v);
  unsigned rv = ZEL_UpdateGroupMembers(tokenHandle, groupID, op, &m);
  if (rv != ZEL_OK) {
    printFailure(L, "更改组成员失败", rv);
    return -1;
  }
  printf("【更改组成员】 更改组成员成功！\n");
  return 0;
}
int test_addGroupMembers() { return updateMembers(0); }
int test_reduceGroupMembers() { return updateMembers(1); }

int test_iot_encrypt() {
  const char* L = "【物联网场境加密】";
  if (!needToken(L)) return -1;
  printf("请输入接收方的安全介质标识（serverID），直接回车默认为[%s]：", cardID);
  std::string server = readLine(63);
  if (server.empty()) server = cardID;
  printf("请输入明文（最多1024个字符）：");
  std::string s = readLine(1024);
  if (s.empty()) {
    printf("输入错误，请重新输入！\n");
    return -1;
  }
  unsigned len = sizeof iotCipher;
  unsigned rv = ZEL_EncryptWithWrap(0, server.c_str(), (const unsigned char*)s.data(), (unsigned)s.size(), iotCipher, &len);
  if (rv != ZEL_OK) {
    iotCipherLen = 0;
    printFailure(L, "加密失败", rv);
    return -1;
  }
  iotCipherLen = len;
  printf("%s 加密成功，密文长度%u字节，内容为：", L, len);
  printData(iotCipher, (int)len);
  return 0;
}

int test_iot_decrypt() {
  const char* L = "【物联网场境解密】";
  if (!needToken(L)) return -1;
  if (iotCipherLen == 0) {
    printf("%s 尚无密文，请先执行【11】物联网场境加密测试\n", L);
    return -1;
  }
  std::vector<unsigned char> out(iotCipherLen + 1);
  unsigned len = iotCipherLen;
  unsigned rv = ZEL_DecryptWithWrap(0, iotCipher, iotCipherLen, out.data(), &len);
  if (rv != ZEL_OK) {
    printFailure(L, "解密失败", rv);
    return -1;
  }
  out[len] = 0;
  printf("%s 解密成功，明文长度%u字节，内容为：%s\n", L, len, (char*)out.data());
  return 0;
}

int simpleCall(const char* L, const char* what, unsigned rv) {
  if (rv != ZEL_OK) {
    printFailure(L, what, rv);
    return -1;
  }
  printf("%s 执行成功\n", L);
  return 0;
}

// The platform ends the account's tokens with the binding.
int test_unbind() {
  if (!needToken("【用户账户解绑】")) return -1;
  if (simpleCall("【用户账户解绑】", "解绑失败", ZEL_Unbind(tokenHandle)) != 0) return -1;
  tokenHandle[0] = '\0';
  printf("【用户账户解绑】 入网token已失效，请重新入网\n");
  return 0;
}
int test_reportPubkey() {
  if (!needToken("【公钥上报】")) return -1;
  unsigned rv = ZELN_ReportPubkey(tokenHandle);
  if (rv != ZEL_OK) return printFailure("【公钥上报】", "签名公钥上报失败", rv), -1;
  printf("【公钥上报】签名公钥上报成功！\n");
  return 0;
}
int test_checkSPMKey() {
  const char* L = "【充注密钥校验】";
  printf("请输入起始keySN，直接回车默认为[0]：");
  long long sn = readNumber(0, -1, 0, 0xFFFFFFFFLL, 10);
  printf("请输入校验长度（-1表示到密钥文件结尾），直接回车默认为[-1]：");
  long long len = readNumber(-1, -2, -1, 0x7FFFFFFF, 10);
  if (sn < 0 || len < -1) return printf("输入错误，请重新输入！\n"), -1;
  unsigned newSN = 0;
  unsigned rv = ZELN_CheckSPMKey((unsigned)sn, (long)len, &newSN);
  if (rv == ZEL_ERR_FILL_BAD && newSN >= (unsigned)sn) {
    printf("【充注密钥校验】执行完成，但是始终未能校验到正确的密钥，最后的keySN=%ld\n", (long)newSN);
    return -1;
  }
  if (rv != ZEL_OK) return printFailure(L, "校验失败", rv), -1;
  printf("%s执行成功，新的keySN=%u\n", L, newSN);
  return 0;
}
int test_reportKeySN() {
  if (!needToken("【充注密钥序号上报】")) return -1;
  return simpleCall("【充注密钥序号上报】", "上报失败", ZELN_ReportKeySN(tokenHandle));
}
int test_GetSPMKeyInfo() {
  SPM_KEY_INFO info{};
  unsigned rv = ZEL_GetSPMKeyInfo(&info);
  if (rv != ZEL_OK) return printFailure("【充注密钥信息查询】", "查询失败", rv), -1;
  printf("【充注密钥信息查询】keyTag=%s，总量%u字节，已使用%u字节\n", info.keyTag, info.totalKeySize, info.usedKeySize);
  return 0;
}

int test_createGroup() {
  const char* L = "【创建组】";
  if (!needToken(L)) return -1;
  printf("请输入组别名（最多16字节），直接回车不设置：");
  std::string alias = readLine(16);
  std::vector<APP_INFO> v;
  if (!inputGroupMembers(v, false)) return -1;
  GROUP_MEMBERS m = asMembers(v);
  char gid[64] = "";
  unsigned rv = ZEL_CreateGroup(tokenHandle, alias.c_str(), &m, gid);
  if (rv != ZEL_OK) return printFailure(L, "创建组失败", rv), -1;
  copyText(groupID, sizeof groupID, gid);
  printf("【创建组】以别名（%s）创建组成功，组ID:%s\n", alias.c_str(), groupID);
  return 0;
}

int test_findGroups() {
  const char* L = "【查找组】";
  if (!needToken(L)) return -1;
  printf("请选择查找方式：[1] 我创建的组，2 我加入的组：");
  long long k = readNumber(1, -1, 1, 2);
  if (k < 0) return printf("输入错误，请重新输入！\n"), -1;
  GROUP_INFOS* g = nullptr;
  unsigned rv = ZEL_FindGroups(tokenHandle, k == 1 ? "owner" : "join", &g);
  if (rv != ZEL_OK) return printFailure(L, "查找组失败", rv), -1;
  if (g->groupCnt == 0) {
    printf("待打印的组信息列表为空\n");
  } else {
    int n = g->groupCnt;
    if (n > 100) {
      printf("=== 最多打印%d个组的信息，您要打印的组信息列表中包含%d个组，超过部分将省略 ===\n", 100, n);
      n = 100;
    }
    for (int i = 0; i < n; i++)
      printf("第%d组 组ID=%s，创建时间=%s，组名称=%s\n", i + 1, g->groupInfoList[i].groupID, g->groupInfoList[i].createTime,
             g->groupInfoList[i].groupName);
  }
  ZEL_Free(g, "GROUP_INFOS", 0);
  return 0;
}

int test_deleteGroup() {
  const char* L = "【删除组】";
  if (!needToken(L)) return -1;
  printf("请输入要删除的组的数量：");
  long long n = readNumber(-1, -1, 1, 100);
  if (n < 1) return printf("输入错误，请重新输入！\n"), -1;
  int fails = 0;
  for (long long i = 0; i < n; i++) {
    printf("请输入第%lld个组ID：", i + 1);
    std::string gid = readLine(63);
    unsigned rv = ZEL_DeleteGroup(tokenHandle, gid.c_str());
    if (rv != ZEL_OK) {
      printFailure(L, "删除组失败", rv);
      fails++;
    } else {
      printf("%s 组%s删除成功\n", L, gid.c_str());
      if (gid == groupID) groupID[0] = '\0';
    }
  }
  return fails ? -1 : 0;
}

int test_ExportPubKey() {
  printf("请选择：[1] 签名公钥，2 加密公钥：");
  long long k = readNumber(1, -1, 1, 2);
  if (k < 0) return printf("输入错误，请重新输入！\n"), -1;
  const char* what = k == 1 ? "签名公钥" : "加密公钥";
  unsigned char pub[64];
  unsigned len = sizeof pub;
  unsigned rv = ZELN_ExportPubkey(k == 1, pub, &len);
  if (rv != ZEL_OK) return printFailure("【查看公钥】", "导出公钥失败", rv), -1;
  printf("【查看%s】内容为：%s\n", what, bin2HexString(pub, len).c_str());
  return 0;
}

int test_CalcKeyAuthMac() {
  const char* L = "【计算认证码】";
  printf("请选择密钥来源：0 输入16字节密钥，[1] 使用当前会话密钥句柄：");
  long long k = readNumber(1, -1, 0, 1);
  if (k < 0) return printf("输入错误，请重新输入！\n"), -1;
  unsigned char key[16] = {0};
  bool haveKey = false;
  if (k == 0) {
    printf("请输入32个十六进制字符的密钥：");
    std::string s = readLine(32);
    if (s.size() != 32 || hexString2Bin(s, key, 16) != 16) return printf("输入错误，请重新输入！\n"), -1;
    haveKey = true;
  } else if (!keyHandle) {
    printf("会话密钥句柄尚不存在，请先获取\n");
    return -1;
  }
  printf("请输入业务服务器的安全介质标识（可在该服务器的zelkeyfile中查看）：");
  std::string server = readLine(63);
  unsigned char random[2], hash[2];
  printf("请输入随机数（2字节十六进制，例如69A8）：");
  std::string r = readLine(4);
  if (r.size() != 4 || hexString2Bin(r, random, 2) != 2) return printf("输入错误，请重新输入！\n"), -1;
  printf("是否输入业务数据SM3摘要的前2字节？[y/n]：");
  bool useHash = readYesNo('n') == 'y';
  if (useHash) {
    printf("请输入摘要前2字节（十六进制）：");
    std::string hs = readLine(4);
    if (hs.size() != 4 || hexString2Bin(hs, hash, 2) != 2) return printf("输入错误，请重新输入！\n"), -1;
  } else {
    hash[0] = hash[1] = 0;
  }
  printf("您设置的计算认证码的参数：key=%s, keyHandle=%p, serverID(spmID)=%s, random=%02X%02X, pDataHash=%p, dataHash=%02X%02X\n",
         haveKey ? "(已输入)" : "(无)", haveKey ? nullptr : keyHandle, server.c_str(), random[0], random[1],
         useHash ? (void*)hash : nullptr, hash[0], hash[1]);
  unsigned char mac[4];
  unsigned rv = ZEL_CalcKeyAuthMAC(haveKey ? key : nullptr, haveKey ? nullptr : keyHandle, server.c_str(), random,
                                   useHash ? hash : nullptr, mac);
  if (rv != ZEL_OK) return printFailure(L, "计算认证码失败", rv), -1;
  printf("计算认证码成功，内容为：%02X%02X%02X%02X\n", mac[0], mac[1], mac[2], mac[3]);
  return 0;
}

int test_exportSessionKey() {
  const char* L = "【导出密钥】";
  if (!keyHandle) {
    printf("%s 会话密钥句柄尚不存在，请先获取\n", L);
    return -1;
  }
  unsigned char k[64];
  unsigned len = sizeof k;
  unsigned rv = ZEL_ExportKey(keyHandle, k, &len);
  if (rv != ZEL_OK) return printFailure(L, "导出密钥失败", rv), -1;
  printf("%s 导出成功，密钥长度：%u，内容为：%s\n", L, len, bin2HexString(k, len).c_str());
  return 0;
}

int fillCommon(bool refill) {
  const char* L = refill ? "【密钥续充】" : "【密钥充注】";
  if (refill) {
    printf("请选择续充方式：[0] 追加，1 覆盖：");
    long long mode = readNumber(0, -1, 0, 1);
    printf("请输入续充长度（KB）：");
    long long kb = readNumber(-1, -1, 1, 1 << 20);
    if (mode < 0 || kb < 1) return printf("输入错误，请重新输入！\n"), -1;
    int filled = 0;
    unsigned rv = ZEL_ReFillKey(userTokenHandle, (int)mode, (int)kb, &filled);
    if (rv != ZEL_OK) return printFailure(L, "续充失败", rv), -1;
    printf("续充%d字节密钥成功!\n", filled);
    return 0;
  }
  FILLKEY_ITEM item{};
  printf("请选择充注方式：1 仅检测，[2] 已充注时覆盖，3 已充注时失败：");
  long long flag = readNumber(2, -1, 1, 3);
  if (flag < 0) return printf("输入错误，请重新输入！\n"), -1;
  printf("请输入应用名称（字母和数字），直接回车默认为[HalcyonApp]：");
  std::string app = readLine(31);
  if (app.empty()) app = "HalcyonApp";
  for (char c : app)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return printf("输入错误，请重新输入！\n"), -1;
  printf("请输入软key路径，直接回车默认为[softkey]：");
  std::string path = readLine(255);
  if (path.empty()) path = "softkey";
  if (path == "." || path == "./") {
    printf("不能将软key路径设置为当前目录，否则会对当前目录下的文件造成破坏！\n");
    return -1;
  }
  printf("请选择充注服务器：[1] 密服平台，2 充注程序：");
  long long kind = readNumber(1, -1, 1, 2);
  if (kind < 0) return printf("输入错误，请重新输入！\n"), -1;
  if (kind == 1 && !userTokenHandle[0]) {
    printf("【密钥充注】向密服平台充注的情况下，用户token不能为空，请先登录或者注册！\n");
    return -1;
  }
  CSPS_INFO server = cspsInfo;
  printf("请输入充注服务器地址，直接回车默认为[%s]：", cspsInfo.IP[0] ? cspsInfo.IP : kDefaultHost);
  std::string host = readLine(31);
  if (!host.empty()) copyText(server.IP, sizeof server.IP, host);
  printf("请输入充注服务器端口，直接回车默认为[%d]：", kDefaultPort);
  long long port = readNumber(kDefaultPort, -1, 0, 65535, 7);
  printf("请输入充注密钥长度（KB），直接回车由服务器决定：");
  long long kb = readNumber(0, -1, 0, 1 << 20);
  if (port < 0 || kb < 0) return printf("输入错误，请重新输入！\n"), -1;
  server.Port = (uint16_t)port;
  copyText(item.appName, sizeof item.appName, app);
  copyText(item.softkeyPath, sizeof item.softkeyPath, path);
  item.keyLen = (int32_t)(kb * 1024);
  if (flag != 1) {
    printf("请输入管理员PIN，直接回车默认为[%s]：", kDefaultPin);
    std::string a = readLine(15);
    printf("请输入管理员PIN最大重试次数，直接回车默认为[5]：");
    long long ar = readNumber(5, -1, 1, 255);
    printf("请输入用户PIN，直接回车默认为[%s]：", kDefaultPin);
    std::string u = readLine(15);
    printf("请输入用户PIN最大重试次数，直接回车默认为[5]：");
    long long ur = readNumber(5, -1, 1, 255);
    if (ar < 0 || ur < 0) return printf("输入错误，请重新输入！\n"), -1;
    copyText(item.adminPin, sizeof item.adminPin, a.empty() ? kDefaultPin : a);
    copyText(item.userPin, sizeof item.userPin, u.empty() ? kDefaultPin : u);
    item.adminPinRetryCount = (uint32_t)ar;
    item.userPinRetryCount = (uint32_t)ur;
  }
  int filled = 0;
  unsigned rv = ZEL_FillKey(userTokenHandle, (int)flag, &item, &server, &filled);
  std::memset(&item, 0, sizeof item);
  if (rv != ZEL_OK) return printFailure(L, "执行失败", rv), -1;
  if (flag == 1) {
    printf("【密钥充注】检测结果：%d（0 已充注，-1 未充注，-2 已为其他平台地址充注）\n", filled);
    return 0;
  }
  printf("【密钥充注】执行成功，实际充注密钥长度：%d字节\n", filled);
  return 0;
}
int test_fillKey() { return fillCommon(false); }
int test_reFillkey() { return fillCommon(true); }

int userCommon(bool login) {
  const char* L = login ? "【用户登录】" : "【用户注册】";
  printf("请选择方式：1 验证码方式，直接回车使用用户名+密码方式：");
  std::string how = readLine(8);
  USER_VERIFICATION_INFO vi{};
  copyText(vi.clientName, sizeof vi.clientName, kDefaultClientName);
  copyText(vi.clientVersion, sizeof vi.clientVersion, "V1.0");
  std::string account, passwd, type;
  if (how == "1") {
    printf("请选择验证码接收方式：[1] 邮箱，2 手机：");
    long long r = readNumber(1, -1, 1, 2);
    if (r < 0) return printf("输入错误，请重新输入！\n"), -1;
    printf(r == 1 ? "请输入邮箱地址：" : "请输入手机号：");
    account = readLine(63);
    printf("请输入收到的验证码：");
    copyText(vi.identityCode, sizeof vi.identityCode, readLine(15));
    type = r == 1 ? "mail" : "phone";
  } else {
    if (!hasCspPubkey) {
      printf("%s您选择了使用用户名+密码方式，因此必须先获得密服平台的加密公钥!\n", L);
      return -1;
    }
    type = "username";
    printf("请输入用户名，直接回车默认为[%s]：", kDefaultUser);
    account = readLine(63);
    if (account.empty()) account = kDefaultUser;
    printf("请输入密码：");
    passwd = readLine(31);
    if (passwd.empty()) return printf("输入错误，请重新输入！\n"), -1;
  }
  if (login) {
    printf("请输入clientName，直接回车默认为[%s]：", kDefaultClientName);
    std::string cn = readLine(31);
    if (!cn.empty()) copyText(vi.clientName, sizeof vi.clientName, cn);
    printf("请输入clientVersion，直接回车默认为[V1.0]：");
    std::string cv = readLine(31);
    if (!cv.empty()) copyText(vi.clientVersion, sizeof vi.clientVersion, cv);
    printf("是否输入图片验证码（连续5次登录失败后需要）？[y/n]：");
    if (readYesNo('n') == 'y') {
      printf("请输入图片验证码ID：");
      copyText(vi.imgCodeID, sizeof vi.imgCodeID, readLine(127));
      printf("请输入图片验证码：");
      copyText(vi.imgCode, sizeof vi.imgCode, readLine(15));
    }
  }
  char tok[1024];
  unsigned len = sizeof tok;
  unsigned rv = login ? ZEL_UserLogin(&cspsInfo, type.c_str(), account.c_str(), passwd.c_str(), &vi, cspPubkey,
                                      (unsigned)cspPubkeyLen, tok, &len)
                      : ZEL_UserRegister(&cspsInfo, type.c_str(), account.c_str(), passwd.c_str(), &vi, cspPubkey,
                                         (unsigned)cspPubkeyLen, tok, &len);
  std::fill(passwd.begin(), passwd.end(), '\0');
  if (rv != ZEL_OK) return printFailure(L, login ? "登录失败" : "注册失败", rv), -1;
  copyText(userTokenHandle, sizeof userTokenHandle, tok);
  copyText(userToken, sizeof userToken, tok);
  copyText(userAccount, sizeof userAccount, account);
  printf(login ? "【用户登录】成功！获得用户token=%s\n" : "【用户注册】成功！获得用户token=%s\n", userToken);
  saveFile(kUserTokenFile, userToken, (int)strlen(userToken), "wt+");
  return 0;
}
int test_userRegister() { return userCommon(false); }
int test_userLogin() { return userCommon(true); }

int needUserToken(const char* L) {
  if (!userTokenHandle[0]) {
    printf("%s 用户token不能为空，请先登录或者注册！\n", L);
    return 0;
  }
  return 1;
}
int test_userUnregister() {
  const char* L = "【用户注销】";
  if (!needUserToken(L)) return -1;
  return simpleCall(L, "注销失败", ZEL_UserUnRegister(&cspsInfo, userTokenHandle));
}
int test_userTokenCheck() {
  const char* L = "【用户token校验】";
  if (!needUserToken(L)) return -1;
  unsigned rv = ZEL_UserTokenCheck(&cspsInfo, userTokenHandle);
  if (rv != ZEL_OK) return printFailure(L, "用户token无效", rv), -1;
  printf("%s 用户token有效\n", L);
  return 0;
}
int test_userGetInfo() {
  const char* L = "【获取用户信息】";
  if (!needUserToken(L)) return -1;
  USER_INFO u{};
  unsigned rv = ZEL_UserGetInfo(&cspsInfo, userTokenHandle, &u);
  if (rv != ZEL_OK) return printFailure(L, "获取失败", rv), -1;
  printf("%s 手机号=%s，邮箱=%s，性别=%u，昵称=%s，生日=%s，城市=%s\n", L, u.phoneNumber, u.mail, u.sex, u.nickname,
         u.birthday, u.city);
  return 0;
}
int test_userUpdateInfo() {
  const char* L = "【更新用户信息】";
  if (!needUserToken(L)) return -1;
  USER_INFO u{};
  printf("请输入昵称：");
  copyText(u.nickname, sizeof u.nickname, readLine(31));
  printf("请输入城市：");
  copyText(u.city, sizeof u.city, readLine(31));
  return simpleCall(L, "更新失败", ZEL_UserUpdateInfo(&cspsInfo, userTokenHandle, &u));
}
// The image is written to "imgcode.pgm" in the working directory.
int test_userGetImgCode() {
  const char* L = "【获取图片验证码】";
  static unsigned char img[64 * 1024];
  USER_VERIFICATION_INFO v{};
  v.img = img;
  v.imgLen = sizeof img;
  unsigned rv = ZEL_UserGetImgCode(&cspsInfo, &v);
  if (rv != ZEL_OK) return printFailure(L, "获取失败", rv), -1;
  printf("%s imgCodeID=%s，图片长度%u字节\n", L, v.imgCodeID, v.imgLen);
  if (saveFile("imgcode.pgm", img, (int)v.imgLen, "wb") == 0) printf("%s 图片已保存到文件imgcode.pgm\n", L);
  return 0;
}
int test_userGetVerifyCode() {
  printf("请选择接收方式：[1] 邮箱，2 手机：");
  long long r = readNumber(1, -1, 1, 2);
  if (r < 0) return printf("输入错误，请重新输入！\n"), -1;
  printf(r == 1 ? "请输入邮箱地址：" : "请输入手机号：");
  std::string to = readLine(63);
  return simpleCall("【获取验证码】", "获取失败", ZEL_UserGetVerifyCode(&cspsInfo, to.c_str(), (int)r));
}
int test_getPlatformPubkey() {
  const char* L = "【获取密服平台公钥】";
  unsigned char pub[64];
  unsigned len = sizeof pub;
  unsigned rv = ZEL_GetPlatformPublicKey(&cspsInfo, pub, &len);
  if (rv != ZEL_OK) return printFailure(L, "获取失败", rv), -1;
  std::memcpy(cspPubkey, pub, len);
  cspPubkeyLen = (int)len;
  hasCspPubkey = 1;
  printf("%s 成功，内容为：%s\n", L, bin2HexString(pub, len).c_str());
  saveFile(kCspPubkeyFile, cspPubkey, cspPubkeyLen, "wb");
  return 0;
}
int test_userJoinOrg() {
  const char* L = "【加入组织】";
  if (!needUserToken(L)) return -1;
  printf("请输入组织编码：");
  std::string code = readLine(63);
  return simpleCall(L, "加入失败", ZEL_UserJoinOrganization(&cspsInfo, userTokenHandle, code.c_str()));
}
int test_userSearchOrg() {
  const char* L = "【查找组织】";
  if (!needUserToken(L)) return -1;
  USER_ORG_STATUSES* o = nullptr;
  unsigned rv = ZEL_UserSearchOrganization(&cspsInfo, userTokenHandle, &o);
  if (rv != ZEL_OK) return printFailure(L, "查找失败", rv), -1;
  int n = o->orgCnt;
  if (n == 0) printf("待打印的组织列表为空\n");
  if (n > 100) {
    printf("=== 最多打印%d个组织的信息，您要打印的组织信息列表中包含%d个组织，超过部分将省略 ===\n", 100, n);
    n = 100;
  }
  for (int i = 0; i < n; i++)
    printf("加入的第%d个组织 组织编码=%s，组织名称=%s，组织状态=%d（1：已加入，2：审批中，3：未申请）\n", i + 1,
           o->orgStatusList[i].orgCode, o->orgStatusList[i].orgName, o->orgStatusList[i].status);
  ZEL_Free(o, "USER_ORG_STATUSES", 0);
  return 0;
}
int test_probePlatform() {
  char addr[256];
  unsigned len = sizeof addr;
  unsigned rv = ZEL_ProbePlatform(&cspsInfo, addr, &len);
  if (rv != ZEL_OK) return printFailure("【探测密服平台地址连通性】", "探测失败", rv), -1;
  printf("【探测密服平台地址连通性】 可连通的地址：%s\n", addr);
  return 0;
}
int test_getBindStatus() {
  const char* L = "【查询业务账号绑定状态】";
  if (!needToken(L)) return -1;
  int status = 0;
  unsigned rv = ZEL_GetBindStatus(tokenHandle, &status);
  if (rv != ZEL_OK) return printFailure(L, "查询失败", rv), -1;
  printf("%s 绑定状态：%d（1：已绑定本安全介质，2：已绑定其他安全介质）\n", L, status);
  return 0;
}
int test_Auth12() {
  const char* L = "【入网测试（分步骤）】";
  if (!inited) {
    printf("%s 尚未初始化，请先初始化再执行入网测试\n", L);
    return -1;
  }
  char tag[128];
  unsigned sn = 0;
  unsigned char rb[32];
  unsigned rv = ZELI_Auth1(tag, &sn, rb);
  if (rv != ZEL_OK) return printFailure(L, "第一步失败", rv), -1;
  printf("%s 第一步成功，keytag=%s，keysn=%u，randomB=%s\n", L, tag, sn, bin2HexString(rb, 32).c_str());
  char tok[1024];
  unsigned len = sizeof tok, secs = 0;
  rv = ZELI_Auth2(tok, &len, &secs);
  if (rv != ZEL_OK) return printFailure(L, "第二步失败", rv), -1;
  copyText(tokenHandle, sizeof tokenHandle, tok);
  copyText(authToken, sizeof authToken, tok);
  tokenValidSeconds = secs;
  printf("%s 入网测试成功，获得token=%s，有效期=%u秒\n", L, tokenHandle, secs);
  saveFile(kAuthTokenFile, authToken, (int)strlen(authToken), "wt+");
  return 0;
}

void printBlock(const char* L, const BLOCK_INFO& b) {
  printf("%s 密钥块 cspID=%s，长度=%d字节，内容为：", L, b.cspID, b.blockLen);
  if (b.blockLen > kMaxPrint)
    printf("打印内容最长为%d字节，您输入的%d字节已经超长，无法打印.\n", kMaxPrint, b.blockLen);
  else
    printf("%s\n", bin2HexString(b.key_block, b.blockLen < 0 ? 0 : (std::size_t)b.blockLen).c_str());
}

// A key block from the peer platform, typed in: its cspID, length and hex
// bytes (at most kMaxBlock). False on bad input.
const int kMaxBlock = 4096;
bool inputBlock(BLOCK_INFO& b, std::vector<unsigned char>& bytes) {
  std::memset(&b, 0, sizeof b);
  printf("请输入对端cspID：");
  copyText(b.cspID, sizeof b.cspID, readLine(31));
  printf("请输入密钥块长度（字节，最多%d）：", kMaxBlock);
  long long len = readNumber(-1, -1, 1, kMaxBlock);
  printf("请输入密钥块内容（十六进制）：");
  std::string hex = readLine(2 * kMaxBlock);
  bytes.assign(kMaxBlock, 0);
  int n = len < 1 ? -1 : hexString2Bin(hex, bytes.data(), kMaxBlock);
  if (len < 1 || n != len) {
    printf("输入错误，请重新输入！\n");
    return false;
  }
  b.blockLen = (int32_t)n;
  b.key_block = bytes.data();
  return true;
}

// 43/44: session key, 45/47: group creation, 46/48: group key by id; the
// first of each pair exchanges key blocks with the peer platform, the
// second makes the same call without a block.
int blockCommon(int which) {
  static const char* labels[] = {"【跨平台申请会话密钥】", "【不跨平台调用跨平台申请会话密钥】", "【跨平台创建组并申请组密钥】",
                                 "【跨平台根据组id申请组密钥】", "【不跨平台调用跨平台创建组并申请组密钥】",
                                 "【不跨平台调用跨平台根据组id申请组密钥】"};
  const char* L = labels[which];
  if (!needToken(L)) return -1;
  const bool withBlock = which == 0 || which == 2 || which == 3;
  ZEL_KEY_HANDLE h = nullptr;
  unsigned rv;
  std::vector<unsigned char> blockBytes;
  if (which <= 1) {
    printf("请输入角色，是主叫端（%d）还是被叫端（%d）：", 0, 1);
    long long role = readNumber(-1, -1, 0, 1);
    if (role < 0) return printf("输入错误，请重新输入！\n"), -1;
    APP_INFO peer{};
    printf("请输入对端app_type，直接回车默认为[%u]：", appInfo.appType);
    long long t = readNumber(appInfo.appType, -1, 0, 0xFFFFFFFFLL, 10);
    printf("请输入对端app_account，直接回车默认为[%s]：", appInfo.appAccount);
    std::string acc = readLine(63);
    printf("请输入对端cspID，直接回车表示本平台：");
    std::string csp = readLine(31);
    if (t < 0) return printf("输入错误，请重新输入！\n"), -1;
    peer.appType = (uint32_t)t;
    copyText(peer.appAccount, sizeof peer.appAccount, acc.empty() ? std::string(appInfo.appAccount) : acc);
    copyText(peer.cspID, sizeof peer.cspID, csp);
    printf("请输入app_session_id，直接回车自动生成：");
    std::string sid = readLine(64);
    if (sid.empty()) sid = timeText();
    BLOCK_INFOS blocks{};
    BLOCK_INFO in{};
    if (withBlock && role == 1) {
      if (!inputBlock(in, blockBytes)) return -1;
      blocks.blockCnt = 1;
      blocks.blockInfoList = &in;
    }
    rv = ZEL_ApplyKeyWithSessionIDandBlock(tokenHandle, 1, &peer, sid.c_str(), (int)role, 16, withBlock ? &blocks : nullptr, &h);
    if (rv == ZEL_OK && withBlock && role == 0) {
      if (blocks.blockCnt == 0) printf("%s 对端属于本平台，没有密钥块\n", L);
      for (int i = 0; i < blocks.blockCnt; i++) printBlock(L, blocks.blockInfoList[i]);
      if (blocks.blockCnt > 0) ZEL_Free(blocks.blockInfoList, "BLOCK_INFO", 0);
    }
  } else if (which == 2 || which == 4) {
    std::vector<APP_INFO> v;
    if (!inputGroupMembers(v, true)) return -1;
    GROUP_MEMBERS m = asMembers(v);
    char gid[64] = "";
    BLOCK_INFOS* blocks = nullptr;
    rv = ZEL_CreateGroupAndApplyKeyWithBlock(tokenHandle, 16, &m, gid, withBlock ? &blocks : nullptr, &h);
    if (rv == ZEL_OK) {
      copyText(groupID, sizeof groupID, gid);
      printf("%s 组ID=%s\n", L, groupID);
    }
    if (blocks) {
      for (int i = 0; i < blocks->blockCnt; i++) printBlock(L, blocks->blockInfoList[i]);
      ZEL_Free(blocks, "BLOCK_INFOS", 0);
    }
  } else {
    std::string gid = inputGroupId(L);
    BLOCK_INFO block{};
    if (withBlock && !inputBlock(block, blockBytes)) return -1;
    rv = ZEL_ApplyKeyWithGroupIDandBlock(tokenHandle, gid.c_str(), withBlock ? &block : nullptr, &h);
  }
  if (rv != ZEL_OK) return printFailure(L, "执行失败", rv), -1;
  replaceKey(h);
  printf("%s 成功，keyHandle=%p\n", L, h);
  return 0;
}

int test_GenRandom() {
  printf("请输入随机数长度（1-64）：");
  long long n = readNumber(-1, -1, -2147483647LL, 2147483647LL);
  if (n < 1 || n > 64) {
    printf("您输入的随机数长度错误：%lld\n", n);
    return -1;
  }
  printf("安全介质不可用时是否允许软件生成？[y/n]：");
  int soft = readYesNo('n') == 'y';
  unsigned char r[64];
  unsigned rv = ZEL_GenRandom(r, (unsigned)n, soft);
  if (rv != ZEL_OK) {
    printf("生成%lld字节随机数失败：%#X\n", n, rv);
    return -1;
  }
  printf("生成%lld字节随机数成功：", n);
  printData(r, (int)n);
  return 0;
}

int test_digest() {
  printf("请选择输入格式：[0] 文本，1 十六进制：");
  long long fmt = readNumber(0, -1, 0, 1);
  if (fmt < 0) return printf("输入错误，请重新输入！\n"), -1;
  printf("请输入数据（最多2048个字符）：");
  std::string s = readLine(2048);
  std::vector<unsigned char> data;
  if (fmt == 1) {
    if (s.size() % 2) return printf("输入错误，十六进制数据必须是偶数个字符！\n"), -1;
    data.resize(s.size() / 2);
    if (hexString2Bin(s, data.data(), (int)data.size()) < 0) return printf("输入错误，请重新输入！\n"), -1;
  } else {
    data.assign(s.begin(), s.end());
  }
  long long how;
  for (;;) {
    printf("请选择：1 使用当前密钥句柄，2 输入16字节密钥，3 不使用密钥：");
    how = readNumber(-1, -1, -2147483647LL, 2147483647LL);
    if (how >= 1 && how <= 3) break;
    printf("不支持的选项（%lld），请重新输入\n", how);
  }
  unsigned char key[16] = {0};
  ZEL_KEY_HANDLE h = nullptr;
  if (how == 1) {
    if (!keyHandle) {
      printf("没有找到可用的密钥句柄，请先通过其他测试项获得密钥句柄！\n");
      return -1;
    }
    h = keyHandle;
  } else if (how == 2) {
    printf("请输入密钥（16字节文本）：");
    std::string k = readLine(4096);
    if (k.size() > 16) printf("您输入的密钥过长，已经为您截断！\n");
    if (k.size() < 16) printf("您输入的密钥长度不足，已经为您做补0处理！\n");
    std::memcpy(key, k.data(), k.size() < 16 ? k.size() : 16);
  }
  unsigned char out[64];
  unsigned len = sizeof out;
  unsigned rv = ZEL_Digest(h, how == 2 ? key : nullptr, data.data(), (unsigned)data.size(), out, &len);
  if (rv != ZEL_OK) return printFailure("【计算摘要】", "计算摘要失败", rv), -1;
  printf("【计算摘要】计算摘要成功，长度%u字节，内容为：", len);
  printData(out, (int)len);
  return 0;
}

int test_inquireGroupMembers() {
  const char* L = "【查询组成员】";
  if (!needToken(L)) return -1;
  std::string gid = inputGroupId(L);
  GROUP_MEMBERS* m = nullptr;
  unsigned rv = ZEL_InquireGroupMembers(tokenHandle, gid.c_str(), &m);
  if (rv != ZEL_OK) return printFailure(L, "查询失败", rv), -1;
  printMembers(m);
  ZEL_Free(m, "GROUP_MEMBERS", 0);
  return 0;
}

int test_groupExtraRestrict() {
  const char* L = "【追加组权限】";
  if (!needToken(L)) return -1;
  std::string gid = inputGroupId(L);
  printf("请选择：[0] 仅查询权限，1 追加限制：");
  long long set = readNumber(0, -1, 0, 1);
  if (set < 0) return printf("输入错误，请重新输入！\n"), -1;
  GROUP_RESTRICT r{};
  if (set == 1) {
    printf("请输入最大密钥申请次数（-1表示不限制），直接回车默认为[-1]：");
    long long cnt = readNumber(-1, -2, -1, 0x7FFFFFFF);
    if (cnt < -1) return printf("输入错误，请重新输入！\n"), -1;
    printf("请输入最晚申请时间（YYYY-MM-DD HH:MM:SS），直接回车不限制：");
    std::string t = readLine(19);
    r.applyCnt = (int32_t)cnt;
    copyText(r.lastTime, sizeof r.lastTime, t);
  }
  unsigned rv = ZEL_GroupExtraRestrict(tokenHandle, gid.c_str(), (int)set, &r);
  if (rv != ZEL_OK) return printFailure(L, "执行失败", rv), -1;
  printf("%s 成功，最大申请次数=%d，最晚申请时间=%s\n", L, r.applyCnt, r.lastTime[0] ? r.lastTime : "不限制");
  return 0;
}

int test_inquireApplyRecordsWithGroupID() {
  const char* L = "【查询组密钥申请记录】";
  if (!needToken(L)) return -1;
  std::string gid = inputGroupId(L);
  printf("请选择：[0] 全部记录，1 每个成员最新的记录，2 每个成员最早的记录：");
  long long f = readNumber(0, -1, 0, 2);
  if (f < 0) return printf("输入错误，请重新输入！\n"), -1;
  APPLY_RECORDS* r = nullptr;
  unsigned rv = ZEL_InquireApplyRecordsWithGroupID(tokenHandle, gid.c_str(), (int)f, &r);
  if (rv != ZEL_OK) return printFailure(L, "查询失败", rv), -1;
  if (r->recordCnt == 0) printf("待打印的组密钥申请记录列表为空\n");
  for (int i = 0; i < r->recordCnt; i++) {
    const APPLY_RECORD& a = r->applyRecordList[i];
    printf("第%d个组密钥申请记录 申请时间：%s，申请者：apptype=%u，account=%s，csp_id=%s\n", i + 1, a.applyTime,
           a.appInfo.appType, a.appInfo.appAccount, a.appInfo.cspID);
  }
  ZEL_Free(r, "APPLY_RECORDS", 0);
  return 0;
}

int test_test() {
  unsigned rv = ZELN_Test(1);
  if (rv != ZEL_OK) return printFailure("【自定义测试】", "网络连通性测试失败", rv), -1;
  printf("【自定义测试】 网络连通性测试成功\n");
  return 0;
}

void myExceptionHandler(int code, unsigned int keySN) {
  printf("<<< 异常回调函数被触发(%d) >>> ", code);
  switch (code) {
    case 1: printf("充注密钥内容异常，正在校验。出现异常的位置keySN=%u\n", keySN); break;
    case 2: printf("充注密钥内容异常，校验结束，跳过异常部分，新位置keySN=%u\n", keySN); break;
    case 3: printf("安全介质或充注密钥文件异常，无法使用充注密钥，启动公私钥体系\n"); break;
    case 4: printf("退出公私钥体系\n"); break;
    default: printf("不支持的异常编码\n"); break;
  }
}

int test_SetExceptionHandler() {
  unsigned rv = ZEL_SetExceptionHandler(myExceptionHandler);
  if (rv != ZEL_OK) return printFailure("【设置异常回调函数】", "设置失败", rv), -1;
  printf(">>> 异常回调函数已经设置 <<<\n");
  return 0;
}

const char* kSettingNames[] = {"delUsedKek", "logDir", "saveLog", "allowLogReport", "allowMonitorReport",
                               "allowWarningReport", "autoChooseSPM", "logLevel", "showLog", "curlConnectTimeout",
                               "curlTimeout", "skfAppName", "allowPubkey", "minSSLVersion", "maxSSLVersion",
                               "logHandleBuffLen", "keyTemporaryCapacity", "authToken", "forwardServerAddr",
                               "UkeyType", "useHttps", "accountPolicy", "packageName", "logDumpMaxCount",
                               "useInputCspInfo", "dnsSelf", "dnsTimeout", "curlTryConnect", "curlTryConnectTimeout",
                               "curlTryConnectPeriod"};

int test_custom() {
  printf("可设置的参数：\n");
  printf("  delUsedKek 是否删除已使用的密钥（true/false）\n  logDir 日志目录\n  saveLog 是否保存日志\n");
  printf("  allowLogReport/allowMonitorReport/allowWarningReport 是否允许上报\n  autoChooseSPM 自动选择安全介质\n");
  printf("  logLevel 日志级别\n  showLog 是否显示日志\n  curlConnectTimeout 连接超时（秒）\n  curlTimeout 请求超时（秒）\n");
  printf("  skfAppName SKF应用名称\n  allowPubkey 是否允许公私钥体系\n  minSSLVersion/maxSSLVersion SSL版本\n");
  printf("  logHandleBuffLen 日志缓冲长度\n  keyTemporaryCapacity 密钥缓存容量\n  authToken 入网token\n");
  printf("  forwardServerAddr 转发服务器地址\n  UkeyType 安全介质类型\n  useHttps 是否使用HTTPS\n  accountPolicy 账户策略\n");
  printf("  packageName 包名\n  logDumpMaxCount 日志转储数量\n  useInputCspInfo 使用输入的平台地址\n  dnsSelf 自行解析DNS\n");
  printf("  dnsTimeoutMS DNS超时（毫秒）\n  curlTryConnect/curlTryConnectTimeout/curlTryConnectPeriod 连通性探测\n");
  printf("请输入参数名称：");
  std::string name = readLine(64);
  printf("请输入参数值：");
  std::string value = readLine(1024);
  if (name.empty()) return printf("输入错误，请重新输入！\n"), -1;
  unsigned rv = ZEL_Custom(name.c_str(), value.c_str());
  if (rv != ZEL_OK) return printFailure("【自定义参数设置】", "设置失败", rv), -1;
  printf("【自定义参数设置】 参数%s设置成功\n", name.c_str());
  return 0;
}

int test_GetCustom() {
  int fails = 0;
  for (const char* n : kSettingNames) {
    char v[1100];
    unsigned len = sizeof v;
    unsigned rv = ZEL_GetCustom(n, v, &len);
    if (rv != ZEL_OK) {
      printf("%s：读取失败，错误码：%#X（%s）\n", n, rv, ZEL_ErrMessage(rv));
      fails++;
      continue;
    }
    const char* note = nullptr;
    if (!v[0]) {
      std::string s = n;
      note = s == "logDir" ? "使用默认路径" : s == "skfAppName" ? "使用默认应用名称" : s == "authToken" ? "尚未获得token"
             : s == "forwardServerAddr" ? "未使用转发服务器" : s == "packageName" ? "未设置包名" : "（空）";
    }
    printf("%s = %s\n", n, note ? note : v);
  }
  return fails ? -1 : 0;
}

int test_All() {
  int rv = test_Init();
  if (rv == 0) rv = test_Auth();
  if (rv == 0) rv = test_createGroupAndApplyKey();
  if (rv == 0)
    printVersionInfo("<<< 各功能顺序执行测试结束（不包含物联网场景，请单独测试），全部成功 >>>");
  else
    printVersionInfo(">>> 各功能顺序执行测试结束，有失败项目 <<<");
  return rv;
}

struct MenuItem {
  int id;
  const char* label;
  int (*fn)();
};

const MenuItem kMenu[] = {
    {0, "【0】常规项目顺序执行测试（测试套餐）", test_All},
    {1, "【1】初始化测试", test_Init},
    {2, "【2】入网测试", test_Auth},
    {3, "【3】获取会话密钥测试", test_SessionKey},
    {4, "【4】会话密钥/组密钥加解密测试", test_crypt},
    {5, "【5】获取可用的充注密钥", test_getAvailableSPMKey},
    {6, "【6】获取指定会话密钥测试", test_SessionKeyWithKeyID},
    {7, "【7】创建组并获取组密钥测试", test_createGroupAndApplyKey},
    {8, "【8】根据组ID获取组密钥测试", test_getGroupKey},
    {9, "【9】增加组成员测试", test_addGroupMembers},
    {10, "【10】减少组成员测试", test_reduceGroupMembers},
    {11, "【11】物联网场境加密测试", test_iot_encrypt},
    {12, "【12】物联网场境解密测试", test_iot_decrypt},
    {13, "【13】用户账户解绑", test_unbind},
    {14, "【14】公钥上报", test_reportPubkey},
    {15, "【15】充注密钥校验", test_checkSPMKey},
    {16, "【16】充注密钥序号上报", test_reportKeySN},
    {17, "【17】充注密钥信息查询", test_GetSPMKeyInfo},
    {18, "【18】获取会话密钥测试（公私钥体系）", test_SessionKey_pubkey},
    {19, "【19】获取指定会话密钥测试（公私钥体系）", test_SessionKeyWithKeyID_pubkey},
    {20, "【20】创建组（支持指定别名）", test_createGroup},
    {21, "【21】查找组", test_findGroups},
    {22, "【22】删除组", test_deleteGroup},
    {23, "【23】根据组ID获取组密钥测试（公私钥体系）", test_getGroupKey_pubkey},
    {24, "【24】入网测试（公私钥体系）", test_Auth_pubkey},
    {25, "【25】查看公钥", test_ExportPubKey},
    {26, "【26】计算密钥申请认证信息（认证码）", test_CalcKeyAuthMac},
    {27, "【27】导出获得的会话密钥或组密钥", test_exportSessionKey},
    {28, "【28】密钥充注", test_fillKey},
    {51, "【51】密钥续充", test_reFillkey},
    {29, "【29】用户注册", test_userRegister},
    {30, "【30】用户登录", test_userLogin},
    {31, "【31】用户注销", test_userUnregister},
    {32, "【32】用户token校验", test_userTokenCheck},
    {33, "【33】获取用户信息", test_userGetInfo},
    {34, "【34】更新用户信息", test_userUpdateInfo},
    {35, "【35】获取图片验证码", test_userGetImgCode},
    {36, "【36】获取验证码", test_userGetVerifyCode},
    {37, "【37】获取密服平台公钥", test_getPlatformPubkey},
    {38, "【38】加入组织", test_userJoinOrg},
    {39, "【39】查找组织", test_userSearchOrg},
    {40, "【40】探测密服平台地址连通性", test_probePlatform},
    {41, "【41】查询业务账号绑定状态", test_getBindStatus},
    {42, "【42】入网测试（分步骤）", test_Auth12},
    {43, "【43】跨平台申请会话密钥", [] { return blockCommon(0); }},
    {44, "【44】不跨平台调用跨平台申请会话密钥", [] { return blockCommon(1); }},
    {45, "【45】跨平台创建组并申请组密钥", [] { return blockCommon(2); }},
    {46, "【46】跨平台根据组id申请组密钥", [] { return blockCommon(3); }},
    {47, "【47】不跨平台调用跨平台创建组并申请组密钥", [] { return blockCommon(4); }},
    {48, "【48】不跨平台调用跨平台根据组id申请组密钥", [] { return blockCommon(5); }},
    {49, "【49】生成随机数", test_GenRandom},
    {50, "【50】计算摘要", test_digest},
    {52, "【52】查询组成员", test_inquireGroupMembers},
    {53, "【53】追加组权限", test_groupExtraRestrict},
    {54, "【54】查询组密钥申请记录", test_inquireApplyRecordsWithGroupID},
    {95, "【95】自定义测试", test_test},
    {96, "【96】设置异常回调函数", test_SetExceptionHandler},
    {97, "【97】自定义参数设置", test_custom},
    {98, "【98】自定义参数读取", test_GetCustom},
    {99, "【99】清理释放", nullptr},
    {999, "【999】退出程序", nullptr},
};

bool lineEndAfter(int id) {
  static const int ends[] = {0, 4, 8, 12, 17, 22, 26, 51, 34, 39, 42, 44, 46, 48, 54, 98, 999};
  for (int e : ends)
    if (e == id) return true;
  return false;
}

void showMenu() {
  printf("-------------- 菜单 --------------\n");
  bool lineStart = true;
  for (const auto& m : kMenu) {
    printf("%s%s", lineStart ? "" : "\t", m.label);
    lineStart = lineEndAfter(m.id);
    if (lineStart) printf("\n");
  }
  if (!lineStart) printf("\n");
  printf("请选择您需要的功能：");
}

void applyStartSettings(const char* ukeyType, const char* logLevel) {
  ZEL_Custom("UkeyType", ukeyType);
  ZEL_Custom("logLevel", logLevel);
  ZEL_Custom("curlConnectTimeout", "10");
  ZEL_Custom("keyTemporaryCapacity", "256");
  ZEL_Custom("logDumpMaxCount", "3");
  ZEL_Custom("curlTryConnect", "true");
  ZEL_Custom("curlTryConnectTimeout", "2");
  ZEL_Custom("curlTryConnectPeriod", "30");
}

int runMenu() {
  for (;;) {
    showMenu();
    long long choice = readNumber(-1, -1, 0, 1000000, 9);
    const MenuItem* item = nullptr;
    for (const auto& m : kMenu)
      if (m.id == choice) item = &m;
    if (choice == 999) break;
    if (!item) {
      printf("不支持的菜单项：%lld，程序退出\n", choice);
      break;
    }
    if (choice == 99) {
      ZEL_Finish();
      inited = 0;
      continue;
    }
    item->fn();
  }
  return 0;
}

}  // namespace

// ---- library entry points -------------------------------------------------------
#ifdef _WIN32
KORU_EXPORT int pre_main() {
  const char* KeyFilePath = nullptr;
#else
KORU_EXPORT int pre_main(char* KeyFilePath) {
#endif
  defaultPlatformAddress();
  ZEL_Custom("UkeyType", "6");
  ZEL_Custom("logLevel", "5");
  ZEL_Custom("logDir", "/tmp/halcyon/");
  ZEL_Custom("curlConnectTimeout", "10");
  ZEL_Custom("keyTemporaryCapacity", "256");
  ZEL_Custom("logDumpMaxCount", "3");
  ZEL_Custom("curlTryConnect", "true");
  ZEL_Custom("curlTryConnectTimeout", "2");
  ZEL_Custom("curlTryConnectPeriod", "30");
  printVersionInfo("终端SDK测试");
  loadPersisted();
  return (int)ZEL_SetKeyFilePath(KeyFilePath ? KeyFilePath : KORU_DEFAULT_KEY_DIR);
}

KORU_EXPORT int init_sdk(const char* appTypeString, const char* appAccount, const char* pinCode,
                         const char* phoneNumber, const char* cspAddr) {
  std::memset(&appInfo, 0, sizeof appInfo);
  long t = appTypeString && appTypeString[0] ? std::strtol(appTypeString, nullptr, 10) : kDefaultAppType;
  appInfo.appType = (uint32_t)(t < 0 ? kDefaultAppType : t);
  copyText(appInfo.appAccount, sizeof appInfo.appAccount, appAccount && appAccount[0] ? appAccount : kDefaultAccount);
  std::memset(&authInfo, 0, sizeof authInfo);
  copyText(authInfo.authData, sizeof authInfo.authData, pinCode && pinCode[0] ? pinCode : kDefaultPin);
  copyText(authInfo.phoneNumber, sizeof authInfo.phoneNumber, phoneNumber && phoneNumber[0] ? phoneNumber : kDefaultPhone);
  defaultPlatformAddress();
  ZEL_Custom("useInputCspInfo", cspAddr && cspAddr[0] ? "true" : "false");
  unsigned rv = ZEL_Init(&cspsInfo, &appInfo, &authInfo);
  if (rv != ZEL_OK) {
    printFailure("【初始化测试】", "初始化失败", rv);
    return -1;
  }
  SPM_INFO spm;
  rv = ZEL_GetSPMInfo(&spm);
  if (rv != ZEL_OK) {
    printFailure("【初始化测试】", "获取安全介质信息失败", rv);
    return -1;
  }
  copyText(cardID, sizeof cardID, spm.spmID);
  inited = 1;
  printf("【初始化测试】 初始化测试成功，获得安全介质唯一标识：%s\n", cardID);
  return 0;
}

KORU_EXPORT int test_Auth() { return authCommon("【入网测试】", false); }

KORU_EXPORT int lu_encrypt(char* plaintextBuffer, int plaintextLength, char** ciphertextBuffer, int* ciphertextLength,
                           char* enkey) {
#ifdef _WIN32
  printf("enkey = %s\n", enkey ? enkey : "");
#endif
  if (!plaintextBuffer || plaintextLength <= 0 || !ciphertextBuffer || !ciphertextLength || !enkey) return -1;
  unsigned cap = (unsigned)plaintextLength + 16;
  char* out = (char*)malloc(cap);
  if (!out) {
    printf("Memory allocation failed.");
    return -1;
  }
  unsigned char key[16] = {0};
  std::memcpy(key, enkey, strnlen(enkey, 16));
  unsigned rv = ZEL_EncryptUpdate(key, nullptr, 0, 0, (unsigned char*)plaintextBuffer, (unsigned)plaintextLength,
                                  (unsigned char*)out, &cap);
  if (rv != ZEL_OK) {
    printf("Encryption failed, ret = %X (%s)\n", rv, ZEL_ErrMessage(rv));
    free(out);
    return -1;
  }
  *ciphertextBuffer = out;
  *ciphertextLength = (int)cap;
  return 0;
}

KORU_EXPORT int lu_decrypt(char* ciphertextBuffer, int ciphertextLength, char** plaintextBuffer, int* plaintextLength,
                           char* dekey) {
  if (!ciphertextBuffer || ciphertextLength <= 0 || !plaintextBuffer || !plaintextLength || !dekey) return -1;
  unsigned cap = (unsigned)ciphertextLength + 16;
  char* out = (char*)malloc(cap);
  if (!out) {
    printf("Memory allocation failed.");
    return -1;
  }
  unsigned char key[16] = {0};
  std::memcpy(key, dekey, strnlen(dekey, 16));
  unsigned rv = ZEL_DecryptUpdate(key, nullptr, 0, 0, (unsigned char*)ciphertextBuffer, (unsigned)ciphertextLength,
                                  (unsigned char*)out, &cap);
  if (rv != ZEL_OK) {
#ifdef _WIN32
    printf("Decryption failed, ret = %X\n", rv);
#endif
    free(out);
    return -1;
  }
  *plaintextBuffer = out;
  *plaintextLength = (int)cap;
  return 0;
}

KORU_EXPORT int lu_createGroupAndApplyKey(char* inputString, char** backgroupID) {
  const char* L = "【创建组并获取组密钥】";
  if (!inputString || !backgroupID || strnlen(inputString, 65536) >= 65536) {
    printf("%s 输入参数错误\n", L);
    return -1;
  }
  printf("接收到的输入字符串: %s\n", inputString);
  std::vector<std::string> f;
  std::string s = inputString;
  std::size_t start = 0;
  for (;;) {
    std::size_t c = s.find(',', start);
    f.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  char* end = nullptr;
  long n = f.empty() ? -1 : std::strtol(f[0].c_str(), &end, 10);
  if (n < 1 || n > 1000 || *end != '\0' || f.size() != (std::size_t)(1 + 3 * n)) {
    printf("%s 输入参数错误\n", L);
    return -1;
  }
  printf("Token (groupMembersCnt): %s\n", f[0].c_str());
  std::vector<APP_INFO> v;
  for (long i = 0; i < n; i++) {
    APP_INFO a{};
    printf("Token (appType): %s\n", f[1 + 3 * i].c_str());
    printf("Token (appAccount): %s\n", f[2 + 3 * i].c_str());
    printf("Token (cspID): %s\n", f[3 + 3 * i].c_str());
    long t = std::strtol(f[1 + 3 * i].c_str(), &end, 10);
    if (*end != '\0' || t < 0 || f[2 + 3 * i].empty() || f[2 + 3 * i].size() > 63 || f[3 + 3 * i].size() > 31) {
      printf("%s 输入参数错误\n", L);
      return -1;
    }
    a.appType = (uint32_t)t;
    copyText(a.appAccount, sizeof a.appAccount, f[2 + 3 * i]);
    copyText(a.cspID, sizeof a.cspID, f[3 + 3 * i]);
    v.push_back(a);
  }
  GROUP_MEMBERS m = asMembers(v);
  char gid[64] = "";
  ZEL_KEY_HANDLE h = nullptr;
  unsigned rv = ZEL_CreateGroupAndApplyKey(tokenHandle, 16, &m, gid, &h);
  if (rv != ZEL_OK) return printFailure(L, "创建组并获取组密钥失败", rv), -1;
  copyText(groupID, sizeof groupID, gid);
  replaceKey(h);
  char* out = (char*)malloc(strlen(gid) + 1);
  if (!out) {
    printf("Memory allocation failed.");
    return -1;
  }
  std::memcpy(out, gid, strlen(gid) + 1);
  *backgroupID = out;
  return 0;
}

KORU_EXPORT int lu_getGroupKey(char* inputGroupID) {
  const char* L = "【根据组ID获取组密钥】";
  if (!inputGroupID || !inputGroupID[0] || strnlen(inputGroupID, 64) > 63) {
    printf("%s 输入参数错误\n", L);
    return -1;
  }
  ZEL_KEY_HANDLE h = nullptr;
  unsigned rv = ZEL_ApplyKeyWithGroupID(tokenHandle, inputGroupID, &h);
  if (rv != ZEL_OK) return printFailure(L, "获取组密钥失败", rv), -1;
  copyText(groupID, sizeof groupID, inputGroupID);
  replaceKey(h);
  return 0;
}

KORU_EXPORT char* lu_exportSessionKey() {
  if (!keyHandle) return nullptr;
  unsigned char k[64];
  unsigned len = sizeof k;
  if (ZEL_ExportKey(keyHandle, k, &len) != ZEL_OK) return nullptr;
  char* out = (char*)malloc(len + 1);
  if (out) {
    std::memcpy(out, k, len);
    out[len] = '\0';
  }
  return out;
}

KORU_EXPORT int destoryKey() {
  if (!keyHandle) {
    printf("【销毁密钥】密钥句柄不能为空 \n");
    return -1;
  }
  unsigned rv = ZEL_DestoryKey(keyHandle);
  keyHandle = nullptr;
  if (rv != ZEL_OK) return printFailure("【销毁密钥】", "销毁密钥失败", rv), -1;
  return 0;
}

int main(int, char**) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  defaultPlatformAddress();
  try {
    printf("==============请选择您的安全介质类型===============\n");
    printf("0. Lumacor超级SIM卡\n1. Vellora卡\n2. Brisant贴膜卡\n3. Ostrel卡\n4. CalderinUkey\n5. SintaraTF卡\n");
    printf("6. Orvantis软key\n7. Sintara大容量TF卡\n8. Sintara大容量Ukey\n9. Trevane软key\n");
    printf("您的选择是（请输入对应的编号）：");
    std::string type = readLine(7);
    applyStartSettings(type.c_str(), "1");
    printVersionInfo("终端SDK测试");
    loadPersisted();
    if (type == "6") {
      printf("请输入软key路径，直接回车默认为[%s]：", KORU_DEFAULT_KEY_DIR);
      std::string dir = readLine(255);
      if (dir.empty()) dir = KORU_DEFAULT_KEY_DIR;
      unsigned rv = ZEL_SetKeyFilePath(dir.c_str());
      if (rv != ZEL_OK) printFailure("【设置软key路径】", "设置失败", rv);
    }
    runMenu();
  } catch (const koru::EndOfInput&) {
    printf("\n");
  }
  if (keyHandle) ZEL_DestoryKey(keyHandle);
  ZEL_Finish();
  return 0;
}
