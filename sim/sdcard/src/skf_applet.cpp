/*
 * Runs the SKF applet of the simulated card. process splits each APDU into header and data for
 * dispatch, which routes by CLA and INS to handlers working on two levels of state. card holds
 * applications, PINs, files, device key and key-store allocation; handlers that change it return
 * their status through saved. sessions, keyed by host process, hold selection, challenge, login
 * rights and pending list or write answers, and are cleared on reset. A SELECT of the applet must
 * precede other commands, and an 8-byte random challenge must precede device authentication or PIN
 * verification.
 */
#include "skf_applet.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "skf_applet_impl.h"

namespace sdsim::skf {

// An empty state_dir means no persistence. A missing file or bytes deserialize rejects leave card
// as it was.
void SkfApplet::Impl::load() {
  if (state_dir.empty()) return;
  std::ifstream in(path(), std::ios::binary);
  if (!in) return;
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto c = deserialize(b)) card = std::move(*c);
}

// Writes to path() plus ".new" and renames over path(), so the state file holds either the old or
// the new bytes. A short write, an open failure or a failed rename returns false.
bool SkfApplet::Impl::save() {
  if (state_dir.empty()) return true;
  const Bytes b = serialize(card);
  const std::string tmp = path() + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool good = ::write(fd, b.data(), b.size()) == ssize_t(b.size());
  ::close(fd);
  return good && ::rename(tmp.c_str(), path().c_str()) == 0;
}

SkfApplet::SkfApplet(std::string state_dir) : impl_(std::make_unique<Impl>(std::move(state_dir))) {}
SkfApplet::~SkfApplet() = default;

// Only the per-session state and the keys and agreements are cleared; card survives and is
// returned to through the same Impl.
Bytes SkfApplet::reset() {
  impl_->sessions.clear();
  impl_->keys.clear();
  impl_->agreements.clear();
  return Bytes{0x3B, 0x6A, 0x00, 0x00, 'S', 'D', 'S', 'I', 'M', '-', 'S', 'K', 'F'};
}

AppletStep SkfApplet::process(std::uint32_t session, std::span<const std::uint8_t> apdu) {
  // Fewer than four bytes cannot hold CLA INS P1 P2.
  if (apdu.size() < 4) return sw(0x6700);
  const std::uint8_t p3 = apdu.size() >= 5 ? apdu[4] : 0;
  // The data field is everything after the header: long commands carry only
  // the low byte of their length in P3.
  std::span<const std::uint8_t> data = apdu.size() > 5 ? apdu.subspan(5) : std::span<const std::uint8_t>{};
  // A session is created on first use by a process; dispatch then refuses everything but SELECT
  // until it is selected.
  Session& s = impl_->sessions[session];
  return impl_->dispatch(s, session, apdu[0], apdu[1], apdu[2], apdu[3], p3, data);
}

AppletStep SkfApplet::resume(std::uint32_t session, const KeyStoreRequest& request,
                             std::span<const std::uint8_t> reply) {
  Session& s = impl_->sessions[session];
  // Only a key-store write (kind 0xDB) confirmed with exactly 90 00 completes. The answer is the
  // 8-byte big-endian key-store offset that write_file stored in write_answer for this same
  // session.
  if (request.kind != 0xDB || reply.size() != 2 || reply[0] != 0x90 || reply[1] != 0x00) return sw(0x6581);
  Bytes out;
  put32(out, std::uint32_t(s.write_answer >> 32));
  put32(out, std::uint32_t(s.write_answer));
  return ok(std::move(out));
}

