/*
 * Turns the server's arguments into a CommandLine and holds the text of --help. ParseCommandLine
 * walks the arguments once from left to right, hands each value to a small parser that checks its
 * form and range, and passes the upgrade and generator options on to their own setters. A failure
 * ends the walk with false, and *out may by then hold what was taken before it. Rules that span
 * several options are tested after the walk, so those options may come in either order.
 */
#include "newsd/options.h"

#include <fmt/format.h>

#include <fstream>

namespace orvi::newsd {
namespace {

// Five digits keep v at 99999 at most, so the int cannot overflow before the range test. Leading
// zeros count towards the five: "00080" gives 80 and "000080" is refused. Zero passes, and callers
// that cannot use it test for it themselves. *port is written only on success.
bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  *port = v;
  return true;
}

// "HOST:PORT", "[V6]:PORT" or "PORT" (on 127.0.0.1).
bool ParseListen(const std::string& text, std::string* host, int* port) {
  // A bracketed host ends at the first "]:", so the colons inside the address are not taken for
  // the port's. In "[::1]:8080" close is 4, which gives the host "::1" and the port text "8080".
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    return !host->empty() && ParsePort(text.substr(close + 2), port);
  }
  size_t colon = text.rfind(':');
  // Without a colon the whole text has to be a port, so a host name alone is refused by ParsePort.
  if (colon == std::string::npos) {
    *host = "127.0.0.1";
    return ParsePort(text, port);
  }
  *host = text.substr(0, colon);
  // A colon left in the host means an IPv6 address without brackets, whose last group cannot be
  // told from a port: "::1:8080" leaves "::1" and is refused. *host is already overwritten then,
  // so it means nothing after a false return.
  if (host->empty() || host->find(':') != std::string::npos) return false;
  return ParsePort(text.substr(colon + 1), port);
}

bool ParseMinutes(const std::string& text, int* out) {
  int v = 0;
  // Three digits hold v to 999 at most; the range test below then narrows it to 1 through 720.
  if (text.empty() || text.size() > 3) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 720) return false;
  *out = v;
  return true;
}

// Whole seconds of a bound, 1 to 65535.
bool ParseSeconds(const std::string& text, int* seconds) {
  // ParsePort brings the digit test and the upper bound, but it also accepts and stores 0. For "0"
  // this returns false with *seconds already changed, which is why the callers pass a local
  // variable.
  return ParsePort(text, seconds) && *seconds >= 1;
}

