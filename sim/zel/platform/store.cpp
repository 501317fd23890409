/*
 * Wraps one SQLite connection in a Db, with Stmt as a prepared statement that binds values by
 * position and reads columns by index, and lays out every table the platform keeps. A Db opens or
 * creates its file in WAL mode with foreign keys on. Stmt keeps the Db's raw handle, so each Stmt
 * must be destroyed before its Db. Failures in opening, preparing, executing or stepping all
 * become std::runtime_error carrying SQLite's message.
 */
#include "store.h"

#include <stdexcept>

namespace zelp {

Db::Db(const std::string& path) {
  // FULLMUTEX makes SQLite serialize use of this one connection across threads; CREATE makes a
  // missing file on first start.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open can still return a handle that holds the error text. Only a null handle means
    // SQLite could not allocate one. Either way the handle is closed before the throw.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open database: " + msg);
  }
  // Waits up to 5000 ms for another connection's lock before a statement fails as busy, instead of
  // failing at once.
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA foreign_keys=ON");
}

Db::~Db() { sqlite3_close(db_); }

void Db::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // sqlite3_exec allocates the error message, so it is copied and freed before throwing.
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    throw std::runtime_error("sql: " + msg);
  }
}

Db::Stmt::Stmt(Db& db, const char* sql) : db_(db.db_) {
  // A length of -1 makes SQLite read the SQL up to its terminating NUL. When the constructor
  // throws, the destructor does not run for this object.
  if (sqlite3_prepare_v2(db_, sql, -1, &st_, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("sql prepare: ") + sqlite3_errmsg(db_));
}
Db::Stmt::~Stmt() { sqlite3_finalize(st_); }

Db::Stmt& Db::Stmt::bind(int i, const std::string& s) {
  // Indices start at 1, as SQLite numbers parameters. SQLITE_TRANSIENT makes SQLite copy the
  // bytes, so the caller's string may go away before step.
  sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  return *this;
}
Db::Stmt& Db::Stmt::bind(int i, std::int64_t v) {
  sqlite3_bind_int64(st_, i, v);
  return *this;
}
Db::Stmt& Db::Stmt::bind_blob(int i, const std::vector<std::uint8_t>& b) {
  // The bytes are copied at bind time, as with text.
  sqlite3_bind_blob(st_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
  return *this;
}
bool Db::Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any code other than a row or done throws, for example busy after the timeout or a constraint
  // violation.
  throw std::runtime_error(std::string("sql step: ") + sqlite3_errmsg(db_));
}
void Db::Stmt::run() {
  while (step()) {
  }
}
std::string Db::Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  // A NULL column yields an empty string. The length comes from sqlite3_column_bytes, called after
  // the text conversion, so bytes after an embedded NUL are kept.
  return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col)) : std::string();
}
std::int64_t Db::Stmt::integer(int col) const { return sqlite3_column_int64(st_, col); }
std::vector<std::uint8_t> Db::Stmt::blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  // NULL and zero-length blobs both give an empty vector.
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

void create_schema(Db& db) {
  // Every table uses IF NOT EXISTS, so running this on each start leaves existing data alone.
  // INSERT OR IGNORE seeds the two organisations, one with open 1 and one with 0, only when their
  // codes are absent, and never overwrites rows already there.
  db.exec(R"(
CREATE TABLE IF NOT EXISTS accounts(
  party TEXT PRIMARY KEY, app_type INTEGER, app_account TEXT, csp_id TEXT,
  spm_id TEXT, sign_pub BLOB, enc_pub BLOB);
CREATE TABLE IF NOT EXISTS challenges(
  id TEXT PRIMARY KEY, party TEXT, challenge BLOB, expires INTEGER);
CREATE TABLE IF NOT EXISTS tokens(
  hash BLOB PRIMARY KEY, party TEXT, expires INTEGER);
CREATE TABLE IF NOT EXISTS keys(
  key_tag TEXT PRIMARY KEY, key_sn INTEGER, key_len INTEGER, key BLOB, kind TEXT, created INTEGER);
CREATE TABLE IF NOT EXISTS key_parties(
  key_tag TEXT, party TEXT, PRIMARY KEY(key_tag, party));
CREATE TABLE IF NOT EXISTS sessions(
  session_id TEXT, business INTEGER, party_a TEXT, party_b TEXT, key_tag TEXT,
  PRIMARY KEY(session_id, business, party_a, party_b));
CREATE TABLE IF NOT EXISTS groups(
  group_id TEXT PRIMARY KEY, owner TEXT, name TEXT, create_time TEXT, key_tag TEXT,
  apply_limit INTEGER DEFAULT -1, last_time TEXT DEFAULT '');
CREATE TABLE IF NOT EXISTS group_members(
  group_id TEXT, party TEXT, app_type INTEGER, app_account TEXT, csp_id TEXT,
  PRIMARY KEY(group_id, party));
CREATE TABLE IF NOT EXISTS apply_records(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, group_id TEXT, party TEXT, app_type INTEGER,
  app_account TEXT, csp_id TEXT, apply_time TEXT);
CREATE TABLE IF NOT EXISTS users(
  account TEXT PRIMARY KEY, salt BLOB, hash BLOB, iterations INTEGER, failures INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS user_tokens(
  hash BLOB PRIMARY KEY, account TEXT, expires INTEGER);
CREATE TABLE IF NOT EXISTS user_info(
  account TEXT PRIMARY KEY, phone TEXT DEFAULT '', mail TEXT DEFAULT '', sex INTEGER DEFAULT 0,
  nickname TEXT DEFAULT '', birthday TEXT DEFAULT '', city TEXT DEFAULT '');
CREATE TABLE IF NOT EXISTS verify_codes(
  receiver TEXT PRIMARY KEY, hash BLOB, expires INTEGER);
CREATE TABLE IF NOT EXISTS img_codes(
  id TEXT PRIMARY KEY, hash BLOB, expires INTEGER);
CREATE TABLE IF NOT EXISTS orgs(
  code TEXT PRIMARY KEY, name TEXT, open INTEGER);
CREATE TABLE IF NOT EXISTS org_members(
  code TEXT, account TEXT, status INTEGER, PRIMARY KEY(code, account));
CREATE TABLE IF NOT EXISTS fills(
  key_tag TEXT PRIMARY KEY, account TEXT, spm_id TEXT, key BLOB, reported_sn INTEGER DEFAULT 0, created INTEGER);
INSERT OR IGNORE INTO orgs(code, name, open) VALUES('KORU-OPEN', 'Koru open demo organisation', 1),
  ('KORU-REVIEW', 'Koru reviewed demo organisation', 0);
)");
}

}  // namespace zelp
