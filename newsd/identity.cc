/*
 * Turns an identity query into an Identity, or gives the reason for refusing it. ParseIdentity
 * walks the text once, letting NextPair find where each value ends, and checks key order while it
 * fills the fields. Checks that need the whole text follow: required keys, what the short form may
 * carry, and the shape of client id, IMEI and position. All of it works on the arguments alone,
 * with no shared state.
 */
#include "newsd/identity.h"

#include <cstring>

namespace orvi::newsd {
namespace {

// The keys in the one order clients write them.
constexpr char kOrder[] = "abcdefghijmo";

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Values are 8-bit text in the device's code page; only control characters are out of place.
bool PlainText(const std::string& s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// "G<longitude>,<latitude>" or "S<cell id>,<location area code>".
bool ValidPosition(const std::string& m) {
  // The comma needs text on both sides and may occur once: "G1,2" passes, "G,12" and "G1,2,3" do
  // not. The parts are not checked to be numbers.
  if (m.size() < 4 || (m[0] != 'G' && m[0] != 'S')) return false;
  size_t comma = m.find(',');
  return comma != std::string::npos && comma > 1 && comma + 1 < m.size() &&
         m.find(',', comma + 1) == std::string::npos;
}

// Values go in unescaped (a model may be "AT&T Tilt"), so only an "&" that starts a known key
// ends a value.
size_t NextPair(const std::string& query, size_t from) {
  // In "i=AT&T Tilt&j=x" the first "&" is followed by "T ", so the model stays whole and ends
  // before "&j=". A value that itself holds "&j=" is split there.
  for (size_t amp = query.find('&', from); amp != std::string::npos;
       amp = query.find('&', amp + 1)) {
    // The null test is needed because strchr also finds the terminator of kOrder.
    if (amp + 2 < query.size() && query[amp + 1] != '\0' &&
        std::strchr(kOrder, query[amp + 1]) != nullptr && query[amp + 2] == '=') {
      return amp;
    }
  }
  return std::string::npos;
}

std::optional<Identity> Fail(std::string* why, const char* reason) {
  if (why) *why = reason;
  return std::nullopt;
}

}  // namespace

bool IsValidUid(const std::string& uid) {
  if (uid.empty() || uid.size() > 64) return false;
  for (char c : uid) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<Identity> ParseIdentity(const std::string& query, std::string* why) {
  Identity id;
  std::string seen;
  int lastRank = -1;
  size_t pos = 0;
  // With "<=" an empty query still enters once and fails as a part without key=value.
  while (pos <= query.size()) {
    size_t amp = NextPair(query, pos);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.size() < 2 || pair[1] != '=') return Fail(why, "a part is not key=value");
    char key = pair[0];
    std::string value = pair.substr(2);
    const char* at = std::strchr(kOrder, key);
    if (key == '\0' || at == nullptr) return Fail(why, "unknown key");
    int rank = static_cast<int>(at - kOrder);
    // "a=3&b=0&e=1" gives the ranks 0, 1 and 4. A repeated key has an equal rank, so one test
    // catches both faults.
    if (rank <= lastRank) return Fail(why, "keys repeated or out of order");
    if (lastRank == -1 && key != 'a') return Fail(why, "does not start with a");
    lastRank = rank;
    seen += key;
    if (!PlainText(value)) return Fail(why, "control characters in a value");
    switch (key) {
      case 'a': id.protocol = value; break;
      // "b=0" and "b=" both leave uid empty, which means the full form; that is why the later test
      // for a missing b looks at seen.
      case 'b': id.uid = value == "0" ? std::string() : value; break;
      case 'c': id.imei = value; break;
      case 'd': id.imsi = value; break;
      case 'e': id.version = value; break;
      case 'f': id.platform = value; break;
      case 'g': id.os = value; break;
      case 'h': id.screen = value; break;
      case 'i': id.model = value; break;
      case 'j': id.channel = value; break;
      case 'm': id.position = value; break;
      case 'o': id.build = value; break;
    }
    if (amp == query.size()) break;
  }
  if (!AllDigits(id.protocol)) return Fail(why, "protocol level is not a number");
  if (seen.find('b') == std::string::npos) return Fail(why, "no client id (b)");
  if (id.version.empty()) return Fail(why, "no client version (e)");
  if (!id.uid.empty()) {
    if (!IsValidUid(id.uid)) return Fail(why, "malformed client id");
    for (char k : seen) {
      if (std::strchr("abem", k) == nullptr) return Fail(why, "short form with full-form keys");
    }
  }
  // An absent IMEI passes, but an empty "c=" is refused, since AllDigits needs at least one digit.
  if (seen.find('c') != std::string::npos &&
      (!AllDigits(id.imei) || (id.imei.size() != 15 && id.imei.size() != 17))) {
    return Fail(why, "malformed IMEI");
  }
  if (seen.find('m') != std::string::npos && !ValidPosition(id.position)) {
    return Fail(why, "malformed position");
  }
  return id;
}

}  // namespace orvi::newsd
