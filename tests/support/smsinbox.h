// Test support: putting messages into the device's SMS inbox and reading them back through the
// message store port, for tests of CMAPIOperate, the sink window, orvi-inbox and the benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/msgstore.h"

namespace orvi::test {

struct InboxMessage {
  platform::mapi::EntryId id;
  std::string messageClass;
  uint32_t flags = 0;
  std::string body;  // UTF-8
  uint64_t delivery = 0;
  std::string subject, sender;
};

// One session on the "SMS" store for the life of the object; every call fails the test on error.
class SmsInbox {
 public:
  SmsInbox();
  ~SmsInbox();
  // A message in the inbox delivered at `delivery` (file time); 0 means one tick after the last.
  platform::mapi::EntryId Add(const std::string& messageClass, const std::string& body, uint32_t flags = 0,
                              uint64_t delivery = 0);
  // Newest first.
  std::vector<InboxMessage> List();
  std::optional<InboxMessage> Find(const platform::mapi::EntryId& id);
  platform::mapi::MsgStore& store() { return *store_; }
  platform::mapi::MapiFolder& inbox() { return *inbox_; }

 private:
  std::unique_ptr<platform::mapi::MapiSession> session_;
  std::unique_ptr<platform::mapi::MsgStore> store_;
  std::unique_ptr<platform::mapi::MapiFolder> inbox_;
  uint64_t lastDelivery_ = 130000000000000000ull;
};

}  // namespace orvi::test
