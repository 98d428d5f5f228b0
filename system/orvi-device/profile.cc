// orvi-device profile verbs: what the phone measures — signal, radio, identity, screen, OS,
// position, serving cell — and the connection manager's state, as the ports read them.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/codepage.h"
#include "platform/connmgr.h"
#include "platform/lasterror.h"
#include "platform/phone.h"
#include "platform/registry.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

using platform::RegKey;
using platform::RootKey;

// Reports a registry error and returns 1, the exit code for a failed operation, as opposed to the
// 2 of Usage.
int Fail(const std::string& what, long rc) {
  std::fprintf(stderr, "orvi-device: %s failed (error %ld)\n", what.c_str(), rc);
  return 1;
}

// Creates the key when it is missing, so a verb works on an empty device root. The result is
// already an exit code and the error is already printed: callers chain writes with "if (!rc)" and
// just return it.
int SetDword(const char* key, const char* name, uint32_t value) {
  RegKey reg;
  long rc = RegKey::Create(RootKey::kLocalMachine, key, &reg);
  if (rc == 0) rc = reg.SetDword(name, value);
  return rc == 0 ? 0 : Fail(std::string("writing ") + key + "\\" + name, rc);
}

// The string counterpart of SetDword, with the same exit codes. It stores the text as given, so
// any check on the form of the value belongs in the verb.
int SetString(const char* key, const char* name, const std::string& value) {
  RegKey reg;
  long rc = RegKey::Create(RootKey::kLocalMachine, key, &reg);
  if (rc == 0) rc = reg.SetString(name, value);
  return rc == 0 ? 0 : Fail(std::string("writing ") + key + "\\" + name, rc);
}

// Deleting what is not there is fine.
int Delete(const std::string& key, const char* name) {
  // Both the key and the value may be missing, hence the two tests for "not found"; any other
  // error is reported.
  RegKey reg;
  long rc = RegKey::Open(RootKey::kLocalMachine, key, &reg);
  if (rc == platform::kErrorFileNotFound) return 0;
  if (rc == 0) rc = reg.DeleteValue(name);
  if (rc == platform::kErrorFileNotFound) return 0;
  return rc == 0 ? 0 : Fail("deleting " + key + "\\" + name, rc);
}

// False when the key or the value cannot be read. Several callers ignore the result and rely on
// the default they put into *value beforehand, such as present = 1 in Gps and Cell.
bool GetDword(const std::string& key, const char* name, uint32_t* value) {
  RegKey reg;
  return RegKey::Open(RootKey::kLocalMachine, key, &reg) == 0 && reg.QueryDword(name, value) == 0;
}

// The fallback answers for any failure, whether the key is missing or the value cannot be read as
// a string. A stored empty string is returned as it is.
std::string GetString(const std::string& key, const char* name, const std::string& fallback) {
  RegKey reg;
  std::string value;
  if (RegKey::Open(RootKey::kLocalMachine, key, &reg) != 0 || reg.QueryString(name, &value) != 0) {
    return fallback;
  }
  return value;
}

// Gives the number as decimal text, or the fallback. Callers compare the text, so a fallback of
// "1" makes a missing switch read as on.
std::string DwordText(const std::string& key, const char* name, const char* fallback) {
  uint32_t value = 0;
  return GetDword(key, name, &value) ? std::to_string(value) : fallback;
}

