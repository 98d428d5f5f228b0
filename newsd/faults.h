// Faults the server injects on purpose, for the tests of the clients that talk to it.
// Used by the server (newsd/server) and its command line (newsd/options).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvi::newsd {

enum class FaultKind {
  k404,         // answer 404
  kGateway,     // answer a WAP gateway page unless the request carries X-Online-Host
  kIgnoreRange, // answer 200 with the whole body whatever Range says
  kStall,       // send the headers and part of the body, then send nothing more
  kCut,         // close the connection in the middle of the body
  kMalformed,   // broken check reply, broken XML
  kErrorReply,  // the news list's error reply
  kPost201,     // answer a POST with 201
};

struct Fault {
  FaultKind kind;
  std::string prefix;  // applies to request paths starting with it; empty: every request
};

// "NAME" or "NAME@PATHPREFIX"; nullopt for an unknown name or a prefix not starting with "/".
std::optional<Fault> ParseFault(const std::string& text);

// The names accepted by ParseFault, with a line of help each.
std::string FaultHelp();

class FaultSet {
 public:
  void Add(Fault fault) { faults_.push_back(std::move(fault)); }
  bool Has(FaultKind kind, const std::string& path) const;
  bool empty() const { return faults_.empty(); }

 private:
  std::vector<Fault> faults_;
};

}  // namespace orvi::newsd