AppletStep SkfApplet::Impl::dispatch(Session& s, std::uint32_t, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                                     std::uint8_t p2, std::uint8_t p3, std::span<const std::uint8_t> data) {
  if (cla == 0x00 && ins == 0xA4) {
    // Needs P1 0x04 and data equal to kAid, byte for byte and in length.
    if (p1 != 0x04 || data.size() != sizeof kAid || !std::equal(data.begin(), data.end(), kAid)) return sw(0x6A82);
    // Selecting the applet starts its security state afresh.
    s = Session{};
    s.selected = true;
    return sw(0x9000);
  }
  if (!s.selected) return sw(0x6985);
  // GET RESPONSE with CLA 00 hands out the next slice of a long list; with CLA 80 the same INS
  // goes to key_cmd below.
  if (cla == 0x00 && ins == 0xC0) {
    if (s.list_rest.empty()) return sw(0x6985);
    Bytes rest;
    rest.swap(s.list_rest);
    return list(s, rest);
  }
  if (cla != 0x80 && cla != 0x84) return sw(0x6E00);
  Fields f(data);
  switch (ins) {
    case 0x02: {  // label
      if (data.size() > 32) return sw(0x6700);
      card.label.assign(data.begin(), data.end());
      return saved(sw(0x9000));
    }
    case 0x04: return dev_info();
    case 0x10: return dev_auth(s, data);
    case 0x12: return change_dev_key(s, data);
    case 0x50: return random(s, p3);
    case 0x20: return create_app(s, data);
    case 0x22: {
      Bytes all;
      // Each name is sent with its terminating NUL and one more NUL ends the list: apps "A" and
      // "BC" give 41 00 42 43 00 00; no apps give an empty answer.
      for (auto& a : card.apps) { put(all, std::span(reinterpret_cast<const std::uint8_t*>(a.name.c_str()), a.name.size() + 1)); }
      if (!all.empty()) all.push_back(0);
      return list(s, all);
    }
    case 0x24: return delete_app(s, data);
    case 0x26: {
      Application* a = card.app(std::string(data.begin(), data.end()));
      if (!a) return sw(0x6A88);
      Bytes out;
      put16(out, a->id);
      return ok(std::move(out));
    }
    case 0x28:
    case 0x1C: {
      // Logging out of an application drops every right this session held in it. The id is read
      // before the length check, and that check still comes first.
      Application* a = card.app(f.u16());
      if (f.bad()) return sw(0x6700);
      if (!a) return sw(0x6A88);
      s.logged.erase(a->id);
      return sw(0x9000);
    }
    case 0x14: {
      Application* a = card.app(f.u16());
      if (f.bad()) return sw(0x6700);
      if (!a) return sw(0x6A88);
      if (p2 > 1) return sw(0x6981);
      const Pin& pin = p2 == 0 ? a->admin : a->user;
      // Answer is max tries, tries left and a default flag; P2 0 selects admin, 1 user.
      return ok(Bytes{pin.max, pin.remain, std::uint8_t(pin.is_default ? 1 : 0)});
    }
    case 0x18: return verify_pin(s, p2, data);
    case 0x16: return change_pin(s, p2, data);
    case 0x1A: return unblock_pin(s, data);
    case 0x30: return create_file(s, std::uint16_t(p1 << 8 | p2), data);
    case 0x32:
    case 0x34:
    case 0x36: {
      // For these three commands P1P2 is the application id and the data is a file name, except
      // for 0x34 which lists files.
      Application* a = card.app(std::uint16_t(p1 << 8 | p2));
      if (!a) return sw(0x6A88);
      if (ins == 0x34) {
        Bytes all;
        for (auto& file : a->files) put(all, std::span(reinterpret_cast<const std::uint8_t*>(file.name.c_str()), file.name.size() + 1));
        if (!all.empty()) all.push_back(0);
        return list(s, all);
      }
      File* file = a->file(std::string(data.begin(), data.end()));
      if (!file) return sw(0x6A93);
      if (ins == 0x36) {
        Bytes out;
        put32(out, file->size);
        put32(out, file->read_rights);
        put32(out, file->write_rights);
        return ok(std::move(out));
      }
      if (!allowed(s, a->id, file->write_rights)) return sw(0x6982);
      // The index comes from the pointer's distance into files, which stays valid because nothing
      // above changed the vector.
      a->files.erase(a->files.begin() + (file - a->files.data()));
      return saved(sw(0x9000));
    }
    case 0x38: return read_file(s, data);
    case 0x3A: return write_file(s, data);
    case 0x40: case 0x42: case 0x44: case 0x46: case 0x48: case 0x4A: case 0x4E:
    case 0x54: case 0x56: case 0x58: case 0x5A: case 0x70: case 0x72: case 0x74: case 0x78: case 0x82: case 0x84:
    case 0x86: case 0x88: case 0xA0: case 0xF0:
      return container_cmd(s, ins, p1, p2, data);
    case 0x4C:
      return import_cert_piece(s, p1, data);
    case 0xA2: case 0xA4: case 0xA6: case 0xA8: case 0xAA: case 0xAC: case 0xAE: case 0xB0: case 0xB2:
    case 0xBC: case 0xBE: case 0xC0: case 0xC2:
      return key_cmd(s, ins, data);
    case 0xB4: case 0xB6: case 0xB8: case 0xBA:
      return digest_cmd(s, ins, p2, data);
    case 0x5E: case 0x76: case 0x7A: case 0x7C:
      return ext_cmd(ins, p1, data);
    default:
      return sw(0x6D00);
  }
}

