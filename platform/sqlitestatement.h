// The parameter and column helpers of a prepared SQLite statement, shared by the platform's two
// databases (the registry and the message store). Preparing, stepping and freeing the statement
// stay with each: the registry keeps its statements prepared, the store finalizes its own.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

template <typename Self>
class SqliteStatement {
 public:
  Self& Bind(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return self();
  }
  Self& Bind(int i, std::string_view v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return self();
  }
  // An empty blob is bound as one, not as NULL.
  Self& BindBlob(int i, const void* data, size_t size) {
    sqlite3_bind_blob(stmt_, i, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
    return self();
  }
  Self& BindBlob(int i, const std::vector<uint8_t>& v) { return BindBlob(i, v.data(), v.size()); }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
  }
  std::vector<uint8_t> Blob(int col) {
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, col)) : std::vector<uint8_t>();
  }

 protected:
  sqlite3_stmt* stmt_ = nullptr;

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace platform
