/*
 * Converts a Card to and from one byte string, and finds its applications and containers by name
 * or id. Writer appends big-endian integers and length-prefixed strings and blobs. Reader reads
 * them back with a sticky failure flag, so after a short input every later read yields zero or
 * empty instead of reading past the end. serialize and deserialize must handle the same fields in
 * the same order, so a change to one needs the same change to the other.
 */
#include "skf_card_state.h"

#include <cstring>

namespace sdsim::skf {

// Each lookup scans in order and returns the first match or nullptr; the pointer stays valid only
// until the vector it points into grows or is reordered.
File* Application::file(const std::string& n) {
  for (auto& f : files) if (f.name == n) return &f;
  return nullptr;
}
Container* Application::container(const std::string& n) {
  for (auto& c : containers) if (c.name == n) return &c;
  return nullptr;
}
Container* Application::container(std::uint16_t cid) {
  for (auto& c : containers) if (c.id == cid) return &c;
  return nullptr;
}
Application* Card::app(const std::string& n) {
  for (auto& a : apps) if (a.name == n) return &a;
  return nullptr;
}
Application* Card::app(std::uint16_t aid) {
  for (auto& a : apps) if (a.id == aid) return &a;
  return nullptr;
}

namespace {

constexpr char kMagic[8] = {'S', 'K', 'F', 'C', 'A', 'R', 'D', '1'};
constexpr std::uint32_t kMaxBlob = 1u << 20;  // no field of a card is larger

class Writer {
 public:
  void u8(std::uint8_t v) { out.push_back(v); }
  // Most significant byte first: u32(0x01020304) appends 01 02 03 04, since each wider writer is
  // built from two narrower ones.
  void u16(std::uint16_t v) { u8(std::uint8_t(v >> 8)); u8(std::uint8_t(v)); }
  void u32(std::uint32_t v) { u16(std::uint16_t(v >> 16)); u16(std::uint16_t(v)); }
  void u64(std::uint64_t v) { u32(std::uint32_t(v >> 32)); u32(std::uint32_t(v)); }
  void raw(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  // A 4-byte length comes before the bytes, so an empty blob or string takes exactly four zero
  // bytes.
  void blob(const Bytes& b) { u32(std::uint32_t(b.size())); raw(b.data(), b.size()); }
  void str(const std::string& s) { u32(std::uint32_t(s.size())); raw(s.data(), s.size()); }
  Bytes out;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ == in_.size(); }
  // Once take() has failed it keeps failing, so this returns 0 and the wider readers below combine
  // zeros.
  std::uint8_t u8() { return take(1) ? in_[pos_ - 1] : 0; }
  std::uint16_t u16() { std::uint16_t h = u8(); return std::uint16_t(h << 8 | u8()); }
  std::uint32_t u32() { std::uint32_t h = u16(); return h << 16 | u16(); }
  std::uint64_t u64() { std::uint64_t h = u32(); return h << 32 | u32(); }
  void raw(void* p, std::size_t n) {
    if (take(n)) std::memcpy(p, in_.data() + pos_ - n, n);
  }
  Bytes blob() {
    std::uint32_t n = u32();
    // A length above 1 MiB is refused before the bounds check, so a corrupt length cannot ask for
    // a huge copy; strings come through here and share the limit.
    if (n > kMaxBlob || !take(n)) { ok_ = false; return {}; }
    return Bytes(in_.begin() + std::ptrdiff_t(pos_ - n), in_.begin() + std::ptrdiff_t(pos_));
  }
  std::string str() {
    Bytes b = blob();
    return std::string(b.begin(), b.end());
  }