AppletStep SkfApplet::Impl::list(Session& s, const Bytes& all) {
  // A list of at most kListPiece bytes goes out whole and drops any older rest. A longer one sends
  // kListPiece bytes plus 6A 9F and keeps the remainder for the next 00 C0: kListPiece + 10 bytes
  // take two commands.
  if (all.size() <= kListPiece) {
    s.list_rest.clear();
    return ok(all);
  }
  Bytes out(all.begin(), all.begin() + kListPiece);
  s.list_rest.assign(all.begin() + kListPiece, all.end());
  out.push_back(0x6A);
  out.push_back(0x9F);
  return AppletStep::answer(std::move(out));
}

AppletStep SkfApplet::Impl::dev_info() {
  Bytes out{0x01, 0x00, 0x00, 0x00};
  // Each text field copies at most width - 1 bytes, so its last byte stays zero.
  Bytes info(294, 0);  // the 296-byte layout from offset 2 on
  auto text = [&](std::size_t off, std::size_t width, const std::string& t) {
    std::memcpy(info.data() + off, t.data(), std::min(t.size(), width - 1));
  };
  text(0, 64, "Lumina IoT");
  text(64, 64, "Lumina IoT");
  text(128, 32, card.label);
  text(160, 32, card.serial);
  info[192] = 1; info[193] = 0;  // hardware version
  info[194] = 1; info[195] = 0;  // firmware version
  std::uint64_t used = card.keystore_next;
  // Eight big-endian words from offset 198; the sixth is the key-store space left after
  // keystore_next.
  const std::uint32_t fields[8] = {kSm4Ecb | kSm4Cbc | kSm4Mac, 0x00010000 | 0x00020100 | 0x00020200 | 0x00020400, 0x3,
                                   kSm4Ecb, std::uint32_t(kKeyStoreSize), std::uint32_t(kKeyStoreSize - used), 136, 4096};
  for (int i = 0; i < 8; ++i) {
    std::uint8_t* p = info.data() + 198 + 4 * i;
    p[0] = std::uint8_t(fields[i] >> 24); p[1] = std::uint8_t(fields[i] >> 16);
    p[2] = std::uint8_t(fields[i] >> 8); p[3] = std::uint8_t(fields[i]);
  }
  put(out, info);
  return ok(std::move(out));
}

AppletStep SkfApplet::Impl::random(Session& s, std::uint8_t le) {
  // Le 0 asks for 256 bytes. Only a request of exactly 8 bytes replaces the stored challenge;
  // other lengths leave it untouched.
  const std::size_t n = le == 0 ? 256 : le;
  Bytes out(n);
  if (!skfcrypto::random_bytes(out.data(), n)) return sw(0x6581);
  if (n == 8) {
    std::array<std::uint8_t, 8> c;
    std::copy(out.begin(), out.end(), c.begin());
    s.challenge = c;
  }
  return ok(std::move(out));
}

// The cryptogram of device authentication: SM4-ECB under the device key of
// the last 8-byte challenge followed by eight zero bytes.
AppletStep SkfApplet::Impl::dev_auth(Session& s, std::span<const std::uint8_t> data) {
  if (data.size() != 16) return sw(0x6700);
  // With no tries left, nothing is compared and the counter stays at zero.
  if (card.devauth_remain == 0) return sw(0x6983);
  if (!s.challenge) return sw(0x6985);
  std::uint8_t block[16] = {}, expect[16];
  std::copy(s.challenge->begin(), s.challenge->end(), block);
  // The challenge is consumed before comparing, so each challenge allows one attempt.
  s.challenge.reset();
  sm4_ecb(card.devkey.data(), block, expect, 16, false);
  if (skfcrypto::ct_memcmp(expect, data.data(), 16) != 0) {
    // A wrong cryptogram costs a try and clears device authentication; the answer is 63Cx with x
    // tries left, or 6983 at zero. Success restores the counter to devauth_max.
    --card.devauth_remain;
    s.devauth = false;
    return saved(card.devauth_remain == 0 ? sw(0x6983) : sw(std::uint16_t(0x63C0 | card.devauth_remain)));
  }
  card.devauth_remain = card.devauth_max;
  s.devauth = true;
  return saved(sw(0x9000));
}

