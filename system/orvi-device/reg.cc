// orvi-device reg: read and change the device registry.
#include <cstdio>
#include <string>

#include "platform/registry.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

using platform::RegKey;
using platform::RegType;
using platform::RegValue;

// Two lowercase digits per byte, high half first and without separators, the form ParseHex reads
// back: the bytes 10 and 255 give "0aff". Empty data gives an empty string.
std::string Hex(const std::vector<uint8_t>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Puts "0x" before each pair of digits and lets ParseNumber judge it, so "0aff" is read as 0x0a
// and 0xff. Empty text is valid and gives no bytes; an odd length is refused. After a false
// return, out may already hold the bytes before the bad pair.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned long long byte;
    if (!ParseNumber("0x" + text.substr(i, 2), &byte)) return false;
    out->push_back(static_cast<uint8_t>(byte));
  }
  return true;
}

std::string Show(const RegValue& v) {
  switch (v.type) {
    case RegType::kDword:
      // The bytes are stored lowest first: 44, 1, 0, 0 gives 44 + 256 = 300. The cast on the top
      // byte makes the whole sum unsigned, so four bytes of 255 print as 4294967295 and not as -1.
      if (v.data.size() == 4)
        return std::to_string(v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                              static_cast<uint32_t>(v.data[3]) << 24);
      // A dword that is not four bytes long has no number to show, so its raw bytes are printed.
      return Hex(v.data);
    case RegType::kSz:
      return std::string(v.data.begin(), v.data.end());
    case RegType::kBinary:
      return Hex(v.data);
  }
  return Hex(v.data);
}

const char* TypeName(RegType type) {
  switch (type) {
    case RegType::kDword:
      return "dword";
    case RegType::kSz:
      return "sz";
    case RegType::kBinary:
      return "binary";
  }
  return "?";
}

// Errors go to stderr, which keeps stdout for data alone. Returning 1 lets a caller end with
// "return Fail(...)".
int Fail(const std::string& what, long rc) {
  std::fprintf(stderr, "orvi-device: %s (error %ld)\n", what.c_str(), rc);
  return 1;
}

// Operation, argument count and root are checked in that order before a key is touched, so a
// mistyped command changes nothing. Each operation then checks its own exact count, since the
// number of arguments differs between them.
int Reg(const Args& args) {
  if (args.empty()) return Usage("usage: reg get|set|delete|list ROOT KEY ...");
  const std::string& op = args[0];
  if (op != "get" && op != "set" && op != "delete" && op != "list")
    return Usage("unknown reg operation '" + op + "' (get, set, delete or list)");
  platform::RootKey root;
  if (args.size() < 3) return Usage("reg " + op + ": ROOT and KEY are needed");
  if (!platform::ParseRootKey(args[1], &root)) return Usage("unknown root '" + args[1] + "' (HKCU, HKLM or HKCR)");
  const std::string& path = args[2];

  if (op == "get") {
    if (args.size() != 4) return Usage("usage: reg get ROOT KEY VALUE");
    RegKey key;
    long rc = RegKey::Open(root, path, &key);
    if (rc != 0) return Fail("no key " + path, rc);
    RegValue v;
    rc = key.QueryValue(args[3], &v);
    if (rc != 0) return Fail("no value " + args[3], rc);
    std::printf("%s\n", Show(v).c_str());
    return 0;
  }
  if (op == "set") {
    if (args.size() != 6) return Usage("usage: reg set ROOT KEY VALUE dword|sz|binary DATA");
    const std::string &name = args[3], &type = args[4], &data = args[5];
    unsigned long long number = 0;
    std::vector<uint8_t> bytes;
    // DATA is parsed in full before the key is created below; otherwise a bad number or bad hex
    // would leave a new, empty key behind.
    if (type == "dword") {
      if (!ParseNumber(data, &number) || number > 0xFFFFFFFFull) {
        long long negative;
        // The second attempt admits negative input and stores its 32-bit pattern: -1 becomes
        // 4294967295, while -2147483649 is out of range and refused.
        if (!ParseSigned(data, &negative) || negative < INT32_MIN || negative > UINT32_MAX)
          return Usage("not a 32-bit number: '" + data + "'");
        number = static_cast<uint32_t>(negative);
      }
    } else if (type == "binary") {
      if (!ParseHex(data, &bytes)) return Usage("not hex bytes: '" + data + "'");
    } else if (type != "sz") {
      return Usage("unknown type '" + type + "' (dword, sz or binary)");
    }
    RegKey key;
    long rc = RegKey::Create(root, path, &key);
    if (rc != 0) return Fail("cannot create " + path, rc);
    if (type == "dword") rc = key.SetDword(name, static_cast<uint32_t>(number));
    else if (type == "sz") rc = key.SetString(name, data);
    else rc = key.SetBinary(name, bytes.data(), bytes.size());
    return rc == 0 ? 0 : Fail("cannot set " + name, rc);
  }
  if (op == "delete") {
    if (args.size() > 4) return Usage("usage: reg delete ROOT KEY [VALUE]");
    long rc;
    // With VALUE only that value goes; without it the key is removed together with everything
    // under it.
    if (args.size() == 4) {
      RegKey key;
      rc = RegKey::Open(root, path, &key);
      if (rc == 0) rc = key.DeleteValue(args[3]);
    } else {
      // A slip of the shell ("" or "\\") must not wipe a whole root and the profile with it.
      if (path.find_first_not_of("\\/") == std::string::npos)
        return Usage("reg delete: name a key; a whole root is not deleted");
      rc = platform::RegDeleteTree(root, path);
    }
    return rc == 0 ? 0 : Fail("nothing to delete", rc);
  }
  if (op == "list") {
    if (args.size() != 3) return Usage("usage: reg list ROOT KEY");
    RegKey key;
    long rc = RegKey::Open(root, path, &key);
    if (rc != 0) return Fail("no key " + path, rc);
    std::vector<std::string> subkeys;
    std::vector<RegValue> values;
    // Both lists are fetched before the first line is printed, so a failure never leaves half a
    // listing on stdout.
    if ((rc = key.EnumSubkeys(&subkeys)) != 0 || (rc = key.EnumValues(&values)) != 0)
      return Fail("cannot list " + path, rc);
    // Subkeys end in a backslash and carry no tabs, which tells them apart from the name, type and
    // data rows of the values.
    for (const auto& s : subkeys) std::printf("%s\\\n", s.c_str());
    for (const auto& v : values) std::printf("%s\t%s\t%s\n", v.name.c_str(), TypeName(v.type), Show(v).c_str());
    return 0;
  }
  return 0;
}

// ROOT is HKCU, HKLM or HKCR. get prints the data alone: decimal, text or hex bytes.
VerbRegistrar regGet("reg", "reg get ROOT KEY VALUE", Reg);
// Reg picks the operation itself, so only the first registration passes the handler; the others
// contribute their usage text.
VerbRegistrar regSet("reg", "reg set ROOT KEY VALUE dword|sz|binary DATA", nullptr);
VerbRegistrar regDelete("reg", "reg delete ROOT KEY [VALUE]", nullptr);
VerbRegistrar regList("reg", "reg list ROOT KEY", nullptr);

}  // namespace
}  // namespace orvi::device
