/*
 * Logs on to MAPI, picks the message store named "SMS" and works on notification messages in its
 * inbox. The constructor does the whole opening and cannot report failure, so open_ records it and
 * both public operations return -1 when it is false. AddSmsInfoToMAPI writes the body as UTF-16
 * bytes through a stream; OperateSms reads the front of that stream back, turns it into an id with
 * NotificationBodyId and compares it with the one asked for. The message class written by the one
 * is the filter used by the other, so the two must change together.
 */
#include "common/mapioperate.h"

#include <strings.h>

#include <climits>
#include <cstring>

#include "common/coordination.h"
#include "common/logger.h"
#include "platform/clock.h"
#include "platform/codepage.h"

namespace orvi {

using namespace platform::mapi;

namespace {

constexpr size_t kBodyReadBytes = 4096;  // 2048 characters: the id is at the front
// Only this many leading characters of the class are compared, so a class that goes on after them
// still counts as a notification.
constexpr size_t kClassPrefixUnits = 16;  // "IPM.SMSText.ORVI"
// Rows asked for per query; a store further down the table is still found, since Open queries
// until a batch comes back empty.
constexpr int kStoresBatch = 5;

// The lengths are compared first, so a longer name that merely starts with b does not match.
bool EqualsIgnoreCase(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

// Joins byte pairs low byte first, so 0x31 0x00 gives "1"; an odd last byte is dropped.
std::u16string DecodeUtf16(const std::vector<uint8_t>& bytes) {
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  return text;
}

}  // namespace

// "105=Title" gives 105 and " -7=x" gives -7. Digits end at the first other character, so "12a=x"
// gives 12. Without a "=" the whole text is the key. Values out of range are clamped:
// "99999999999" gives INT32_MAX.
int32_t NotificationBodyId(const std::u16string& body) {
  size_t end = body.find(u'=');
  std::u16string_view key(body.data(), end == std::u16string::npos ? body.size() : end);
  size_t i = 0;
  while (i < key.size() && (key[i] == u' ' || (key[i] >= u'\t' && key[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < key.size() && (key[i] == u'+' || key[i] == u'-')) negative = key[i++] == u'-';
  int64_t value = 0;
  for (; i < key.size() && key[i] >= u'0' && key[i] <= u'9'; ++i) {
    value = value * 10 + (key[i] - u'0');
    // The bound is one above INT32_MAX so that 2147483648 can still become INT32_MIN after a minus
    // sign. Stopping here also keeps value far from overflowing 64 bits however many digits
    // follow.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) break;  // saturates below
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

CMAPIOperate::CMAPIOperate() { Open(); }

CMAPIOperate::~CMAPIOperate() { Close(); }

// Once MAPIInitialize has succeeded, every way out without an open store goes through Close, so a
// failed opening leaves no session behind.
void CMAPIOperate::Open() {
  if (MAPIInitialize() != S_OK) return;
  initialised_ = true;
  if (MAPILogonEx(&session_) != S_OK || session_->GetMsgStoresTable(MAPI_UNICODE, &storesTable_) != S_OK ||
      storesTable_->SetColumns({PR_ENTRYID, PR_DISPLAY_NAME}) != S_OK) {
    Close();
    return;
  }
  std::vector<Row> rows;
  while (!open_ && storesTable_->QueryRows(kStoresBatch, &rows) == S_OK && !rows.empty()) {
    for (const Row& row : rows) {
      // A property that could not be read arrives as an error value in its column, so both columns
      // are checked before their contents are used.
      if (row.size() != 2 || row[0].IsError() || row[1].IsError()) continue;
      if (!EqualsIgnoreCase(row[1].text, "SMS")) continue;
      if (session_->OpenMsgStore(row[0].binary, 0, &store_) == S_OK) {
        open_ = true;
        break;
      }
    }
  }
  if (!open_) Close();
}

// Releases in reverse order of opening: store and table before the session logs off, MAPI itself
// last. It may run on a half-opened object and again from the destructor; the null check and
// initialised_ keep Logoff and MAPIUninitialize from running twice.
void CMAPIOperate::Close() {
  store_.reset();
  storesTable_.reset();
  if (session_) session_->Logoff();
  session_.reset();
  if (initialised_) MAPIUninitialize();
  initialised_ = false;
  open_ = false;
}

// Uses store_ unchecked, so callers test open_ first.
std::unique_ptr<MapiFolder> CMAPIOperate::OpenInbox() {
  std::vector<PropValue> props;
  std::unique_ptr<MapiFolder> inbox;
  if (store_->GetProps({PR_CE_IPM_INBOX_ENTRYID}, MAPI_UNICODE, &props) != S_OK || props.size() != 1 ||
      store_->OpenFolder(props[0].binary, MAPI_MODIFY, &inbox) != S_OK)
    return nullptr;
  return inbox;
}

// A result of 0 does not say that a message was found: a scan that reaches the end of the inbox
// without a match also returns 0.
int CMAPIOperate::OperateSms(int32_t localId, int mode) {
  Logger& log = Logger::instance();
  log.write(kLogTrace, "CMAPIOperate::OperateSms begin. \r\n");
  if (!open_) {
    log.write(kLogTrace, "CMAPIOperate::OperateSms Mapi is not initialized. \r\n");
    return -1;
  }
  log.write(kLogTrace, "CMAPIOperate::OperateSms GetProps. \r\n");
  std::unique_ptr<MapiFolder> inbox = OpenInbox();
  std::unique_ptr<MapiTable> table;
  bool prepared = false;
  if (inbox) {
    log.write(kLogTrace, "CMAPIOperate::OperateSms GetContentsTable. \r\n");
    uint32_t count = 0;
    // The count serves only its trace line, and counting is a walk over the whole inbox.
    const bool counted = log.level() <= kLogTrace;
    if (inbox->GetContentsTable(MAPI_UNICODE, &table) == S_OK &&
        table->SortTable(PR_MESSAGE_DELIVERY_TIME, true) == S_OK && (!counted || table->GetRowCount(&count) == S_OK)) {
      if (counted) log.write(kLogTrace, "CMAPIOperate::OperateSms GetRowCount:%d \r\n", count);
      prepared = table->SetColumns({PR_ENTRYID}) == S_OK;
    }
  }
  if (!prepared) {
    log.write(kLogTrace, "CMAPIOperate::OperateSms end. \r\n");
    return -1;
  }

  log.write(kLogTrace, "CMAPIOperate::OperateSms poll message begin. \r\n");
  bool stopped = false;
  int result = 0;
  std::vector<Row> rows;
  while (!stopped) {
    // Each query moves the table on by one row, so a continue below goes to the next older
    // message. A failed query gives -1, while an empty result is the normal end.
    if (table->QueryRows(1, &rows) != S_OK) {
      result = -1;
      break;
    }
    if (rows.empty()) break;
    const Row& row = rows[0];
    if (row.empty() || row[0].IsError()) continue;
    std::unique_ptr<MapiMessage> message;
    if (store_->OpenMessage(row[0].binary, MAPI_MODIFY | MAPI_BEST_ACCESS, &message) != S_OK) continue;

    std::vector<PropValue> props;
    // Only negative codes are failures here: MAPI returns a positive warning when some of the
    // properties are missing and marks those as error values, which are tested one by one below.
    if (message->GetProps({PR_MESSAGE_CLASS, PR_MESSAGE_FLAGS, PR_ENTRYID}, MAPI_UNICODE, &props) < 0) return -1;
    std::u16string messageClass = props[0].IsError() ? u"" : platform::Utf8ToUtf16(props[0].text);
    std::u16string prefix = platform::Utf8ToUtf16(kNotificationMessageClass);
    if (messageClass.compare(0, kClassPrefixUnits, prefix, 0, kClassPrefixUnits) != 0) continue;

    std::unique_ptr<MapiMessage::Stream> stream;
    if (message->OpenProperty(PR_BODY, 0, &stream) != S_OK) return -1;
    std::vector<uint8_t> bytes;
    (void)stream->Read(kBodyReadBytes, &bytes);  // an unreadable body matches no id
    stream.reset();
    if (NotificationBodyId(DecodeUtf16(bytes)) != localId) continue;

    if (mode == kDelete) {
      log.write(kLogTrace, "CMAPIOperate::OperateSms E_SetSmsStatus,ready to delete. \r\n");
      // Our own handle on the message is released before the folder is asked to delete it; the
      // entry id needed for that is already in props.
      message.reset();
      // Another process may have moved or deleted it since it was read: the store then leaves it
      // (a warning, not S_OK) and nothing was deleted here.
      HRESULT hr = inbox->DeleteMessages({props[2].binary});
      if (hr == S_OK) {
        log.write(kLogTrace, "CMAPIOperate::OperateSms E_SetSmsStatus,deleted. \r\n");
      } else {
        log.write(kLogError, "CMAPIOperate::OperateSms E_SetSmsStatus,delete failed,hr = 0x%08x. \r\n",
                  static_cast<uint32_t>(hr));
        result = -1;
      }
      // Set after a refused delete too: one call makes at most one attempt and does not go on to
      // an older message with the same id.
      stopped = true;
    } else if (mode == kMarkRead) {
      log.write(kLogTrace, "CMAPIOperate::OperateSms E_SetSmsStatus,ready to set msgflag_read. \r\n");
      uint32_t flags = props[1].IsError() ? 0 : static_cast<uint32_t>(props[1].number);
      if (flags & MSGFLAG_READ) continue;  // an older notification of the same id may be unread
      // The read bit is added to the flags just read, so the other bits keep their values.
      HRESULT hr = message->SetProps({PropValue::Long(PR_MESSAGE_FLAGS, static_cast<int32_t>(flags | MSGFLAG_READ))});
      if (hr == S_OK) hr = message->SaveChanges();
      if (hr == S_OK) {
        log.write(kLogTrace, "CMAPIOperate::OperateSms set msgflag_read. \r\n");
      } else {
        log.write(kLogError, "CMAPIOperate::OperateSms set msgflag_read failed,hr = 0x%08x. \r\n",
                  static_cast<uint32_t>(hr));
        result = -1;
      }
      stopped = true;
    }
  }
  if (stopped) log.write(kLogTrace, "CMAPIOperate::OperateSms stoped. \r\n");
  inbox.reset();
  log.write(kLogTrace, "CMAPIOperate::OperateSms end. \r\n");
  return result;
}

int CMAPIOperate::AddSmsInfoToMAPI(int32_t, const std::string& subject, const std::string& body) {
  Logger& log = Logger::instance();
  log.write(kLogTrace, "CMAPIOperate::AddSmsInfoToMAPI begin. \r\n");
  if (!open_) {
    log.write(kLogTrace, "CMAPIOperate::AddSmsInfoToMAPI Mapi is not initialized. \r\n");
    return -1;
  }
  std::unique_ptr<MapiFolder> inbox = OpenInbox();
  std::unique_ptr<MapiMessage> message;
  if (!inbox || inbox->CreateMessage(&message) != S_OK) return -1;

  platform::FileTime now;
  (void)platform::SystemTimeToFileTime(platform::GetSystemTime(), &now);  // one reading for both times; always in range
  // Flags of 0 leave the message unread, which is what lets kMarkRead pick it later, and the
  // delivery time is the key OperateSms sorts by.
  if (message->SetProps({PropValue::Text(PR_SUBJECT, subject),
                         PropValue::Text(PR_MESSAGE_CLASS, kNotificationMessageClass),
                         PropValue::Long(PR_MESSAGE_FLAGS, 0),
                         PropValue::Long(PR_MSG_STATUS, static_cast<int32_t>(MSGSTATUS_RECTYPE_SMS)),
                         PropValue::Time(PR_LAST_MODIFICATION_TIME, now.value),
                         PropValue::Time(PR_MESSAGE_DELIVERY_TIME, now.value),
                         PropValue::Text(PR_SENDER_EMAIL_ADDRESS, "Orvi")}) != S_OK)
    return -1;

  std::unique_ptr<MapiMessage::Stream> stream;
  if (message->OpenProperty(PR_BODY, MAPI_CREATE | MAPI_MODIFY, &stream) != S_OK) return -1;
  std::u16string units = platform::Utf8ToUtf16(body);
  std::vector<uint8_t> bytes;
  // Low byte first, the order DecodeUtf16 expects; no terminating zero is written.
  for (char16_t u : units) {
    bytes.push_back(static_cast<uint8_t>(u));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  if (stream->Write(bytes.data(), bytes.size()) != S_OK || stream->Commit() != S_OK) return -1;
  stream.reset();
  log.write(kLogTrace, "CMAPIOperate::AddSmsInfoToMAPI success. \r\n");
  return 0;
}

}  // namespace orvi