AppletStep SkfApplet::Impl::change_dev_key(Session& s, std::span<const std::uint8_t> data) {
  if (data.size() != 20) return sw(0x6700);
  if (!s.devauth) return sw(0x6982);
  // 20 bytes: the new 16-byte key and four check bytes that must equal key bytes 0, 4, 8 and 12
  // masked with the constants shown.
  const std::uint8_t check[4] = {std::uint8_t(data[0] & 0xA0), std::uint8_t(data[4] & 0x1B),
                                 std::uint8_t(data[8] & 0xC2), std::uint8_t(data[12] & 0x3D)};
  if (!std::equal(check, check + 4, data.begin() + 16)) return sw(0x6985);
  std::copy(data.begin(), data.begin() + 16, card.devkey.begin());
  return saved(sw(0x9000));
}

AppletStep SkfApplet::Impl::create_app(Session& s, std::span<const std::uint8_t> data) {
  // Exactly 80 bytes: name 32, admin PIN 16, admin tries, user PIN 16, user tries, create rights
  // and one more word, read but unused. Length is checked before device authentication.
  Fields f(data);
  const std::string name = f.text(32);
  auto admin = f.take(16);
  const std::uint32_t admin_retry = f.u32();
  auto user = f.take(16);
  const std::uint32_t user_retry = f.u32();
  const std::uint32_t rights = f.u32();
  f.u32();
  if (f.bad() || f.left() != 0) return sw(0x6700);
  if (!s.devauth) return sw(0x6982);
  if (name.empty() || admin_retry == 0 || admin_retry > 15 || user_retry == 0 || user_retry > 15) return sw(0x6A86);
  if (card.app(name)) return sw(0x6A89);
  if (card.apps.size() >= kMaxApps) return sw(0x6A84);
  Application a;
  // Ids come from card.next_app, which only grows here.
  a.id = card.next_app++;
  a.name = name;
  a.admin.key = pin_key(admin);
  a.admin.max = a.admin.remain = std::uint8_t(admin_retry);
  a.user.key = pin_key(user);
  a.user.max = a.user.remain = std::uint8_t(user_retry);
  a.create_rights = rights;
  card.apps.push_back(std::move(a));
  return saved(sw(0x9000));
}

AppletStep SkfApplet::Impl::delete_app(Session& s, std::span<const std::uint8_t> data) {
  if (!s.devauth) return sw(0x6982);
  const std::string name(data.begin(), data.end());
  for (auto it = card.apps.begin(); it != card.apps.end(); ++it) {
    if (it->name != name) continue;
    // Every session loses its login rights in the application before it goes.
    for (auto& [pid, other] : sessions) other.logged.erase(it->id);
    card.apps.erase(it);
    return saved(sw(0x9000));
  }
  return sw(0x6A88);
}

AppletStep SkfApplet::Impl::verify_pin(Session& s, std::uint8_t type, std::span<const std::uint8_t> data) {
  Fields f(data);
  Application* a = card.app(f.u16());
  auto cry = f.take(16);
  if (f.bad()) return sw(0x6700);
  if (!a) return sw(0x6A88);
  if (type > 1) return sw(0x6981);
  Pin& pin = type == 0 ? a->admin : a->user;
  if (pin.remain == 0) return sw(0x6983);
  if (!s.challenge) return sw(0x6985);
  // 08 00 || challenge, padded 80 00 ... to one block.
  std::uint8_t block[16] = {0x08, 0x00};
  std::copy(s.challenge->begin(), s.challenge->end(), block + 2);
  block[10] = 0x80;
  s.challenge.reset();
  std::uint8_t expect[16];
  sm4_ecb(pin.key.data(), block, expect, 16, false);
  const std::uint32_t account = type == 0 ? kAdmin : kUser;
  if (skfcrypto::ct_memcmp(expect, cry.data(), 16) != 0) {
    // A wrong answer costs a try and removes only this account's bit; the try that reaches zero
    // answers 63C0, and later tries 6983.
    --pin.remain;
    s.logged[a->id] &= ~account;
    return saved(sw(std::uint16_t(0x63C0 | pin.remain)));
  }
  pin.remain = pin.max;
  s.logged[a->id] |= account;
  return saved(sw(0x9000));
}

AppletStep SkfApplet::Impl::change_pin(Session& s, std::uint8_t type, std::span<const std::uint8_t> data) {
  Fields f(data);
  Application* a = card.app(f.u16());
  auto block = f.take(16);
  if (f.bad()) return sw(0x6700);
  if (!a) return sw(0x6A88);
  if (type > 1) return sw(0x6981);
  Pin& pin = type == 0 ? a->admin : a->user;
  if (pin.remain == 0) return sw(0x6983);
  // Changing a PIN needs that same account already verified in this session; it resets the tries
  // and clears the default flag.
  if (!allowed(s, a->id, type == 0 ? kAdmin : kUser)) return sw(0x6982);
  pin.key = pin_key(block);
  pin.remain = pin.max;
  pin.is_default = false;
  return saved(sw(0x9000));
}

