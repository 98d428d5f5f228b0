// The Inbox read in pages, in the order the contents table keeps.
#include "system/orvi-inbox/inboxpages.h"

namespace orvi::inbox {

using namespace platform::mapi;

// Keeps one sorted contents table open and copies its rows into a growing vector as the list asks
// for them. Reload leaves ended_ true until the new table is ready, so after a failure Row never
// touches the missing table and answers the empty row.
bool InboxPages::Reload() {
  table_.reset();
  rows_.clear();
  count_ = 0;
  ended_ = true;
  std::unique_ptr<MapiFolder> folder = inbox_.Folder("Inbox");
  if (!folder || folder->GetContentsTable(MAPI_UNICODE, &table_) != S_OK ||
      table_->SortTable(PR_MESSAGE_DELIVERY_TIME, true) != S_OK ||
      table_->SetColumns({PR_ENTRYID, PR_MESSAGE_CLASS, PR_MESSAGE_FLAGS, PR_SENDER_EMAIL_ADDRESS,
                          PR_MESSAGE_DELIVERY_TIME, PR_SUBJECT}) != S_OK ||
      table_->GetRowCount(&count_) != S_OK) {
    table_.reset();
    count_ = 0;
    return false;
  }
  ended_ = false;
  return true;
}

const InboxRow& InboxPages::Row(uint32_t index) {
  std::vector<platform::mapi::Row> page;
  // With nothing read yet, index 300 takes three full pages of 128, which leaves 384 rows held.
  while (index >= rows_.size() && !ended_) {
    if (table_->QueryRows(kPageRows, &page) != S_OK || page.empty()) {
      ended_ = true;
      break;
    }
    for (const platform::mapi::Row& r : page) {
      InboxRow row;
      row.id = r[0].binary;
      row.messageClass = r[1].IsError() ? kNormalSmsClass : r[1].text;
      row.flags = r[2].IsError() ? 0 : static_cast<uint32_t>(r[2].number);
      row.sender = r[3].IsError() ? "" : r[3].text;
      row.delivery = r[4].IsError() ? 0 : static_cast<uint64_t>(r[4].number);
      row.subject = r[5].IsError() ? "" : r[5].text;
      rows_.push_back(std::move(row));
    }
  }
  // The reference holds until rows_ grows or is cleared, so a caller that keeps the row copies it.
  return index < rows_.size() ? rows_[index] : none_;
}

}  // namespace orvi::inbox
