/*
 * Turns fault names into kinds and answers whether a fault applies to a request path. One table
 * feeds both the parser and the help text, so a fault added there is accepted and described at
 * once. Parsed faults are collected in a set, which is asked by kind and path.
 */
#include "newsd/faults.h"

#include <utility>

namespace orvi::newsd {
namespace {

struct Name {
  const char* name;
  FaultKind kind;
  const char* help;
};

constexpr Name kNames[] = {
    {"404", FaultKind::k404, "answer 404 Not Found"},
    {"gateway", FaultKind::kGateway,
     "answer a \"text/vnd.wap.wml\" gateway page unless the request carries X-Online-Host"},
    {"ignore-range", FaultKind::kIgnoreRange, "answer 200 with the whole body whatever Range asks"},
    {"stall", FaultKind::kStall,
     "send the headers and half of the body, then nothing more while the connection stays open"},
    {"cut", FaultKind::kCut, "close the connection after half of the body"},
    {"malformed", FaultKind::kMalformed,
     "answer a malformed check reply, and broken XML for the news list and upgrade description"},
    {"error-reply", FaultKind::kErrorReply, "answer the news list with its error reply"},
    {"post-201", FaultKind::kPost201, "answer a POST with 201 Created (the body is not stored)"},
};

}  // namespace

// "stall@/news" gives kStall with the prefix "/news"; "stall" alone leaves the prefix empty, and
// "stall@" is refused.
std::optional<Fault> ParseFault(const std::string& text) {
  std::string name = text;
  std::string prefix;
  size_t at = text.find('@');
  if (at != std::string::npos) {
    name = text.substr(0, at);
    prefix = text.substr(at + 1);
    if (prefix.empty() || prefix[0] != '/') return std::nullopt;
  }
  for (const Name& n : kNames) {
    if (name == n.name) return Fault{n.kind, prefix};
  }
  return std::nullopt;
}

std::string FaultHelp() {
  std::string out;
  for (const Name& n : kNames) {
    std::string line = "    ";
    line += n.name;
    // The longest name, "ignore-range", ends at column 16 and leaves two blanks; a name over 14
    // characters would be cut.
    line.resize(18, ' ');
    out += line + n.help + "\n";
  }
  return out;
}

bool FaultSet::Has(FaultKind kind, const std::string& path) const {
  for (const Fault& f : faults_) {
    // This is a plain text match: "/news" also covers "/newspaper".
    if (f.kind == kind && path.compare(0, f.prefix.size(), f.prefix) == 0) return true;
  }
  return false;
}

}  // namespace orvi::newsd
