// libFuzzer target: any bytes as the news list reply. ProcessXml must answer -1, 0 or 1 without
// crashing, refuse a reply above its size bound, and an error reply must leave the process-wide
// values alone. Each input starts from a fresh service state, so a crash file replays alone.
#include <stdlib.h>

#include <tinyxml.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/logger.h"
#include "fuzz/fuzzkit.h"
#include "platform/devfs.h"
#include "service/delivery/processxml.h"

namespace {
const char kReply[] = "\\Temp\\msg.xml";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::SetDeviceRoot(orvi::fuzz::MakeRunFolder());
  std::filesystem::create_directories(platform::HostPath("\\Temp"));
  orvi::Logger::instance().setLevel(orvi::kLogNone, false);  // the log would only grow
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(platform::HostPath(kReply), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(size));
  }
  {
    // Only what the reply's bounds let through ever reaches the parser.
    TiXmlDocument doc;
    const char* passed = nullptr;
    orvi::LoadBoundedReply(kReply, &doc, &passed);
    if (!passed) orvi::fuzz::ParseBeforeAGuardPage(orvi::ReplyParserText(bytes));
  }
  orvi::ReplyState state;  // a fresh service start's
  state.SetClassIdList("1,2");
  std::vector<orvi::NewsItem> items;
  std::string version;
  const int result = orvi::ProcessXml(state, kReply, &items, &version, size % 2 == 0, size % 3 != 0);
  if (result != -1 && result != 0 && result != 1) abort();
  if (size > orvi::kMaxReplyBytes && result != -1) abort();  // refused, never parsed
  if (result != 0) {
    if (!items.empty() || !version.empty() || state.GetClassIdList() != "1,2" ||
        !state.GetClientUid().empty() || !state.GetServerUrlPrefix().empty()) {
      abort();
    }
  }
  state.RemoveClassId(version);
  if (state.GetClassIdList().find(",,") != std::string::npos) abort();
  return 0;
}
