// orvi-device: what a tester does with a phone in hand, against the device root.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "platform/devfs.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

// What one verb name maps to: its help lines in the order they were registered, and the function
// that runs it.
struct Verb {
  std::vector<std::string> usages;
  VerbFn fn;
};

// The map is a function-local static because the verb files register from static constructors,
// whose order across files is not fixed. The first caller builds it, whichever file that is.
std::map<std::string, Verb>& Verbs() {
  static std::map<std::string, Verb> verbs;
  return verbs;
}

void PrintHelp() {
  std::printf(
      "usage: orvi-device [--root DIR] VERB ...\n"
      "       orvi-device --help | --version\n\n"
      "Drives the device as a tester with the phone in hand would. The device root is DIR, else\n"
      "$ORVI_DEVICE_ROOT, else ~/.local/share/orvi/device; a DIR that does not exist is refused.\n"
      "Run without arguments, a setting verb shows its current state. A bad argument prints one\n"
      "line on stderr and exits 2.\n\n");
  for (const auto& [name, verb] : Verbs())
    for (const auto& usage : verb.usages) std::printf("  %s\n", usage.c_str());
}

}  // namespace

// Several registrars may share a name: each adds a help line, and one with a null function leaves
// the handler as it is.
VerbRegistrar::VerbRegistrar(const char* name, const char* usage, VerbFn fn) {
  Verb& verb = Verbs()[name];
  verb.usages.push_back(usage);
  if (fn) verb.fn = std::move(fn);
}

// Returns 2 so that a verb can write "return Usage(...)"; failures of the device itself return 1.
int Usage(const std::string& message) {
  std::fprintf(stderr, "orvi-device: %s\n", message.c_str());
  return 2;
}

namespace {
// Decimal, or hexadecimal after "0x": a leading 0 is not octal ("0730" is seven hundred thirty).
int BaseOf(const std::string& digits) {
  // A bare "0x" is too short to count as hexadecimal; read as decimal it stops at the "x" and is
  // refused.
  return digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') ? 16 : 10;
}
}  // namespace

// The first character must be a letter or digit because strtoull itself skips blanks and takes a
// sign: "-1" would come back as a huge positive number.
bool ParseNumber(const std::string& text, unsigned long long* value) {
  if (text.empty() || !std::isalnum(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  // strtoull reports overflow through errno alone and does not clear it on success, so an old
  // value must go first.
  errno = 0;
  *value = std::strtoull(text.c_str(), &end, BaseOf(text));
  return errno == 0 && end && end != text.c_str() && *end == '\0';
}

// Takes the minus sign off and parses the rest as a magnitude, so "-0x10" gives -16 while "--5"
// and "+5" are refused.
bool ParseSigned(const std::string& text, long long* value) {
  bool negative = !text.empty() && text[0] == '-';
  std::string digits = negative ? text.substr(1) : text;
  if (digits.empty() || !std::isalnum(static_cast<unsigned char>(digits[0]))) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long magnitude = std::strtoull(digits.c_str(), &end, BaseOf(digits));
  if (errno != 0 || !end || end == digits.c_str() || *end != '\0') return false;
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // refused without. The subtraction below is done unsigned, where negating that magnitude cannot
  // overflow.
  if (negative ? magnitude > 1ull + LLONG_MAX : magnitude > static_cast<unsigned long long>(LLONG_MAX))
    return false;
  *value = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
  return true;
}

}  // namespace orvi::device

int main(int argc, char** argv) {
  using namespace orvi::device;
  Args args(argv + 1, argv + argc);
  // Options count only before the verb; later ones, such as "--delay", are left to the verb. A
  // repeated --root takes the last directory.
  while (!args.empty() && args[0].rfind("-", 0) == 0) {
    if (args[0] == "--help" || args[0] == "-h") {
      PrintHelp();
      return 0;
    }
    if (args[0] == "--version") {
      std::printf("orvi-device %s\n", ORVI_VERSION);
      return 0;
    }
    if (args[0] != "--root") return Usage("unknown option '" + args[0] + "' (see --help)");
    if (args.size() < 2 || args[1].empty()) return Usage("--root needs a directory");
    // A mistyped root would otherwise become a new, empty device without a word.
    std::error_code ec;
    // The overload with an error code returns false instead of throwing when the path cannot be
    // examined.
    if (!std::filesystem::is_directory(args[1], ec)) return Usage("no device root at '" + args[1] + "'");
    platform::SetDeviceRoot(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage("a verb is needed (see --help)");
  auto it = Verbs().find(args[0]);
  // A verb with help lines but no function is treated as unknown; calling an empty function would
  // throw.
  if (it == Verbs().end() || !it->second.fn) return Usage("unknown verb '" + args[0] + "' (see --help)");
  if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h")) {
    for (const auto& usage : it->second.usages) std::printf("usage: orvi-device [--root DIR] %s\n", usage.c_str());
    return 0;
  }
  return it->second.fn(Args(args.begin() + 1, args.end()));
}
