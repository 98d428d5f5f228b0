// orvi-inbox's `list` (one line a message, newest first) and `show` (every property, the body).
#include <cstdio>
#include <map>

#include "platform/codepage.h"
#include "system/orvi-inbox/verbs.h"

namespace orvi::inbox {

using namespace platform::mapi;

namespace {

// Rows read from the contents table at a time.
constexpr int kListPage = 256;

// One TAB-separated field: tabs and line ends inside become spaces.
std::string Field(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

// A listed tag prints as name and number, such as "PR_MESSAGE_FLAGS (0x0E070003)". Any other tag
// prints as the number alone, so no property is hidden for lack of a name.
std::string PropName(uint32_t tag) {
  static const std::map<uint32_t, const char*> names = {
      {PR_ENTRYID, "PR_ENTRYID"},
      {PR_PARENT_ENTRYID, "PR_PARENT_ENTRYID"},
      {PR_MESSAGE_CLASS, "PR_MESSAGE_CLASS"},
      {PR_SUBJECT, "PR_SUBJECT"},
      {PR_SENDER_EMAIL_ADDRESS, "PR_SENDER_EMAIL_ADDRESS"},
      {PR_MESSAGE_DELIVERY_TIME, "PR_MESSAGE_DELIVERY_TIME"},
      {PR_LAST_MODIFICATION_TIME, "PR_LAST_MODIFICATION_TIME"},
      {PR_MESSAGE_FLAGS, "PR_MESSAGE_FLAGS"},
      {PR_MSG_STATUS, "PR_MSG_STATUS"},
      {PR_DISPLAY_TO, "PR_DISPLAY_TO"},
  };
  auto it = names.find(tag);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", tag);
  return it == names.end() ? std::string(hex) : std::string(it->second) + " (" + hex + ")";
}

// The type held in the tag decides which member of the value is read. A PT_LONG prints as eight
// hex digits, so flag bits can be read off and -1 shows as 0xFFFFFFFF; types without a case of
// their own print number in decimal.
std::string PropText(const PropValue& v) {
  char text[32];
  switch (PropType(v.tag)) {
    case PT_UNICODE: return v.text;
    case PT_BINARY: return EntryIdToHex(v.binary);
    case PT_SYSTIME: return LocalTimeText(static_cast<uint64_t>(v.number));
    case PT_LONG: std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(v.number)); return text;
    default: std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v.number)); return text;
  }
}

}  // namespace

// Takes either no arguments or exactly --folder and a name; anything else is a usage error with
// status 2. A folder that cannot be read gives status 1.
int List(Inbox& inbox, const std::vector<std::string>& args) {
  std::string folderName = "Inbox";
  if (args.size() == 2 && args[0] == "--folder") {
    static const std::map<std::string, std::string> names = {
        {"inbox", "Inbox"}, {"outbox", "Outbox"}, {"sent", "Sent"}, {"deleted", "Deleted"}};
    // The match is exact, so "inbox" is found and "Inbox" is refused.
    auto it = names.find(args[1]);
    if (it == names.end()) return Usage("no folder '" + args[1] + "' (inbox, outbox, sent, deleted)");
    folderName = it->second;
  } else if (!args.empty()) {
    return Usage("usage: list [--folder inbox|outbox|sent|deleted]");
  }
  std::unique_ptr<MapiFolder> folder = inbox.Folder(folderName);
  std::unique_ptr<MapiTable> table;
  if (!folder || folder->GetContentsTable(MAPI_UNICODE, &table) != S_OK ||
      table->SortTable(PR_MESSAGE_DELIVERY_TIME, true) != S_OK ||
      table->SetColumns({PR_ENTRYID, PR_MESSAGE_CLASS, PR_MESSAGE_FLAGS, PR_SENDER_EMAIL_ADDRESS,
                         PR_MESSAGE_DELIVERY_TIME, PR_SUBJECT}) != S_OK)
    return Fail("the " + folderName + " folder cannot be read");
  std::vector<Row> rows;
  HRESULT hr;
  // An empty page with S_OK is the normal end, while another result also stops the loop. hr is
  // declared outside so the return can tell them apart; lines already printed stay printed.
  while ((hr = table->QueryRows(kListPage, &rows)) == S_OK && !rows.empty()) {
    for (const Row& r : rows) {
      // A message without flags counts as unread, as it does in the window.
      bool read = !r[2].IsError() && (r[2].number & MSGFLAG_READ);
      // The texts made in the arguments live until printf returns, so their c_str() pointers stay
      // good for the call.
      std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", EntryIdToHex(r[0].binary).c_str(), Field(r[1].text).c_str(),
                  read ? "read" : "unread", Field(r[3].text).c_str(),
                  r[4].IsError() ? "-" : LocalTimeText(static_cast<uint64_t>(r[4].number)).c_str(),
                  Field(r[5].text).c_str());
    }
  }
  return hr == S_OK ? 0 : Fail("the " + folderName + " folder cannot be read");
}

// Prints the properties in the order the message lists them, then an empty line and the body.
// PR_BODY is left out of the list because BodyOf reads it as a stream at the end.
void PrintMessage(MapiMessage& message) {
  std::vector<uint32_t> tags;
  (void)message.GetPropList(&tags);  // unreadable prints no properties
  std::vector<uint32_t> shown;
  for (uint32_t tag : tags)
    if (tag != PR_BODY) shown.push_back(tag);
  std::vector<PropValue> values;
  // A result that is not negative may still hold single values that failed; those are skipped one
  // by one and the rest are printed.
  if (!shown.empty() && message.GetProps(shown, MAPI_UNICODE, &values) >= 0)
    for (const PropValue& v : values)
      if (!v.IsError()) std::printf("%s: %s\n", PropName(v.tag).c_str(), PropText(v).c_str());
  std::printf("\n%s\n", platform::Utf16ToUtf8(BodyOf(message)).c_str());
}

}  // namespace orvi::inbox
