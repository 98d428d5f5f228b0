// CMAPIOperate: one session with the phone's SMS store, from construction to destruction. Finds
// the product's notification messages by newspaper local id (mark read, delete) and adds new ones.
// Used by the service (sink window, news notices) and the reader (cache clean-up).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/msgstore.h"

namespace orvi {

class CMAPIOperate {
 public:
  enum Mode : int { kMarkRead = 0, kDelete = 1 };

  CMAPIOperate();   // opens the "SMS" store
  ~CMAPIOperate();  // closes everything again
  CMAPIOperate(const CMAPIOperate&) = delete;
  CMAPIOperate& operator=(const CMAPIOperate&) = delete;

  bool isOpen() const { return open_; }

  // Scans the inbox newest first for the notification of `localId`: mode 0 marks the newest
  // unread one read, mode 1 deletes the newest one, other modes only look. 0 when the inbox
  // could be scanned, -1 otherwise, and -1 (with one ERROR line) when the store refused the
  // change, as when another process moved or deleted the message after it was read.
  int OperateSms(int32_t localId, int mode);

  // A new unread notification message in the inbox: `subject` as its text, `body` ("%d=%s") as
  // its body. The id travels in the body; `localId` is not used. 0 or -1.
  [[nodiscard]] int AddSmsInfoToMAPI(int32_t localId, const std::string& subject, const std::string& body);

 private:
  void Open();
  void Close();
  // The inbox, opened for modification; null on failure.
  std::unique_ptr<platform::mapi::MapiFolder> OpenInbox();

  bool initialised_ = false;
  std::unique_ptr<platform::mapi::MapiSession> session_;
  std::unique_ptr<platform::mapi::MapiTable> storesTable_;
  std::unique_ptr<platform::mapi::MsgStore> store_;
  bool open_ = false;
};

// The newspaper id a notification body carries: its text up to the first "=", read like _wtol
// (leading blanks, a sign, decimal digits; anything else gives 0).
int32_t NotificationBodyId(const std::u16string& body);

}  // namespace orvi
