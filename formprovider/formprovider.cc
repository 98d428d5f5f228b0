/*
 * Opens the newspaper behind a notification message and removes it again when that message is
 * moved within the SMS store. CreateFormProvider makes a provider and connects the store sink;
 * after that CreateReadForm passes an opened message to OpenNewsViewer, while OnNotify handles
 * moved ones. Both paths take the local id from the message body through ReadBody. The module
 * keeps one current sink, guarded by g_sinkLock: a new connection replaces it, and destroying an
 * initialised provider disconnects it through SinkTeardown.
 */
#include "formprovider/formprovider.h"

#include <fmt/printf.h>

#include <mutex>
#include <new>

#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/logger.h"
#include "common/mapioperate.h"
#include "common/newsindex.h"
#include "common/settings.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "platform/window.h"

namespace orvi::formprovider {

using namespace platform;
using platform::mapi::Notification;

namespace {

constexpr int kReaderPriority = 1;  // the platform's highest normal thread priority
constexpr size_t kClassPrefixUnits = 16;  // "IPM.SMSText.ORVI"
constexpr uint32_t kStoreOpenFlags = 0x11;  // MDB_NO_DIALOG | MAPI_BEST_ACCESS

// Live providers and sinks: their constructors raise it and their destructors lower it, so one
// provider with one sink makes 2.
constinit std::atomic<int32_t> g_locks{0};

// The current sink. The lock only keeps the pointer whole; no call into the store runs under it.
constinit std::mutex g_sinkLock;
// Owns one reference, so code that takes the sink out of here must also release it, after the lock
// is freed.
constinit CSmsStoreSink* g_currentSink = nullptr;

struct Body {
  int32_t id = 0;
  std::string url;  // UTF-8
};

// The notification body: its local id before the first "=", the URL after it. False when the
// message has no body to open.
bool ReadBody(IMessage* message, Body* out) {
  IStream* stream = nullptr;
  if (!message || message->OpenProperty(mapi::PR_BODY, nullptr, 0, 0, &stream) != kS_OK || !stream) return false;
  std::u16string buffer(kBodyReadBytes, u'\0');  // 4096 units, of which the read fills at most half
  uint32_t read = 0;
  stream->Read(buffer.data(), kBodyReadBytes, &read);
  stream->Release();
  // Ends at the first NUL; the half of the buffer that the read cannot reach stays zero, so there
  // is always one.
  std::u16string body(buffer.c_str());
  out->id = NotificationBodyId(body);
  size_t equals = body.find(u'=');
  // Only the first "=" separates: "57=a?b=c" gives the URL "a?b=c", and a body without "=" gives
  // an empty one.
  out->url = equals == std::u16string::npos ? std::string() : Utf16ToUtf8(body.substr(equals + 1));
  return true;
}

// Makes `sink` current; the previous one's reference goes outside the lock, since a sink's last
// release takes the lock itself.
void ReplaceCurrentSink(CSmsStoreSink* sink) {
  CSmsStoreSink* old;
  {
    std::lock_guard lock(g_sinkLock);
    old = g_currentSink;
    g_currentSink = sink;
  }
  if (old) old->Release();
}

}  // namespace

void LockModule() { ++g_locks; }
void UnlockModule() { --g_locks; }
int32_t ModuleLocks() { return g_locks.load(); }

// ---- CFormProvider ------------------------------------------------------------------------------

CFormProvider::CFormProvider() : ComObject(IID_IFormProviderEx) { LockModule(); }

CFormProvider::~CFormProvider() {
  // A provider whose Init failed leaves the current sink alone.
  if (initialised_) SinkTeardown();
  UnlockModule();
}

HRESULT CFormProvider::GetMsgStatusIconIndex(const char16_t*, uint32_t, uint32_t, uint32_t messageFlags, uint32_t,
                                             uint32_t, uint32_t, int32_t* index) {
  if (!index) return kE_FAIL;
  *index = (messageFlags & mapi::MSGFLAG_READ) ? 0 : 1;  // opened envelope, closed envelope
  return kS_OK;
}

HRESULT CFormProvider::CreateComposeForm(IUnknown*, IMessage*, uint32_t, IUnknown**) { return kS_OK; }

HRESULT CFormProvider::CreateReadForm(IUnknown*, IMessage* message, uint32_t, IUnknown** form) {
  // No form of our own: the reader shows the newspaper.
  if (form) *form = nullptr;
  // Nothing is reported back, so the caller gets kS_OK and a null form even for a message without
  // a body.
  OpenNewsViewer(message);
  return kS_OK;
}

HRESULT CFormProvider::Init(const char16_t* messageClass) {
  // Copying the class name can run out of memory; the exception is turned into a result code here,
  // before initialised_ is set.
  try {
    messageClass_ = messageClass;
  } catch (const std::bad_alloc&) {
    return kE_OUTOFMEMORY;
  }
  Logger::instance().write(kLogTrace, "CFormProvider::Init OK,");
  initialised_ = true;
  return kS_OK;
}

HRESULT CreateFormProvider(const char16_t* messageClass, IFormProviderEx** provider) {
  if (!messageClass || !provider) return kE_INVALIDARG;
  CFormProvider* created = new (std::nothrow) CFormProvider();
  if (!created) {
    *provider = nullptr;
    return kE_OUTOFMEMORY;
  }
  *provider = created;
  HRESULT hr = created->Init(messageClass);
  if (hr != kS_OK) {
    // Drops the only reference, which destroys the provider.
    created->Release();
    created = nullptr;
    *provider = nullptr;
  }
  // The result is not used: a provider without a connected sink can still open messages.
  SetSinkConnection();
  if (created) Logger::instance().write(kLogTrace, "FormFactoryEx Create OK,");
  return hr;
}

// ---- Opening a notification ---------------------------------------------------------------------

void OpenNewsViewer(IMessage* message) {
  const std::string reader = GetInstallDir() + "\\" + kReaderExe;
  Body body;
  if (!ReadBody(message, &body)) return;
  // Unstored, the reader opens its usual start page.
  (void)settings::SetCachedNews({body.id, body.url});
  Logger& log = Logger::instance();
  // Sent whether or not the reader is already running.
  if (FindWindow(kSinkWindowClass)) PostMessage(kSinkWindowClass, kWmCommand, WM_COMMAND_REMOVE_BUBBLE, body.id);
  if (FindWindow(kMainWindowClass)) {
    PostMessage(kMainWindowClass, kWmCommand, WM_COMMAND_OPEN_NEWS, body.id);
    log.write(kLogTrace, "OpenNewsViewer PostMessage.ID:%d,Url:%s", body.id, body.url);
    return;
  }
  int pid = 0;
  // The new reader gets the id as its command line, "57" for id 57.
  bool started = CreateProcess(reader, fmt::sprintf("%d", body.id), &pid);
  if (started) SetMainThreadPriority(pid, kReaderPriority);
  log.write(kLogTrace, "OpenNewsViewer CreateProcess,ID:%d.result:%d,Url:%s", body.id, started ? 1 : 0, body.url);
}

// ---- The store sink -----------------------------------------------------------------------------

CSmsStoreSink::CSmsStoreSink() : ComObject(mapi::IID_IMAPIAdviseSink) { LockModule(); }

CSmsStoreSink::~CSmsStoreSink() {
  {
    std::lock_guard lock(g_sinkLock);
    // A sink that has been replaced must not clear its successor's pointer.
    if (g_currentSink == this) g_currentSink = nullptr;
  }
  UnlockModule();
}

uint32_t CSmsStoreSink::OnNotify(uint32_t count, const Notification* notifications) {
  if (!notifications || count < 1) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    const Notification& n = notifications[i];
    if (n.eventType != mapi::fnevObjectMoved) continue;
    std::unique_ptr<mapi::MapiMessage> moved;
    // A failure ends the whole batch: if the second of three moves fails, the first is already
    // handled and the third is not looked at.
    if (!store_ || store_->OpenMessage(n.entryId, 0, &moved) != mapi::S_OK) return static_cast<uint32_t>(-1);
    std::vector<mapi::PropValue> cls;
    if (moved->GetProps({mapi::PR_MESSAGE_CLASS}, mapi::MAPI_UNICODE, &cls) != mapi::S_OK || cls.empty() ||
        cls[0].IsError())
      return static_cast<uint32_t>(-1);
    std::u16string messageClass = Utf8ToUtf16(cls[0].text);
    // Text after the 16 units does not matter, so a longer class with the same start still
    // matches; a shorter one does not.
    if (messageClass.compare(0, kClassPrefixUnits, Utf8ToUtf16(kNotificationMessageClass)) != 0) continue;
    IMessage* object = MessageObject(std::move(moved));
    Body body;
    bool read = ReadBody(object, &body);
    // Released before the result is checked, so both outcomes free the message.
    if (object) object->Release();
    if (!read) return static_cast<uint32_t>(-1);
    RemoveNewspaper(body.id, RemoveResult::kFormProvider);
  }
  return 0;
}