// Narrows ParseNumber to what a registry DWORD holds: 0xFFFFFFFF passes, 0x100000000 does not.
// *value is written on success only.
bool ParseDword(const std::string& text, uint32_t* value) {
  unsigned long long v = 0;
  if (!ParseNumber(text, &v) || v > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Accepts a decimal number from -limit to limit, both ends included. The whole text must be used
// up, so "31.2N" is refused.
bool ParseDegrees(const std::string& text, double limit, double* value) {
  // strtod would consume nothing of an empty text and leave the end pointer on the terminator,
  // which would pass for a valid 0.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // strtod also understands "nan" and "inf". The finite test is what stops "nan", since comparing
  // it with the limit is false.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || std::fabs(v) > limit) return false;
  *value = v;
  return true;
}

// ---- signal, radio -----------------------------------------------------------------------------------

int Signal(const Args& args) {
  // A missing value shows as "none", which is not the same as a stored strength of 0.
  if (args.empty()) {
    std::printf("signal: %s\n", DwordText(platform::kPhoneStateKey, platform::kPhoneSignalStrength, "none").c_str());
    return 0;
  }
  if (args.size() != 1) return Usage("usage: signal [N|none]");
  // "none" removes the value instead of writing a special number, so readers meet a phone that
  // reports no strength at all.
  if (args[0] == "none") return Delete(platform::kPhoneStateKey, platform::kPhoneSignalStrength);
  uint32_t value = 0;
  if (!ParseDword(args[0], &value)) return Usage("signal: '" + args[0] + "' is not a number or 'none'");
  return SetDword(platform::kPhoneStateKey, platform::kPhoneSignalStrength, value);
}

int Radio(const Args& args) {
  uint32_t status = 0;
  // The old status is read even when setting, because the radio switch is one bit of a shared
  // value and the other bits must survive. A missing status counts as 0, which means the radio is
  // on.
  const bool present = GetDword(platform::kPhoneStateKey, platform::kPhoneStatus, &status);
  if (args.empty()) {
    std::printf("radio: %s\n", present && (status & platform::kPhoneStatusRadioOff) ? "off" : "on");
    return 0;
  }
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return Usage("usage: radio [on|off]");
  if (args[0] == "off") {
    status |= platform::kPhoneStatusRadioOff;
  } else {
    status &= ~platform::kPhoneStatusRadioOff;
  }
  return SetDword(platform::kPhoneStateKey, platform::kPhoneStatus, status);
}

// ---- phone identity ------------------------------------------------------------------------------------

int Phone(const Args& args) {
  // Shows what is stored, or "none". TAPI reads as on unless the stored value is 0, and the line
  // name falls back to the standard cellular one.
  if (args.empty()) {
    std::printf("imei: %s\nimsi: %s\nmodel: %s\ntapi: %s\nline: %s\n",
                GetString(platform::kPhoneKey, platform::kPhoneImei, "none").c_str(),
                GetString(platform::kPhoneKey, platform::kPhoneImsi, "none").c_str(),
                GetString(platform::kPhoneKey, platform::kPhoneModel, "none").c_str(),
                DwordText(platform::kPhoneKey, platform::kPhoneTapi, "1") == "0" ? "off" : "on",
                GetString(platform::kPhoneKey, platform::kPhoneLineName, platform::kCellularLineName).c_str());
    return 0;
  }
  const std::string& what = args[0];
  // Stops at the first value that cannot be deleted. The TAPI switch is not in the list, so "phone
  // none" leaves it as it was.
  if (args.size() == 1 && what == "none") {
    // A phone without a SIM or a TAPI answer: the identity values go, the fallbacks answer.
    for (const char* name : {platform::kPhoneImei, platform::kPhoneImsi, platform::kPhoneModel, platform::kPhoneLineName})
      if (int rc = Delete(platform::kPhoneKey, name)) return rc;
    return 0;
  }
  if (what == "tapi") {
    if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) return Usage("usage: phone tapi on|off");
    return SetDword(platform::kPhoneKey, platform::kPhoneTapi, args[1] == "on" ? 1 : 0);
  }
  // Maps the word to its registry value name. An unknown word gives null and ends in the usage
  // error below, as does a known word without a value.
  const char* name = what == "imei"    ? platform::kPhoneImei
                     : what == "imsi"  ? platform::kPhoneImsi
                     : what == "model" ? platform::kPhoneModel
                     : what == "line"  ? platform::kPhoneLineName
                                       : nullptr;
  if (!name || args.size() < 2) {
    return Usage("usage: phone imei|imsi|model|line VALUE|none, phone none, or phone tapi on|off");
  }
  // An IMEI as phones print it may come in groups: "phone imei 352099 001761 481".
  std::string value;
  for (size_t i = 1; i < args.size(); ++i) value += (i > 1 ? " " : "") + args[i];
  // Compared after joining, so only the single word "none" deletes; "phone model none 2" stores
  // the text "none 2".
  if (value == "none") return Delete(platform::kPhoneKey, name);
  return SetString(platform::kPhoneKey, name, value);
}

// ---- screen, os -------------------------------------------------------------------------------------------

int Screen(const Args& args) {
  // Without arguments this asks GetSystemMetrics, not the registry, so it shows the size that
  // programs get from the port.
  if (args.empty()) {
    std::printf("screen: %dx%d\n", platform::GetSystemMetrics(platform::SM_CXSCREEN),
                platform::GetSystemMetrics(platform::SM_CYSCREEN));
    return 0;
  }
  std::string width;
  std::string height;
  // Splits at the first "x": "480x800" gives 480 and 800. Hexadecimal works only in the
  // two-argument form, because "0x1E0x320" would split into "0" and "1E0x320" and be refused.
  if (args.size() == 1 && args[0].find('x') != std::string::npos) {
    width = args[0].substr(0, args[0].find('x'));
    height = args[0].substr(args[0].find('x') + 1);
  } else if (args.size() == 2) {
    width = args[0];
    height = args[1];
  } else {
    return Usage("usage: screen [WIDTHxHEIGHT | WIDTH HEIGHT]");
  }
  uint32_t w = 0;
  uint32_t h = 0;
  // Both numbers are checked before either is written, so a bad height cannot leave a new width
  // behind.
  if (!ParseDword(width, &w) || !ParseDword(height, &h) || w == 0 || h == 0 || w > 65535 || h > 65535) {
    return Usage("screen: width and height must be numbers of pixels from 1 to 65535");
  }
  int rc = SetDword(platform::kDisplayKey, platform::kDisplayWidth, w);
  return rc ? rc : SetDword(platform::kDisplayKey, platform::kDisplayHeight, h);
}

// Shows the version through GetVersionEx, as programs read it, and writes it as three separate
// numbers.
int Os(const Args& args) {
  if (args.empty()) {
    platform::OsVersionInfo os;
    platform::GetVersionEx(&os);
    std::printf("os: %u.%u build %u\n", os.dwMajorVersion, os.dwMinorVersion, os.dwBuildNumber);
    return 0;
  }
  if (args.size() != 2) return Usage("usage: os [MAJOR.MINOR BUILD]");
  size_t dot = args[0].find('.');
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  // The missing dot is tested first, as the substr calls depend on its position. "5.2" gives 5 and
  // 2; "5.2.1" is refused because "2.1" is not a whole number.
  if (dot == std::string::npos || !ParseDword(args[0].substr(0, dot), &major) ||
      !ParseDword(args[0].substr(dot + 1), &minor) || !ParseDword(args[1], &build)) {
    return Usage("os: expected a version such as '5.2' and a build number such as 21234");
  }
  // Each write runs only if the one before succeeded. A failure midway leaves the earlier values
  // changed, so repeat the command after an error.
  int rc = SetDword(platform::kOsKey, platform::kOsMajor, major);
  if (!rc) rc = SetDword(platform::kOsKey, platform::kOsMinor, minor);
  return rc ? rc : SetDword(platform::kOsKey, platform::kOsBuild, build);
}

// ---- gps, cell -----------------------------------------------------------------------------------------------

int Gps(const Args& args) {
  // Tells three states apart: "off" when the receiver is marked absent, "none" when it is there
  // but a coordinate is missing, and otherwise the position. A missing present flag counts as
  // present.
  if (args.empty()) {
    uint32_t present = 1;
    GetDword(platform::kGpsKey, platform::kGpsPresent, &present);
    std::string lat = GetString(platform::kGpsKey, platform::kGpsLatitude, "");
    std::string lon = GetString(platform::kGpsKey, platform::kGpsLongitude, "");
    if (!present) {
      std::printf("gps: off\n");
    } else if (lat.empty() || lon.empty()) {
      std::printf("gps: none\n");
    } else {
      std::printf("gps: %s %s\n", lat.c_str(), lon.c_str());
    }
    return 0;
  }
  // "none" and "off" differ only in the present flag. Both delete the coordinates, so an old
  // position does not come back when the receiver is switched on again.
  if (args.size() == 1 && (args[0] == "none" || args[0] == "off")) {
    int rc = SetDword(platform::kGpsKey, platform::kGpsPresent, args[0] == "off" ? 0 : 1);
    if (!rc) rc = Delete(platform::kGpsKey, platform::kGpsLatitude);
    return rc ? rc : Delete(platform::kGpsKey, platform::kGpsLongitude);
  }
  double lat = 0;
  double lon = 0;
  if (args.size() != 2) return Usage("usage: gps [LATITUDE LONGITUDE | none | off]");
  // The parsed numbers serve only as a check. The texts are stored as typed, so "31.230416" keeps
  // its digits and is not rounded on the way.
  if (!ParseDegrees(args[0], 90, &lat) || !ParseDegrees(args[1], 180, &lon)) {
    return Usage("gps: latitude must be -90..90 and longitude -180..180 decimal degrees");
  }
  // Giving a position also marks the receiver present, which undoes an earlier "gps off".
  int rc = SetDword(platform::kGpsKey, platform::kGpsPresent, 1);
  if (!rc) rc = SetString(platform::kGpsKey, platform::kGpsLatitude, args[0]);
  return rc ? rc : SetString(platform::kGpsKey, platform::kGpsLongitude, args[1]);
}

// Works like Gps: an absent radio prints "off", and a cell is shown only when both the identifier
// and the area code are stored. The answer delay shows as 20 ms when none is set.
int Cell(const Args& args) {
  if (args.empty()) {
    uint32_t present = 1;
    uint32_t cell = 0;
    uint32_t area = 0;
    GetDword(platform::kRadioKey, platform::kRadioPresent, &present);
    if (!present) {
      std::printf("cell: off\n");
    } else if (GetDword(platform::kRadioKey, platform::kRadioCellId, &cell) &&
               GetDword(platform::kRadioKey, platform::kRadioAreaCode, &area)) {
      std::printf("cell: %u %u (answer after %s ms)\n", cell, area,
                  DwordText(platform::kRadioKey, platform::kRadioAnswerDelay, "20").c_str());
    } else {
      std::printf("cell: none\n");
    }
    return 0;
  }
  // Clears the cell but leaves a stored answer delay in place; the next "cell CELLID AREACODE"
  // replaces or removes it.
  if (args.size() == 1 && (args[0] == "none" || args[0] == "off")) {
    int rc = SetDword(platform::kRadioKey, platform::kRadioPresent, args[0] == "off" ? 0 : 1);
    if (!rc) rc = Delete(platform::kRadioKey, platform::kRadioCellId);
    return rc ? rc : Delete(platform::kRadioKey, platform::kRadioAreaCode);
  }
  uint32_t cell = 0;
  uint32_t area = 0;
  uint32_t delay = 0;
  // Kept apart from the number so that "--delay 0" is stored as a real 0 and not mistaken for no
  // delay given.
  bool hasDelay = false;
  // The option is recognised only after both numbers; in any other place the command is refused
  // with the usage text.
  if (args.size() == 4 && args[2] == "--delay") {
    if (!ParseDword(args[3], &delay)) return Usage("cell: --delay takes milliseconds");
    hasDelay = true;
  } else if (args.size() != 2) {
    return Usage("usage: cell [CELLID AREACODE [--delay MS] | none | off]");
  }
  if (!ParseDword(args[0], &cell) || !ParseDword(args[1], &area)) {
    return Usage("cell: cell identifier and area code must be numbers");
  }
  int rc = SetDword(platform::kRadioKey, platform::kRadioPresent, 1);
  if (!rc) rc = SetDword(platform::kRadioKey, platform::kRadioCellId, cell);
  if (!rc) rc = SetDword(platform::kRadioKey, platform::kRadioAreaCode, area);
  if (!rc) {
    // Without --delay the stored one is deleted, so a delay from an earlier command does not carry
    // over to the new cell.
    rc = hasDelay ? SetDword(platform::kRadioKey, platform::kRadioAnswerDelay, delay)
                  : Delete(platform::kRadioKey, platform::kRadioAnswerDelay);
  }
  return rc;
}

// ---- connection manager, RAS ------------------------------------------------------------------------------------

int ConnMgr(const Args& args) {
  // Only a stored 0 means not ready; a device where this was never set shows as ready.
  if (args.empty()) {
    std::printf("connmgr: %s\n", DwordText(platform::kConnMgrKey, platform::kConnMgrReady, "1") == "0" ? "notready" : "ready");
    return 0;
  }
  if (args.size() != 1 || (args[0] != "ready" && args[0] != "notready")) return Usage("usage: connmgr [ready|notready]");
  return SetDword(platform::kConnMgrKey, platform::kConnMgrReady, args[0] == "ready" ? 1 : 0);
}

// Each destination has a subkey of its own, named as DestinationName writes it. Net and
// PrintDestination both build the path here, so what one writes the other finds.
std::string DestinationKey(const platform::Guid& guid) {
  return std::string(platform::kConnMgrDestinationsKey) + "\\" + platform::DestinationName(guid);
}

// Uses the option spelling that "net" accepts, for example "deny --error 5". A destination never
// configured shows as "allow", because connect is preset to 1.
void PrintDestination(const platform::Guid& guid) {
  const std::string key = DestinationKey(guid);
  uint32_t connect = 1;
  uint32_t error = 0;
  GetDword(key, platform::kConnMgrConnect, &connect);
  GetDword(key, platform::kConnMgrError, &error);
  std::string proxy = GetString(key, platform::kConnMgrProxy, "");
  std::printf("%s: %s", platform::DestinationName(guid).c_str(), connect ? "allow" : "deny");
  if (error) std::printf(" --error %u", error);
  if (!proxy.empty()) std::printf(" --proxy %s", proxy.c_str());
  std::printf("\n");
}

// host:port with a non-empty host and a port of 1..65535.
bool ValidProxy(const std::string& proxy) {
  // Searches from the right, so the port is what follows the last colon. A colon in first place
  // would mean an empty host.
  size_t colon = proxy.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  uint32_t port = 0;
  if (!ParseDword(proxy.substr(colon + 1), &port) || port == 0 || port > 65535) return false;
  return proxy.find_first_of(" /\t") == std::string::npos;
}

int Net(const Args& args) {
  if (args.empty()) {
    // Lists the four fixed destinations. One configured by another GUID is stored all the same but
    // does not appear here.
    for (const auto* guid : {&platform::IID_DestNetInternet, &platform::IID_DestNetCorp,
                             &platform::IID_DestNetWAP, &platform::IID_DestNetSecureWAP}) {
      PrintDestination(*guid);
    }
    RegKey map;
    std::vector<platform::RegValue> hosts;
    if (RegKey::Open(RootKey::kLocalMachine, platform::kConnMgrUrlMapKey, &map) == 0)
      (void)map.EnumValues(&hosts);  // an unreadable map lists no hosts
    for (const platform::RegValue& host : hosts) {
      // Only string values are host mappings; values of other types under the key are passed over.
      if (host.type != platform::RegType::kSz) continue;
      std::printf("map %s %s\n", host.name.c_str(), std::string(host.data.begin(), host.data.end()).c_str());
    }
    std::printf("%s\n", platform::ConnMgrNetworkMetered() ? "metered" : "unmetered");
    return 0;
  }
  const std::string& what = args[0];
  if (args.size() == 1 && (what == "--metered" || what == "--unmetered")) {
    return SetDword(platform::kConnMgrKey, platform::kConnMgrMetered, what == "--metered" ? 1 : 0);
  }
  if (what == "notify") {
    // True for exactly "notify connected --metered". "notify disconnected --metered" therefore
    // fails the count test that follows and gets the usage text.
    const bool metered = args.size() == 3 && args[1] == "connected" && args[2] == "--metered";
    if ((args.size() != 2 && !metered) || (args[1] != "connected" && args[1] != "disconnected")) {
      return Usage("usage: net notify connected [--metered]|disconnected");
    }
    // The network that came up is metered or not: the notice tells the device's new state.
    if (args[1] == "connected") {
      // Written before the notice goes out, so a window that asks about metering while handling it
      // finds the new state. A disconnect leaves the flag alone.
      if (int rc = SetDword(platform::kConnMgrKey, platform::kConnMgrMetered, metered ? 1 : 0)) return rc;
    }
    int posted = platform::PostConnMgrStatus(args[1] == "connected" ? platform::CONNMGR_STATUS_CONNECTED
                                                                      : platform::CONNMGR_STATUS_DISCONNECTED);
    // No listener is a failure for the caller, yet the metered flag written above stays.
    if (posted == 0) {
      std::fprintf(stderr, "orvi-device: net notify: no window is registered for connection notices\n");
      return 1;
    }
    std::printf("notice delivered to %d window(s)\n", posted);
    return 0;
  }
  if (what == "map") {
    if (args.size() != 3) return Usage("usage: net map HOST DEST|none");
    // Tested before the destination lookup, since "none" here is a command to remove the mapping
    // and not a destination name.
    if (args[2] == "none") return Delete(platform::kConnMgrUrlMapKey, args[1].c_str());
    platform::Guid guid;
    if (!platform::DestinationFromName(args[2], &guid)) {
      return Usage("net map: unknown destination '" + args[2] + "' (Internet, Work, WAP, SecureWAP or a GUID)");
    }
    // Stores the name DestinationName gives for the GUID, not the user's own spelling, so the map
    // uses the same names as the destination keys.
    return SetString(platform::kConnMgrUrlMapKey, args[1].c_str(), platform::DestinationName(guid));
  }
  if (what != "allow" && what != "deny") {
    return Usage("usage: net allow|deny DEST [--proxy HOST:PORT] [--error N], net map HOST DEST, net notify connected [--metered]|disconnected, net --metered|--unmetered");
  }
  if (args.size() < 2) return Usage("net " + what + ": which destination (Internet, Work, WAP, SecureWAP or a GUID)?");
  platform::Guid guid;
  if (!platform::DestinationFromName(args[1], &guid)) {
    return Usage("net " + what + ": unknown destination '" + args[1] + "' (Internet, Work, WAP, SecureWAP or a GUID)");
  }
  std::string proxy;
  uint32_t error = 0;
  // Options come in pairs of name and value, hence the step of 2. When one is repeated, the last
  // value counts.
  for (size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return Usage("net " + what + ": " + args[i] + " needs a value");
    // Each option belongs to one action: --proxy to allow and --error to deny. The wrong pairing
    // falls through to "unknown option".
    if (args[i] == "--proxy" && what == "allow") {
      if (!ValidProxy(args[i + 1])) return Usage("net allow: --proxy takes HOST:PORT");
      proxy = args[i + 1];
    } else if (args[i] == "--error" && what == "deny") {
      if (!ParseDword(args[i + 1], &error) || error == 0) return Usage("net deny: --error takes a non-zero error number");
    } else {
      return Usage("net " + what + ": unknown option '" + args[i] + "'");
    }
  }
  // Nothing has been written up to this point, so a bad option leaves the destination as it was.
  const std::string key = DestinationKey(guid);
  int rc = SetDword(key.c_str(), platform::kConnMgrConnect, what == "allow" ? 1 : 0);
  if (!rc) {
    // An error of 0 means none was given and removes the stored one. After "net deny Work --error
    // 5", a plain "net allow Work" thus leaves no 5 behind.
    rc = error ? SetDword(key.c_str(), platform::kConnMgrError, error) : Delete(key, platform::kConnMgrError);
  }
  if (!rc) {
    // The proxy is replaced or removed in the same way, so a deny also drops the proxy of an
    // earlier allow.
    rc = proxy.empty() ? Delete(key, platform::kConnMgrProxy)
                       : SetString(key.c_str(), platform::kConnMgrProxy, proxy);
  }
  return rc;
}

int Ras(const Args& args) {
  if (args.empty()) {
    std::vector<platform::RasConn> conns;
    // A failing enumeration is a state that can be set with "ras fail", so it is printed as such
    // and the exit code stays 0.
    if (platform::RasEnumConnections(&conns) != 0) {
      std::printf("ras: fail\n");
      return 0;
    }
    std::printf("ras:");
    for (const auto& c : conns) std::printf(" %s", c.szEntryName.c_str());
    std::printf(conns.empty() ? " none\n" : "\n");
    return 0;
  }
  // These words are special only when alone; "ras none Home" stores two entries. Both delete the
  // list, and only "fail" sets the flag that makes the enumeration fail.
  if (args.size() == 1 && (args[0] == "none" || args[0] == "fail")) {
    int rc = SetDword(platform::kConnMgrKey, platform::kConnMgrRasEnumFails, args[0] == "fail" ? 1 : 0);
    return rc ? rc : Delete(platform::kConnMgrKey, platform::kConnMgrRasEntries);
  }
  std::string joined;
  for (const auto& name : args) {
    // The names are stored in one string separated by ";", so a name containing it would be read
    // back as two. Length is counted in UTF-16 units, not in bytes.
    if (name.empty() || name.find(';') != std::string::npos ||
        platform::Utf16Length(name) > platform::kRasMaxEntryName) {
      return Usage("ras: entry names are 1 to 20 characters without ';'");
    }
    // "ras Home Work" becomes "Home;Work". An empty string can only mean the first name, as empty
    // names were refused above.
    joined += (joined.empty() ? "" : ";") + name;
  }
  // Naming entries also ends an earlier "ras fail"; otherwise the new list would be stored but the
  // enumeration would go on failing.
  int rc = SetDword(platform::kConnMgrKey, platform::kConnMgrRasEnumFails, 0);
  return rc ? rc : SetString(platform::kConnMgrKey, platform::kConnMgrRasEntries, joined);
}

// These objects register the verbs before main runs. Those with a null function only add help
// lines to a verb whose handler is registered beside them, so each name needs one entry with a
// function.
VerbRegistrar signal("signal", "signal [N|none]", Signal);
VerbRegistrar radio("radio", "radio [on|off]", Radio);
VerbRegistrar phone("phone", "phone [imei|imsi|model|line VALUE|none] [tapi on|off]", Phone);
VerbRegistrar phoneNone("phone", "phone none                  (removes the whole identity)", nullptr);
VerbRegistrar screen("screen", "screen [WIDTHxHEIGHT]", Screen);
VerbRegistrar os("os", "os [MAJOR.MINOR BUILD]", Os);
VerbRegistrar gps("gps", "gps [LATITUDE LONGITUDE | none | off]", Gps);
VerbRegistrar cell("cell", "cell [CELLID AREACODE [--delay MS] | none | off]", Cell);
VerbRegistrar connmgr("connmgr", "connmgr [ready|notready]", ConnMgr);
VerbRegistrar netAllow("net", "net [allow|deny DEST [--proxy HOST:PORT] [--error N]]", Net);
VerbRegistrar netMap("net", "net map HOST DEST|none", nullptr);
VerbRegistrar netNotify("net", "net notify connected [--metered]|disconnected", nullptr);
VerbRegistrar netMetered("net", "net --metered|--unmetered  (whether the data network charges by the byte)", nullptr);
VerbRegistrar ras("ras", "ras [NAME... | none | fail]", Ras);

}  // namespace
}  // namespace orvi::device
