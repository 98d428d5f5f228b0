// The device identity a client sends, encrypted, as SCOOKIE: "a=3&b=...&e=..." in its full form
// (no client id yet: b=0 with IMEI, IMSI, screen, model...) or its short form (b=<client id>).
// Used by the server to tell devices apart.
#pragma once

#include <optional>
#include <string>

namespace orvi::newsd {

struct Identity {
  std::string protocol;  // a
  std::string uid;       // b; empty in the full form (b=0)
  std::string imei;      // c
  std::string imsi;      // d
  std::string version;   // e: the client version
  std::string platform;  // f
  std::string os;        // g
  std::string screen;    // h
  std::string model;     // i
  std::string channel;   // j
  std::string position;  // m
  std::string build;     // o
  bool shortForm() const { return !uid.empty(); }
};

// nullopt (and the reason in *why) when the text is not an identity query: keys out of order,
// repeated or unknown, a missing a, b or e, a key the short form does not carry, a malformed
// IMEI, client id or position, or control characters in a value.
std::optional<Identity> ParseIdentity(const std::string& query, std::string* why = nullptr);

// Client ids the server hands out and accepts: letters, digits, "_" and "-", at most 64.
bool IsValidUid(const std::string& uid);

}  // namespace orvi::newsd