int SetSinkConnection() {
  Logger& log = Logger::instance();
  log.write(kLogTrace, "SetSinkConnection begin.");
  CSmsStoreSink* sink = new (std::nothrow) CSmsStoreSink();
  if (!sink) return -1;
  // Current before it is connected: the previous sink is let go here, even if a later step fails.
  ReplaceCurrentSink(sink);
  auto discard = [&] {
    std::lock_guard lock(g_sinkLock);
    if (g_currentSink == sink) g_currentSink = nullptr;
  };
  // COM already initialised on this thread in the same mode counts as success; a different mode
  // ends the attempt.
  if (!Succeeded(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) || mapi::MAPIInitialize() != mapi::S_OK) {
    discard();
    sink->Release();
    return -1;
  }
  std::unique_ptr<mapi::MapiSession> session;
  std::unique_ptr<mapi::MapiTable> stores;
  bool ok = false;
  if (mapi::MAPILogonEx(&session) == mapi::S_OK) {
    if (session->GetMsgStoresTable(0, &stores) == mapi::S_OK &&
        stores->SetColumns({mapi::PR_DISPLAY_NAME, mapi::PR_ENTRYID}) == mapi::S_OK) {
      log.write(kLogTrace, "Search sms inbox.");
      std::vector<mapi::Row> rows;
      mapi::EntryId smsStore;
      bool found = false;
      while (!found && stores->QueryRows(1, &rows) == mapi::S_OK && !rows.empty()) {
        const mapi::Row& row = rows[0];
        // Columns come in the order given to SetColumns: name first, then entry id.
        if (row.size() == 2 && !row[0].IsError() && row[0].text == "SMS") {
          smsStore = row[1].binary;
          found = true;
        }
      }
      if (found && session->OpenMsgStore(smsStore, kStoreOpenFlags, &sink->store_) == mapi::S_OK) {
        log.write(kLogTrace, "Advise set connection.");
        sink->connection_ = 0;
        // The null entry id subscribes to the whole store rather than one folder.
        if (sink->store_->Advise(nullptr, mapi::fnevObjectMoved, sink, &sink->connection_) == mapi::S_OK) {
          log.write(kLogTrace, "SetSinkConnection success.");
          ok = true;
        }
      }
    }
    // The table belongs to the session and goes before the logoff; the opened store stays with the
    // sink, where OnNotify needs it.
    stores.reset();
    session->Logoff();
    session.reset();
  }
  if (!ok) {
    sink->store_.reset();
    discard();
    sink->Release();
    return -1;
  }
  return 0;
}

void SinkTeardown() {
  CSmsStoreSink* sink;
  {
    std::lock_guard lock(g_sinkLock);
    sink = g_currentSink;
    // This extra reference keeps the sink alive through the store calls below, which run outside
    // the lock.
    if (sink) sink->AddRef();
  }
  if (!sink) return;
  if (sink->connection_ != 0 && sink->store_) {
    // Unadvise needs the store, so the store is released only afterwards.
    sink->store_->Unadvise(sink->connection_);
    sink->store_.reset();
    sink->connection_ = 0;
    // A disconnected current sink serves nothing; letting it go lets the library unload.
    bool wasCurrent;
    {
      std::lock_guard lock(g_sinkLock);
      wasCurrent = g_currentSink == sink;
      if (wasCurrent) g_currentSink = nullptr;
    }
    // Gives up the reference g_currentSink held. If another thread replaced the sink meanwhile,
    // ReplaceCurrentSink has already released that one.
    if (wasCurrent) sink->Release();
  }
  sink->Release();
}

}  // namespace orvi::formprovider
