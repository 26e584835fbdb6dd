// A second, independent connection to a vault database, for reading (or changing) the
// file the way another program would, beside or after the agent. Every failure is a
// test failure (ADD_FAILURE), never an exception.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orv::testing {

class RawDb {
 public:
  enum class Mode { kReadWrite, kReadOnly };

  // kReadOnly leaves the file exactly as it is (no checkpoint on close).
  explicit RawDb(const std::filesystem::path& path, Mode mode = Mode::kReadWrite) {
    const int flags = mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY
                                              : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(reinterpret_cast<const char*>(path.u8string().c_str()), &db_, flags, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Every row of `sql` with `params` bound as text to ?1, ?2, ...: columns joined with
  // "|", NULL written as "<null>".
  std::vector<std::string> rows(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += "|";
        const auto* t = sqlite3_column_text(st, i);
        row += t != nullptr ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i))
                            : "<null>";
      }
      out.push_back(row);
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return out;
  }

  // The first row of `sql`, or "<none>".
  std::string one(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto r = rows(sql, params);
    return r.empty() ? "<none>" : r.front();
  }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "");
    }
    sqlite3_free(err);
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace orv::testing
