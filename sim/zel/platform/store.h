// The platform's state in one SQLite database. Every statement binds its
// values; nothing from a request is ever pasted into SQL text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelp {

class Db {
 public:
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // One prepared statement with positional text/integer/blob binds.
  class Stmt {
   public:
    Stmt(Db& db, const char* sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt& bind(int i, const std::string& s);
    Stmt& bind(int i, std::int64_t v);
    Stmt& bind_blob(int i, const std::vector<std::uint8_t>& b);
    bool step();  // true while a row is there
    void run();   // steps to the end; throws on an error
    std::string text(int col) const;
    std::int64_t integer(int col) const;
    std::vector<std::uint8_t> blob(int col) const;

   private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
  };

  void exec(const char* sql);
  std::int64_t last_id() const { return sqlite3_last_insert_rowid(db_); }
  std::mutex& lock() { return mu_; }

 private:
  sqlite3* db_ = nullptr;
  std::mutex mu_;
};

// A transaction that rolls back unless committed.
class Tx {
 public:
  explicit Tx(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  ~Tx() {
    if (!done_) {
      try {
        db_.exec("ROLLBACK");
      } catch (...) {
      }
    }
  }
  void commit() {
    db_.exec("COMMIT");
    done_ = true;
  }

 private:
  Db& db_;
  bool done_ = false;
};

void create_schema(Db& db);

}  // namespace zelp
