/*
 * Turns the text of an install manifest into a Manifest, or into one line saying why it was
 * refused. ParseManifest checks size, NUL bytes and nesting on the raw text, then has TinyXML
 * build the tree, counts its elements, and hands each top-level section to the Parser method for
 * its type. Those methods share one Parser, which writes straight into the caller's Manifest and
 * stops at the first failure. So the output may be half filled after a false return and is
 * meaningful only after true.
 */
#include "system/orvi-install/manifest.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>

#include "platform/codepage.h"
#include "platform/xmlbounds.h"

namespace orvi::install {
namespace {

constexpr size_t kMaxPathUnits = 259;
constexpr size_t kMaxPathParts = 32;

// Counts the elements below the node, not the node itself: a root with two sections of one parm
// each gives 4. It recurses once per level, so the nesting check in ParseManifest has to come
// before it.
size_t CountElements(const TiXmlNode* node) {
  size_t n = 0;
  for (const TiXmlElement* e = node->FirstChildElement(); e; e = e->NextSiblingElement()) n += 1 + CountElements(e);
  return n;
}

// A missing attribute and an empty one both come back as ""; callers that must tell them apart use
// HasAttr.
std::string Attr(const TiXmlElement* e, const char* name) {
  const char* value = e->Attribute(name);
  return value ? value : "";
}

bool HasAttr(const TiXmlElement* e, const char* name) { return e->Attribute(name) != nullptr; }

bool NoControl(const std::string& text) {
  // Read as unsigned, the bytes of UTF-8 characters (0x80 and up) pass; as signed chars they would
  // be negative and fall under 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool EqualNoCase(const std::string& a, const char* b) {
  // The lengths are compared first because std::equal is given no end for b and would otherwise
  // read past it.
  return a.size() == std::strlen(b) &&
         std::equal(a.begin(), a.end(), b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Parser {
  Manifest* out;
  std::string* why;
  // Spans all FileOperation sections of one manifest, so a destination repeated in a later section
  // is caught too.
  std::set<std::string> destinations;

  // The result is always false, so a caller can record the reason and leave in one return
  // statement.
  bool Fail(const std::string& reason) {
    *why = "malformed manifest: " + OneLine(reason);
    return false;
  }

  // <parm name=".." value=".."/> children only.
  bool Parms(const TiXmlElement* parent, const std::function<bool(const std::string&, const TiXmlElement*)>& take) {
    for (const TiXmlElement* e = parent->FirstChildElement(); e; e = e->NextSiblingElement()) {
      if (std::strcmp(e->Value(), "parm") != 0 || !HasAttr(e, "name"))
        return Fail(std::string("unexpected <") + e->Value() + "> in " + Attr(parent, "type"));
      // The callback has already written its reason through Fail; a second Fail here would
      // overwrite it.
      if (!take(Attr(e, "name"), e)) return false;
    }
    return true;
  }

  // A parm given twice keeps its last value. InstallPhase is accepted but not stored, while other
  // unknown names fail the parse.
  bool Install(const TiXmlElement* c) {
    return Parms(c, [&](const std::string& name, const TiXmlElement* p) {
      std::string value = Attr(p, "value");
      if (name == "AppName") {
        if (!PlainAppName(value)) return Fail("AppName \"" + value + "\" is not a plain name");
        out->appName = value;
      } else if (name == "InstallDir") {
        if (!PlainDevicePath(value, true)) return Fail("InstallDir \"" + value + "\" is not a path inside the device");
        out->installDir = value;
      } else if (name == "Version") {
        if (!NoControl(value) || value.size() > 31) return Fail("Version \"" + value + "\" is not a plain version");
        out->version = value;
      } else if (name != "InstallPhase") {
        return Fail("unknown Install parm \"" + name + "\"");
      }
      return true;
    });
  }

  // Reads two levels: the outer characteristic names a folder, the inner ones the files in it.
  // Folder "\Apps" with file "a.dll" gives destination "\Apps\a.dll".
  bool FileOperation(const TiXmlElement* c) {
    for (const TiXmlElement* dir = c->FirstChildElement(); dir; dir = dir->NextSiblingElement()) {
      std::string folder = Attr(dir, "type");
      if (std::strcmp(dir->Value(), "characteristic") != 0 || !PlainDevicePath(folder, true))
        return Fail("destination folder \"" + folder + "\" is not a path inside the device");
      for (const TiXmlElement* f = dir->FirstChildElement(); f; f = f->NextSiblingElement()) {
        std::string name = Attr(f, "type");
        if (std::strcmp(f->Value(), "characteristic") != 0) return Fail("unexpected element in \"" + folder + "\"");
        // Carries no file, so it adds no entry.
        if (name == "MakeDir") continue;
        // The root folder already is a backslash; joined as it stands it would give "\\a.dll",
        // whose empty first part PlainDevicePath refuses.
        std::string destination = (folder == "\\" ? std::string() : folder) + "\\" + name;
        // A name with a backslash would land in a folder other than the one its parent element
        // names. An empty name fails as well, since the destination then ends in a backslash.
        if (name.find('\\') != std::string::npos || !PlainDevicePath(destination, false))
          return Fail("destination \"" + destination + "\" is not a path inside the device");
        const TiXmlElement* extract = f->FirstChildElement("characteristic");
        std::string source;
        if (extract && Attr(extract, "type") == "Extract") {
          for (const TiXmlElement* p = extract->FirstChildElement("parm"); p; p = p->NextSiblingElement("parm"))
            if (Attr(p, "name") == "Source") source = Attr(p, "value");
        }
        // Covers a missing Extract, an Extract without a Source, and an empty Source alike.
        if (source.empty()) return Fail("\"" + destination + "\" has no Extract Source");
        if (!destinations.insert(platform::CutToUtf16(destination, kMaxPathUnits)).second)
          return Fail("\"" + destination + "\" is named twice");
        out->files.push_back({source, destination});
      }
    }
    return true;
  }

  // Splits each key at its first backslash: "HKLM\Software\App" gives the root from "HKLM" and the
  // key "Software\App". Each parm below becomes one entry; a key without parms adds none.
  bool Registry(const TiXmlElement* c) {
    for (const TiXmlElement* k = c->FirstChildElement(); k; k = k->NextSiblingElement()) {
      std::string path = Attr(k, "type");
      size_t slash = path.find('\\');
      RegistryEntry entry;
      if (std::strcmp(k->Value(), "characteristic") != 0 || slash == std::string::npos ||
          !platform::ParseRootKey(path.substr(0, slash), &entry.root))
        return Fail("registry key \"" + path + "\" has no HKLM, HKCU or HKCR root");
      entry.key = path.substr(slash + 1);
      if (entry.key.empty() || !NoControl(entry.key) || entry.key.find("\\\\") != std::string::npos ||
          entry.key.back() == '\\')
        return Fail("registry key \"" + path + "\" is not a plain key path");
      bool ok = Parms(k, [&](const std::string& name, const TiXmlElement* p) {
        // Each value starts from a copy holding the shared root and key, so nothing carries over
        // from the parm before it.
        RegistryEntry value = entry;
        value.name = name;
        std::string type = Attr(p, "datatype");
        std::string data = Attr(p, "value");
        if (!NoControl(name) || name.size() > 255) return Fail("registry value name \"" + name + "\" is not plain");
        if (type == "string") {
          value.type = platform::RegType::kSz;
          value.text = data;
        } else if (type == "integer") {
          char* end = nullptr;
          // strtoull sets errno on overflow but does not clear it on success, so an older error
          // would be taken for this number's.
          errno = 0;
          unsigned long long n = std::strtoull(data.c_str(), &end, 10);
          // strtoull alone would accept leading blanks and a sign, hence the test of the first
          // character. "12x" fails because end stops at the x, and 4294967296 because it needs
          // more than 32 bits; 4294967295 passes.
          if (data.empty() || !std::isdigit(static_cast<unsigned char>(data[0])) || *end || errno || n > 0xFFFFFFFFull)
            return Fail("registry value \"" + name + "\" is not an integer");
          value.type = platform::RegType::kDword;
          value.number = static_cast<uint32_t>(n);
        } else {
          return Fail("registry value \"" + name + "\" has datatype \"" + type + "\" (string or integer)");
        }
        out->registry.push_back(value);
        return true;
      });
      if (!ok) return false;
    }
    return true;
  }

  // An empty FileName leaves the same result as no SetupDLL section: no setup library.
  bool SetupDll(const TiXmlElement* c) {
    return Parms(c, [&](const std::string& name, const TiXmlElement* p) {
      if (name != "FileName") return Fail("unknown SetupDLL parm \"" + name + "\"");
      out->setupLibrary = Attr(p, "value");
      return true;
    });
  }
};

}  // namespace

std::string ManifestParserText(const std::string& text) {
  // TinyXML steps over a UTF-8 character by its lead byte's length: from a lead byte at the very
  // end it lands past the terminator, in whatever follows the text in memory. A few more NULs
  // keep every such step on the text's own bytes.
  std::string padded = text;
  // TinyXML stops at the first NUL, so the padding never reads as content. A four-byte lead as the
  // last byte steps to three past the text's end, still inside these eight.
  padded.append(8, '\0');
  return padded;
}

std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The shifts and the range test below need a value from 0 to 255; a plain char may be
    // negative.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      // High half first: byte 0x1b gives 1, then 11, written as "\x1b".
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool PlainAppName(const std::string& name) {
  // The empty test must stay first, since front() and back() are undefined on an empty string.
  // Blanks are refused only at the ends; the limit counts bytes.
  if (name.empty() || name.size() > 64 || name.front() == ' ' || name.back() == ' ' || name.front() == '.')
    return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != ' ' && c != '.' && c != '-' && c != '_') return false;
  return true;
}

bool PlainDevicePath(const std::string& path, bool allowRoot) {
  if (path.empty() || path[0] != '\\' || !NoControl(path) || path.find('/') != std::string::npos ||
      path.find('\0') != std::string::npos || platform::Utf16Length(path) > kMaxPathUnits)
    return false;
  // Decided before the loop, which would see one empty part here and refuse the root even when it
  // is allowed.
  if (path == "\\") return allowRoot;
  size_t parts = 0;
  // The bound includes path.size() so that a trailing backslash shows up as an empty part: in
  // "\a\" the second round starts at 3, the size, and fails. For "\a\b" start ends at 5 with two
  // parts counted.
  for (size_t start = 1; start <= path.size(); ++parts) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.size() > 255) return false;
    // The platform's own state (registry, stores) is no place for a package's files.
    if (parts == 0 && EqualNoCase(part, ".platform")) return false;
    start = end + 1;
  }
  return parts <= kMaxPathParts;
}