// Connections, 1 to 65535.
bool ParseConnections(const std::string& text, unsigned* out) {
  // The number goes through a local int, so *out keeps its value when the text is refused.
  int v = 0;
  if (!ParsePort(text, &v) || v < 1) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// The two conditions let callers use std::stoull without an exception: digits alone rule out an
// invalid argument, and the 10 or 13 digits they allow stay far below the 64-bit limit.
bool AllDigits(const std::string& text, size_t most) {
  return !text.empty() && text.size() <= most &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// A count of 1 up to a billion.
bool ParseCount(const std::string& text, uint64_t* out) {
  // Ten digits are needed for the bound 1000000000 itself; larger numbers of ten digits, up to
  // 9999999999, still fit and are refused by the range test.
  if (!AllDigits(text, 10)) return false;
  uint64_t v = std::stoull(text);
  if (v < 1 || v > 1000000000) return false;
  *out = v;
  return true;
}

// Bytes, with an optional K, M or G (binary multiples); 1 byte up to 1 TiB.
bool ParseBytes(std::string text, uint64_t* out) {
  uint64_t unit = 1;
  if (!text.empty()) {
    // Only capital suffixes count. "8K" becomes the text "8" with a unit of 1024 and gives 8192;
    // "K" alone leaves an empty text, which AllDigits refuses.
    switch (text.back()) {
      case 'K': unit = 1ull << 10; break;
      case 'M': unit = 1ull << 20; break;
      case 'G': unit = 1ull << 30; break;
      default: break;
    }
    if (unit != 1) text.pop_back();
  }
  // 1 TiB is 1099511627776, thirteen digits, so the cap on length cuts off no valid number.
  if (!AllDigits(text, 13)) return false;
  uint64_t v = std::stoull(text);
  // The bound is divided by the unit, not v multiplied, so the limit is tested before the product
  // could overflow. For G it comes to 1024: "1024G" passes and "1025G" does not.
  if (v < 1 || v > (1ull << 40) / unit) return false;
  *out = v * unit;
  return true;
}

// The result goes straight into the options, so a refused key also drops one set by an earlier
// option. The message gives the length of the text and leaves out the key itself.
bool SetKey(const std::string& text, CommandLine* out, std::string* error) {
  out->server.cipher = Cipher::FromKeyText(text);
  if (!out->server.cipher) {
    *error = fmt::format("the cipher key must be 16 characters (it has {})", text.size());
    return false;
  }
  return true;
}

}  // namespace

// The options that are parsed elsewhere bring their own lines through the three help functions.
// The defaults and ranges written out here are plain text that nothing ties to the parsers, so a
// bound changed there has to be changed here too.
std::string HelpText() {
  return "Usage: orvi-newsd [OPTION]...\n"
         "The reference Orvi News server: server check, news list, packages, upgrade, statistics\n"
         "and reader pages, for tests and demos on one machine.\n"
         "\n"
         "  --listen HOST:PORT      address to listen on (default 127.0.0.1:8080; PORT alone means\n"
         "                          127.0.0.1; port 0 picks a free one, named in the start line)\n"
         "  --content DIR           the editions to deliver: DIR/<folder>/edition.txt with the pages,\n"
         "                          DIR/public/<version>/ shared public caches, DIR/upgrade/ with\n"
         "                          upgrade.txt and a .cab file\n"
         "  --state DIR             devices and client ids (DIR/state.db), uploaded statistics\n"
         "                          (DIR/uploads) and the built packages (DIR/packages); default: a\n"
         "                          temporary directory removed at exit\n"
         "  --database URL          keep devices, client ids and statistics uploads in PostgreSQL\n"
         "                          (postgresql://...) instead of DIR/state.db, so several servers\n"
         "                          on one database answer as one; a password belongs in\n"
         "                          ~/.pgpass or PGPASSFILE, not in the URL\n"
         "  --packages DIR          build the packages into DIR (default DIR of --state/packages);\n"
         "                          a package newer than its pages is kept, so servers sharing DIR\n"
         "                          build each once\n"
         "  --package-base-url URL  the address a web server serves the packages folder at: news\n"
         "                          lists name URL/<id>.zip and URL/public/<version>.zip, the upgrade\n"
         "                          description URL/upgrade/<name>.cab, put there with its .sig\n"
         "                          (default: this server serves /pkg/ and /upgrade/ itself)\n"
         "  --cipher-key KEY        the 16 characters of the key SCOOKIE is encrypted with (the\n"
         "                          client's CipherKey); without a key every request that needs\n"
         "                          SCOOKIE is refused\n"
         "  --cipher-key-file FILE  read the key from the first line of FILE instead\n"
         "  --base-url URL          the address put into news lists (default: http:// and the\n"
         "                          request's Host header)\n"
         "  --period MINUTES        polling period the check reply asks for, 1..720 (default 60)\n"
         "  --files DIR             also serve the files below DIR as /files/<relative path>, with\n"
         "                          HEAD and Range\n"
         "  --fault NAME[@PREFIX]   misbehave on purpose for requests whose path starts with PREFIX\n"
         "                          (every request when absent); may be repeated. NAME is one of:\n" +
         FaultHelp() +
         "  --stall-limit SECONDS   how long a stalled answer keeps its connection (default 300)\n"
         "  --header-limit SECONDS  how long a client may take to send a request's headers, counted\n"
         "                          from connecting or from the previous answer; an idle connection\n"
         "                          is closed then too (default 20)\n"
         "  --idle-limit SECONDS    how long a request or an answer may go without traffic\n"
         "                          (default 60)\n"
         "  --connections-per-address N\n"
         "                          connections one client address may hold at once; more are\n"
         "                          closed as they come (default 64)\n"
         "  --threads N             threads answering requests, 1..1024 (default: one per core\n"
         "                          this process may run on)\n"
         "  --uploads-per-client N  statistics uploads kept for one client id (default 200)\n"
         "  --upload-bytes-per-client BYTES\n"
         "                          bytes of uploads kept for one client id (default 8M)\n"
         "  --upload-bytes BYTES    bytes of uploads kept for all clients together (default 256M);\n"
         "                          BYTES may end in K, M or G. Statistics are taken only from a\n"
         "                          client id the server gave out (403 otherwise); past a client's\n"
         "                          bounds an upload is refused with 429, past the total with 507\n" +
         UpgradeOptionsHelp() + GeneratorOptionsHelp() +
         "  --encrypt TEXT          print the SCOOKIE value of TEXT under the key and exit\n"
         "  --help                  show this help and exit\n"
         "  --version               print the version and exit\n"
         "\n"
         "Exchanges: GET /api/check.do?b=UID&t=IDS, GET /api/g.do[?m102=IDS] (SCOOKIE),\n"
         "GET /pkg/<id>.zip and /pkg/public/<version>.zip (SCOOKIE, Range), GET /api/u.do and\n"
         "/upgrade/<name>.cab and <name>.cab.sig (SCOOKIE), POST /api/s.do (SCOOKIE), GET /api/welcome.do, /mpaper,\n"
         "/paper/<folder>/<page>. One line per request is logged on stderr.\n";
}

// args must not contain the program name, because the first element is already read as an option.
// An option with a plain value that is given twice keeps the later one.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* out,
                      std::string* error) {
  // Set when a generator option other than --generate was seen. It is judged after the loop, since
  // --generate may still follow.
  bool generatorOnly = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option. The value is not examined: "--state --files" makes "--files" the directory. The
    // reference a still names the option after i has moved.
    auto value = [&](std::string* v) {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      *v = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      // Returning at once skips the later arguments and the checks after the loop, so an unknown
      // argument is reported only when it stands before --help.
      out->action = CommandLine::Action::kHelp;
      return true;
    } else if (a == "--version") {
      out->action = CommandLine::Action::kVersion;
      return true;
    } else if (a == "--listen") {
      if (!value(&v)) return false;
      if (!ParseListen(v, &out->server.host, &out->server.port)) {
        *error = "--listen wants HOST:PORT, not " + v;
        return false;
      }
    } else if (a == "--content") {
      if (!value(&out->server.contentDir)) return false;
    } else if (a == "--state") {
      if (!value(&out->server.stateDir)) return false;
    } else if (a == "--database") {
      // The state shared by every server of a tier.
      if (!value(&v)) return false;
      // These are the two URI schemes libpq knows; its other form, a list of key=value pairs, is
      // refused here.
      if (!v.starts_with("postgresql://") && !v.starts_with("postgres://")) {
        *error = "--database wants a postgresql:// URL, not " + v;
        return false;
      }
      out->server.databaseUrl = v;
    } else if (a == "--packages") {
      // Packages built once into a folder a web server serves.
      if (!value(&out->server.packageDir)) return false;
    } else if (a == "--package-base-url") {
      if (!value(&v)) return false;
      while (!v.empty() && v.back() == '/') v.pop_back();
      if ((!v.starts_with("http://") && !v.starts_with("https://")) || v.find_first_of(" \t\r\n<>\"&") != std::string::npos) {
        *error = "--package-base-url wants http://HOST[:PORT][/PATH], not " + v;
        return false;
      }
      out->server.packageBaseUrl = v;
    } else if (a == "--files") {
      if (!value(&out->server.filesDir)) return false;
    } else if (a == "--cipher-key") {
      if (!value(&v) || !SetKey(v, out, error)) return false;
    } else if (a == "--cipher-key-file") {
      if (!value(&v)) return false;
      std::ifstream in(v);
      std::string key;
      // Only the first line is read. An empty file makes getline fail and gets the same message as
      // a file that cannot be opened.
      if (!in || !std::getline(in, key)) {
        *error = "cannot read the cipher key from " + v;
        return false;
      }
      // A file with CRLF line ends leaves the carriage return on the line, which would turn a key
      // of 16 characters into 17.
      if (!key.empty() && key.back() == '\r') key.pop_back();
      if (!SetKey(key, out, error)) return false;
    } else if (a == "--base-url") {
      if (!value(&v)) return false;
      while (!v.empty() && v.back() == '/') v.pop_back();
      // Unlike --package-base-url, this takes no https address.
      if (!v.starts_with("http://") || v.size() <= 7) {
        *error = "--base-url wants http://HOST[:PORT], not " + v;
        return false;
      }
      out->server.baseUrl = v;
    } else if (a == "--period") {
      if (!value(&v)) return false;
      if (!ParseMinutes(v, &out->server.periodMinutes)) {
        *error = "--period wants minutes from 1 to 720, not " + v;
        return false;
      }
    } else if (a == "--fault") {
      if (!value(&v)) return false;
      std::optional<Fault> f = ParseFault(v);
      if (!f) {
        *error = "unknown fault " + v + " (see --help)";
        return false;
      }
      // Faults add up over repeated options, where most other options overwrite.
      out->server.faults.Add(*f);
    } else if (a == "--stall-limit") {
      if (!value(&v)) return false;
      int seconds = 0;
      if (!ParseSeconds(v, &seconds)) {
        *error = "--stall-limit wants seconds, not " + v;
        return false;
      }
      out->server.stallLimit = std::chrono::seconds(seconds);
    } else if (a == "--header-limit" || a == "--idle-limit") {
      if (!value(&v)) return false;
      int seconds = 0;
      if (!ParseSeconds(v, &seconds)) {
        *error = a + " wants seconds, not " + v;
        return false;
      }
      // Both limits share the parsing, so the option's name decides here which field gets the
      // value.
      if (a == "--header-limit") out->server.headerLimit = std::chrono::seconds(seconds);
      else out->server.idleLimit = std::chrono::seconds(seconds);
    } else if (a == "--connections-per-address") {
      if (!value(&v)) return false;
      if (!ParseConnections(v, &out->server.connectionsPerAddress)) {
        *error = "--connections-per-address wants a number from 1 to 65535, not " + v;
        return false;
      }
    } else if (a == "--threads") {
      // How many requests one process answers at once.
      if (!value(&v)) return false;
      unsigned threads = 0;
      // ParseConnections lets numbers up to 65535 through, so the lower ceiling is tested here, on
      // a local variable that reaches the options only afterwards.
      if (!ParseConnections(v, &threads) || threads > 1024) {
        *error = "--threads wants a number from 1 to 1024, not " + v;
        return false;
      }
      out->server.threads = threads;
    } else if (a == "--uploads-per-client") {
      if (!value(&v)) return false;
      if (!ParseCount(v, &out->server.uploads.perClient)) {
        *error = "--uploads-per-client wants a number from 1 to 1000000000, not " + v;
        return false;
      }
    } else if (a == "--upload-bytes-per-client" || a == "--upload-bytes") {
      if (!value(&v)) return false;
      // Both options are parsed alike and differ only in the field that bound points to.
      uint64_t* bound = a == "--upload-bytes" ? &out->server.uploads.bytesTotal
                                              : &out->server.uploads.bytesPerClient;
      if (!ParseBytes(v, bound)) {
        *error = a + " wants bytes from 1 to 1024G (may end in K, M or G), not " + v;
        return false;
      }
    } else if (IsUpgradeOption(a)) {
      if (!value(&v) || !SetUpgradeOption(a, v, &out->server.upgrade, error)) return false;
    } else if (IsGeneratorOption(a)) {
      if (!value(&v) || !SetGeneratorOption(a, v, &out->generate, error)) return false;
      // --generate and --encrypt both set the action, so the later of the two decides it.
      if (a == "--generate") out->action = CommandLine::Action::kGenerate;
      else generatorOnly = true;
    } else if (a == "--encrypt") {
      if (!value(&out->encryptText)) return false;
      // No return here, unlike --help: the key that --encrypt needs may come after it.
      out->action = CommandLine::Action::kEncrypt;
    } else {
      *error = "unknown argument " + a + " (see --help)";
      return false;
    }
  }
  // Has to wait for the end of the loop, when all upgrade options are in. It runs for every action
  // except help and version, which have returned already.
  if (!CheckUpgradeOptions(out->server.upgrade, error)) return false;
  if (generatorOnly && out->action != CommandLine::Action::kGenerate) {
    *error = "--seed, --newspapers, --date and --editions need --generate";
    return false;
  }
  // Tested last so that the key may stand before or after --encrypt.
  if (out->action == CommandLine::Action::kEncrypt && !out->server.cipher) {
    *error = "--encrypt needs --cipher-key or --cipher-key-file";
    return false;
  }
  return true;
}

}  // namespace orvi::newsd