 private:
  bool take(std::size_t n) {
    // Comparing the remaining count instead of pos_ + n cannot wrap, and a failed take leaves pos_
    // where it was.
    if (!ok_ || in_.size() - pos_ < n) { ok_ = false; return false; }
    pos_ += n;
    return true;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// A PIN takes 19 bytes: the 16-byte key, then max, remain and the default flag as one byte each.
void put(Writer& w, const Pin& p) { w.raw(p.key.data(), 16); w.u8(p.max); w.u8(p.remain); w.u8(p.is_default); }
void get(Reader& r, Pin& p) { r.raw(p.key.data(), 16); p.max = r.u8(); p.remain = r.u8(); p.is_default = r.u8() != 0; }
// Both halves of the pair are written even when present is false, so each EccPair always takes 97
// bytes.
void put(Writer& w, const EccPair& k) { w.u8(k.present); w.raw(k.d.data(), 32); w.raw(k.pub.data(), 64); }
void get(Reader& r, EccPair& k) { k.present = r.u8() != 0; r.raw(k.d.data(), 32); r.raw(k.pub.data(), 64); }

}  // namespace

// Layout: magic, label, serial, device key, the two device-auth counters, next_app, keystore_next,
// then an application count and each application.
Bytes serialize(const Card& card) {
  Writer w;
  w.raw(kMagic, sizeof kMagic);
  w.str(card.label);
  w.str(card.serial);
  w.raw(card.devkey.data(), 16);
  w.u8(card.devauth_max);
  w.u8(card.devauth_remain);
  w.u16(card.next_app);
  w.u64(card.keystore_next);
  w.u32(std::uint32_t(card.apps.size()));
  for (const auto& a : card.apps) {
    w.u16(a.id);
    w.str(a.name);
    put(w, a.admin);
    put(w, a.user);
    w.u32(a.create_rights);
    w.u16(a.next_container);
    w.u32(std::uint32_t(a.files.size()));
    for (const auto& f : a.files) {
      w.str(f.name);
      w.u32(f.size);
      w.u32(f.read_rights);
      w.u32(f.write_rights);
      w.u64(f.offset);
    }
    w.u32(std::uint32_t(a.containers.size()));
    for (const auto& c : a.containers) {
      w.u16(c.id);
      w.str(c.name);
      w.u8(c.type);
      put(w, c.sign);
      put(w, c.enc);
      w.blob(c.cert[0]);
      w.blob(c.cert[1]);
      w.blob(c.rsa_der);
    }
  }
  return std::move(w.out);
}

std::optional<Card> deserialize(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  char magic[sizeof kMagic];
  r.raw(magic, sizeof magic);
  // The magic is checked before anything else, so bytes of another format are refused before any
  // length inside them is trusted.
  if (!r.ok() || std::memcmp(magic, kMagic, sizeof magic) != 0) return std::nullopt;
  Card card;
  card.label = r.str();
  card.serial = r.str();
  r.raw(card.devkey.data(), 16);
  card.devauth_max = r.u8();
  card.devauth_remain = r.u8();
  card.next_app = r.u16();
  card.keystore_next = r.u64();
  std::uint32_t napps = r.u32();
  // Each loop also stops once the reader has failed, so a corrupt count cannot run through
  // billions of empty entries.
  for (std::uint32_t i = 0; i < napps && r.ok(); ++i) {
    Application a;
    a.id = r.u16();
    a.name = r.str();
    get(r, a.admin);
    get(r, a.user);
    a.create_rights = r.u32();
    a.next_container = r.u16();
    std::uint32_t nfiles = r.u32();
    for (std::uint32_t j = 0; j < nfiles && r.ok(); ++j) {
      File f;
      f.name = r.str();
      f.size = r.u32();
      f.read_rights = r.u32();
      f.write_rights = r.u32();
      f.offset = r.u64();
      a.files.push_back(std::move(f));
    }
    std::uint32_t nconts = r.u32();
    for (std::uint32_t j = 0; j < nconts && r.ok(); ++j) {
      Container c;
      c.id = r.u16();
      c.name = r.str();
      c.type = r.u8();
      get(r, c.sign);
      get(r, c.enc);
      c.cert[0] = r.blob();
      c.cert[1] = r.blob();
      c.rsa_der = r.blob();
      a.containers.push_back(std::move(c));
    }
    card.apps.push_back(std::move(a));
  }
  // A failed read anywhere, or bytes left over after the last application, makes the whole state
  // invalid.
  if (!r.ok() || !r.at_end()) return std::nullopt;
  return card;
}

}  // namespace sdsim::skf