bool ParseManifest(const std::string& text, const ManifestLimits& limits, Manifest* manifest, std::string* why) {
  *manifest = Manifest();
  if (text.size() > limits.maxBytes) {
    *why = "malformed manifest: larger than " + std::to_string(limits.maxBytes) + " bytes";
    return false;
  }
  // TinyXML reads a C string, so whatever followed a NUL would be dropped without an error.
  if (text.find('\0') != std::string::npos) {
    *why = "malformed manifest: it holds a NUL byte";
    return false;
  }
  // The size is bounded above and the elements on the parsed tree: only the nesting must be known
  // before TinyXML recurses.
  if (platform::PassedXmlBound(text, {limits.maxDepth, SIZE_MAX, SIZE_MAX})) {
    *why = "malformed manifest: nested deeper than " + std::to_string(limits.maxDepth);
    return false;
  }
  const std::string padded = ManifestParserText(text);
  TiXmlDocument doc;
  doc.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (doc.Error()) {
    *why = std::string("malformed manifest: ") + doc.ErrorDesc() + " at line " + std::to_string(doc.ErrorRow());
    return false;
  }
  const TiXmlElement* root = doc.RootElement();
  Parser parser{manifest, why, {}};
  if (!root || std::strcmp(root->Value(), "wap-provisioningdoc") != 0)
    return parser.Fail("the document is not a wap-provisioningdoc");
  // The root is not counted, so a document with exactly maxElements elements below it still
  // passes.
  if (CountElements(root) > limits.maxElements)
    return parser.Fail("more than " + std::to_string(limits.maxElements) + " elements");
  // Sections may come in any order and may repeat; files and registry values then add up in
  // document order.
  for (const TiXmlElement* c = root->FirstChildElement(); c; c = c->NextSiblingElement()) {
    std::string type = Attr(c, "type");
    bool ok = std::strcmp(c->Value(), "characteristic") != 0 ? parser.Fail(std::string("unexpected <") + c->Value() + ">")
              : type == "Install"                          ? parser.Install(c)
              : type == "FileOperation"                    ? parser.FileOperation(c)
              : type == "Registry"                         ? parser.Registry(c)
              : type == "SetupDLL"                         ? parser.SetupDll(c)
                                                           : parser.Fail("unknown characteristic \"" + type + "\"");
    if (!ok) return false;
  }
  // PlainAppName and PlainDevicePath refuse empty values, so an empty field here means the parm
  // never appeared.
  if (manifest->appName.empty()) return parser.Fail("no AppName");
  if (manifest->installDir.empty()) return parser.Fail("no InstallDir");
  return true;
}

}  // namespace orvi::install
