// The phone's message store (CE MAPI): a session, the stores table, the "SMS" store with its
// folders, contents tables sorted by delivery time, message properties and the UTF-16 body stream.
// One SQLite database under <root>/.platform shared by every process. Used by CMAPIOperate and orvi-inbox.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"

namespace platform::mapi {

using HRESULT = int32_t;
using EntryId = std::vector<uint8_t>;

// Results with the phone's numbers.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT MAPI_W_ERRORS_RETURNED = 0x00040380;
inline constexpr HRESULT MAPI_E_CALL_FAILED = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT MAPI_E_NO_SUPPORT = static_cast<HRESULT>(0x80040102);
inline constexpr HRESULT MAPI_E_INVALID_ENTRYID = static_cast<HRESULT>(0x80040107);
inline constexpr HRESULT MAPI_E_NOT_FOUND = static_cast<HRESULT>(0x8004010F);
inline constexpr HRESULT MAPI_E_CORRUPT_DATA = static_cast<HRESULT>(0x8004011B);
inline constexpr HRESULT MAPI_E_NOT_INITIALIZED = static_cast<HRESULT>(0x80040605);
inline constexpr HRESULT MAPI_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80070057);

// Property types (low word of a tag) and the tags the system uses.
enum : uint32_t {
  PT_LONG = 0x0003,
  PT_ERROR = 0x000A,
  PT_UNICODE = 0x001F,
  PT_SYSTIME = 0x0040,
  PT_BINARY = 0x0102,
};
enum : uint32_t {
  PR_MESSAGE_CLASS = 0x001A001F,
  PR_SUBJECT = 0x0037001F,
  PR_SENDER_EMAIL_ADDRESS = 0x0C1F001F,
  PR_DISPLAY_TO = 0x0E04001F,  // an outgoing message's recipients
  PR_MESSAGE_DELIVERY_TIME = 0x0E060040,
  PR_MESSAGE_FLAGS = 0x0E070003,
  PR_MSG_STATUS = 0x0E170003,
  PR_PARENT_ENTRYID = 0x0E090102,
  PR_ENTRYID = 0x0FFF0102,
  PR_BODY = 0x1000001F,
  PR_DISPLAY_NAME = 0x3001001F,
  PR_LAST_MODIFICATION_TIME = 0x30080040,
  PR_CE_IPM_INBOX_ENTRYID = 0x81060102,  // a store's inbox
};
inline constexpr uint32_t PropType(uint32_t tag) { return tag & 0xFFFF; }
inline constexpr uint32_t PropId(uint32_t tag) { return tag >> 16; }

enum : uint32_t { MSGFLAG_READ = 0x1 };
enum : uint32_t { MSGSTATUS_RECTYPE_SMS = 0x00040000 };
// Flags of the calls; accepted and mostly meaningless here (everything opens writable).
enum : uint32_t {
  MAPI_MODIFY = 0x1,
  MAPI_CREATE = 0x2,
  MAPI_BEST_ACCESS = 0x10,
  MAPI_UNICODE = 0x80000000u,
};

// One property. Numbers (PT_LONG, and PT_SYSTIME as a file time) in `number`, Unicode strings as
// UTF-8 in `text`, binaries in `binary`; a missing property reads back as PT_ERROR with
// MAPI_E_NOT_FOUND in `number`.
struct PropValue {
  uint32_t tag = 0;
  int64_t number = 0;
  std::string text;
  std::vector<uint8_t> binary;

  static PropValue Long(uint32_t tag, int32_t v) { return {tag, v, {}, {}}; }
  static PropValue Time(uint32_t tag, uint64_t fileTime) { return {tag, static_cast<int64_t>(fileTime), {}, {}}; }
  static PropValue Text(uint32_t tag, std::string v) { return {tag, 0, std::move(v), {}}; }
  static PropValue Binary(uint32_t tag, std::vector<uint8_t> v) { return {tag, 0, {}, std::move(v)}; }
  bool IsError() const { return PropType(tag) == PT_ERROR; }
};
using Row = std::vector<PropValue>;

class Database;  // the process's connection to the store database

// Per-thread initialisation: MAPIInitialize must precede MAPILogonEx on the thread.
[[nodiscard]] HRESULT MAPIInitialize();
void MAPIUninitialize();

class MsgStore;
class MapiFolder;
class MapiMessage;

// A table read a few rows at a time: the stores table, or a folder's contents table.
class MapiTable {
 public:
  ~MapiTable();
  [[nodiscard]] HRESULT SetColumns(const std::vector<uint32_t>& tags);
  // Contents tables sort by PR_MESSAGE_DELIVERY_TIME only (newest first with descending).
  [[nodiscard]] HRESULT SortTable(uint32_t tag, bool descending);
  [[nodiscard]] HRESULT GetRowCount(uint32_t* count);
  // Up to `count` next rows; an empty result at the end.
  [[nodiscard]] HRESULT QueryRows(int count, std::vector<Row>* rows);

 private:
  friend class MapiSession;
  friend class MapiFolder;
  MapiTable() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A message. Property changes and the body become visible to other sessions at SaveChanges or at
// the commit of the body stream; a message created and never saved or committed does not exist.
class MapiMessage {
 public:
  ~MapiMessage();
  [[nodiscard]] HRESULT GetProps(const std::vector<uint32_t>& tags, uint32_t flags, std::vector<PropValue>* values);
  [[nodiscard]] HRESULT SetProps(const std::vector<PropValue>& values);
  // The tags of every property the message has, in tag order (the body as PR_BODY).
  [[nodiscard]] HRESULT GetPropList(std::vector<uint32_t>* tags);
  [[nodiscard]] HRESULT SaveChanges(uint32_t flags = 0);

