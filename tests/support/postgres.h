// Test support: a PostgreSQL cluster of its own in a temporary folder, from the Debian packages
// (/usr/lib/postgresql/<version>/bin), run as nobody when the tests run as root. It listens only
// on a unix socket in its folder, so clusters of tests side by side never meet.
#pragma once

#include <memory>
#include <string>

#include "tests/support/devicetest.h"

namespace orvi::test {

class Postgres {
 public:
  Postgres();  // initdb and start; ready() tells whether it serves
  ~Postgres();  // stops it and removes the folder
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  bool ready() const { return ready_; }
  // What went wrong, for a test's message.
  const std::string& why() const { return why_; }
  // A new empty database; its "postgresql://" URL, empty on failure.
  std::string CreateDatabase(const std::string& name);
  std::string Url(const std::string& database) const;
  // The rows of one SQL statement in the database, as psql -At prints them ("" on failure).
  std::string Query(const std::string& database, const std::string& sql) const;
  // Stops the server (a fast shutdown: clients are cut off) and starts it again on the same data.
  void Stop();
  bool Start();

 private:
  std::vector<std::string> AsOwner(const std::string& program) const;
  std::string bin_;
  std::string dir_;
  std::unique_ptr<Program> server_;
  bool ready_ = false;
  std::string why_;
};

}  // namespace orvi::test
