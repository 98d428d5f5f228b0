// The Inbox as the window's list reads it: newest first, a page of rows at a time and only as far
// as the list has asked, so a store of many thousand messages opens as fast as one of ten.
// Used by the inbox window's list model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/msgstore.h"
#include "system/orvi-inbox/verbs.h"

namespace orvi::inbox {

struct InboxRow {
  platform::mapi::EntryId id;  // empty for a row the store no longer had when it was read
  std::string messageClass;
  uint32_t flags = 0;
  std::string sender;
  uint64_t delivery = 0;  // file time, 0 when unknown
  std::string subject;
};

class InboxPages {
 public:
  static constexpr int kPageRows = 128;

  explicit InboxPages(Inbox& inbox) : inbox_(inbox) {}
  // Starts again from the store as it is now; false when the Inbox cannot be read.
  bool Reload();
  uint32_t Count() const { return count_; }
  // Row `index` of the last Reload, reading the pages up to it that are not read yet. A row past
  // what the store still holds comes back empty.
  const InboxRow& Row(uint32_t index);

 private:
  Inbox& inbox_;
  std::unique_ptr<platform::mapi::MapiTable> table_;
  std::vector<InboxRow> rows_;
  uint32_t count_ = 0;
  bool ended_ = false;
  InboxRow none_;
};

}  // namespace orvi::inbox