AppletStep SkfApplet::Impl::unblock_pin(Session& s, std::span<const std::uint8_t> data) {
  Fields f(data);
  Application* a = card.app(f.u16());
  auto block = f.take(16);
  if (f.bad()) return sw(0x6700);
  if (!a) return sw(0x6A88);
  // An admin login in this application resets the user PIN and its tries.
  if (!allowed(s, a->id, kAdmin)) return sw(0x6982);
  a->user.key = pin_key(block);
  a->user.remain = a->user.max;
  a->user.is_default = false;
  return saved(sw(0x9000));
}

AppletStep SkfApplet::Impl::create_file(Session& s, std::uint16_t app, std::span<const std::uint8_t> data) {
  Fields f(data);
  const std::string name = f.text(32);
  const std::uint32_t size = f.u32(), rr = f.u32(), wr = f.u32();
  if (f.bad()) return sw(0x6700);
  Application* a = card.app(app);
  if (!a) return sw(0x6A88);
  if (!allowed(s, a->id, a->create_rights)) return sw(0x6982);
  if (name.empty() || size == 0) return sw(0x6A86);
  if (a->file(name)) return sw(0x6A92);
  // Written as a subtraction so size cannot overflow the sum. Files get consecutive key-store
  // ranges: with keystore_next 0, a 100-byte file takes 0 to 99 and the next starts at 100.
  if (a->files.size() >= kMaxFiles || size > kKeyStoreSize - card.keystore_next) return sw(0x6A84);
  File file{name, size, rr, wr, card.keystore_next};
  card.keystore_next += size;
  a->files.push_back(file);
  return saved(sw(0x9000));
}

AppletStep SkfApplet::Impl::read_file(Session& s, std::span<const std::uint8_t> data) {
  Fields f(data);
  Application* a = card.app(f.u16());
  // Layout: application u16, offset, size, then a u16 name length and the name.
  const std::uint32_t offset = f.u32(), size = f.u32();
  const std::string name = f.text(f.u16());
  if (f.bad()) return sw(0x6700);
  if (!a) return sw(0x6A88);
  File* file = a->file(name);
  if (!file) return sw(0x6A93);
  if (!allowed(s, a->id, file->read_rights)) return sw(0x6982);
  // Subtraction form again: for a 100-byte file, offset 90 with size 10 passes, size 11 gives
  // 6700.
  if (offset > file->size || size > file->size - offset) return sw(0x6700);
  Bytes out;
  // The answer is the absolute key-store position as two big-endian words, not the file's bytes.
  const std::uint64_t at = file->offset + offset;
  put32(out, std::uint32_t(at >> 32));
  put32(out, std::uint32_t(at));
  return ok(std::move(out));
}

AppletStep SkfApplet::Impl::write_file(Session& s, std::span<const std::uint8_t> data) {
  Fields f(data);
  Application* a = card.app(f.u16());
  const std::uint32_t offset = f.u32();
  const std::string name = f.text(f.u16());
  const std::uint32_t n = f.u32();
  auto bytes = f.take(n);
  if (f.bad()) return sw(0x6700);
  if (!a) return sw(0x6A88);
  File* file = a->file(name);
  if (!file) return sw(0x6A93);
  if (!allowed(s, a->id, file->write_rights)) return sw(0x6982);
  if (offset > file->size || n > file->size - offset) return sw(0x6700);
  const std::uint64_t at = file->offset + offset;
  // Nothing to store, so the position is answered at once without a key-store round trip.
  if (n == 0) {
    Bytes out;
    put32(out, std::uint32_t(at >> 32));
    put32(out, std::uint32_t(at));
    return ok(std::move(out));
  }
  // The bytes carried in the command go to the key store first; the answer
  // with the offset follows when the host confirms the store.
  s.write_answer = at;
  KeyStoreRequest r;
  r.kind = 0xDB;
  r.offset = at;
  r.length = n;
  r.data.assign(bytes.begin(), bytes.end());
  return AppletStep::keystore(std::move(r));
}

Container* SkfApplet::Impl::container(Session& s, Application* a, std::uint16_t cid) {
  // Id 0 resolves through last_created of this session, so another process's newest container is
  // never picked; none yet gives null.
  if (cid == 0) {
    // A container created and not reopened is addressed as 00 00: the one
    // this host process created last in the application.
    auto it = s.last_created.find(a->id);
    if (it == s.last_created.end()) return nullptr;
    cid = it->second;
  }
  return a->container(cid);
}

}  // namespace sdsim::skf