  class Stream {
   public:
    // Reads up to `bytes` bytes of the UTF-16LE body from the current position.
    [[nodiscard]] HRESULT Read(size_t bytes, std::vector<uint8_t>* data);
    [[nodiscard]] HRESULT Write(const void* data, size_t bytes, size_t* written = nullptr);
    [[nodiscard]] HRESULT Commit();

   private:
    friend class MapiMessage;
    explicit Stream(MapiMessage* message) : message_(message) {}
    MapiMessage* message_;
    std::vector<uint8_t> data_;
    size_t position_ = 0;
  };
  // Only PR_BODY is a stream. With MAPI_CREATE the stream starts empty; without it a message
  // that has no body answers MAPI_E_NOT_FOUND.
  [[nodiscard]] HRESULT OpenProperty(uint32_t tag, uint32_t flags, std::unique_ptr<Stream>* stream);

 private:
  friend class MapiFolder;
  friend class MsgStore;
  MapiMessage() = default;
  [[nodiscard]] HRESULT Save(const std::vector<uint8_t>* body);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class MapiFolder {
 public:
  ~MapiFolder();
  [[nodiscard]] HRESULT GetProps(const std::vector<uint32_t>& tags, uint32_t flags, std::vector<PropValue>* values);
  [[nodiscard]] HRESULT GetContentsTable(uint32_t flags, std::unique_ptr<MapiTable>* table);
  [[nodiscard]] HRESULT CreateMessage(std::unique_ptr<MapiMessage>* message);
  // Messages not in this folder are left alone (MAPI_W_ERRORS_RETURNED).
  HRESULT DeleteMessages(const std::vector<EntryId>& ids);
  [[nodiscard]] HRESULT MoveMessages(const std::vector<EntryId>& ids, const MapiFolder& destination);

 private:
  friend class MsgStore;
  MapiFolder() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Notifications of the store: moves (deletion for good is no move), and, for a list that follows
// the store, that something was committed (new, changed, moved or deleted messages), without ids.
enum : uint32_t { fnevObjectMoved = 0x00000020, fnevTableModified = 0x00000100 };
struct Notification {
  uint32_t eventType = 0;
  EntryId entryId;      // the message, as it can be opened now
  EntryId parentId;     // the folder it went to
  EntryId oldParentId;  // the folder it came from
};
inline constexpr IID IID_IMAPIAdviseSink = {0x00020302, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
struct IMAPIAdviseSink : IUnknown {
  virtual uint32_t OnNotify(uint32_t count, const Notification* notifications) = 0;

 protected:
  ~IMAPIAdviseSink() = default;
};

class MsgStore {
 public:
  ~MsgStore();  // ends this store's connections
  // PR_DISPLAY_NAME, PR_ENTRYID, PR_CE_IPM_INBOX_ENTRYID.
  [[nodiscard]] HRESULT GetProps(const std::vector<uint32_t>& tags, uint32_t flags, std::vector<PropValue>* values);
  [[nodiscard]] HRESULT OpenFolder(const EntryId& id, uint32_t flags, std::unique_ptr<MapiFolder>* folder);
  [[nodiscard]] HRESULT OpenMessage(const EntryId& id, uint32_t flags, std::unique_ptr<MapiMessage>* message);
  // The folder of that display name ("Inbox", "Outbox", "Sent", "Deleted"; any case).
  [[nodiscard]] HRESULT FolderEntryId(std::string_view name, EntryId* id);
  // Calls the sink back for the events of the mask (whole store: entryId null) that any process
  // of the device causes from now on, on a thread of the store's own, one batch at a time; the
  // commits of many processes may come as one fnevTableModified. The store holds a reference to
  // the sink until Unadvise. *connection is never 0.
  [[nodiscard]] HRESULT Advise(const EntryId* entryId, uint32_t eventMask, IMAPIAdviseSink* sink, uint32_t* connection);
  // Delivers what was committed before the call, then ends the connection; from inside the
  // sink's own call, ends it after that call and delivers nothing more.
  HRESULT Unadvise(uint32_t connection);

 private:
  friend class MapiSession;
  MsgStore() = default;
  HRESULT EndConnection(uint32_t connection, bool drain);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class MapiSession {
 public:
  ~MapiSession();
  // MAPI_E_NOT_INITIALIZED before MAPIInitialize on this thread; the store database's failure
  // as MAPI_E_CALL_FAILED (or MAPI_E_CORRUPT_DATA).
  [[nodiscard]] static HRESULT Logon(std::unique_ptr<MapiSession>* session);
  [[nodiscard]] HRESULT GetMsgStoresTable(uint32_t flags, std::unique_ptr<MapiTable>* table);
  [[nodiscard]] HRESULT OpenMsgStore(const EntryId& id, uint32_t flags, std::unique_ptr<MsgStore>* store);
  void Logoff();

 private:
  MapiSession() = default;
  std::shared_ptr<Database> db_;
};

[[nodiscard]] inline HRESULT MAPILogonEx(std::unique_ptr<MapiSession>* session) { return MapiSession::Logon(session); }

// The work the calling thread's sessions have had the store database do so far, in SQLite
// virtual-machine steps: a cost that does not depend on the machine's speed, so a test can tell
// how an operation grows with the size of the store.
uint64_t ThreadStoreSteps();

// A fault switch for tests: `action` runs once, on the calling thread, just before this process's
// next change of a message (SaveChanges, a body commit, DeleteMessages, MoveMessages) goes to the
// store: the moment at which another process may move or delete that message. Empty clears it.
void BeforeNextMessageChange(std::function<void()> action);

// "4d0000002a" for an entry ID and back (false when the text is not an even run of hex digits).
std::string EntryIdToHex(const EntryId& id);
bool EntryIdFromHex(std::string_view text, EntryId* id);

}  // namespace platform::mapi
