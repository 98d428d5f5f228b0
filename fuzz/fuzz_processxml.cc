// libFuzzer target: any bytes as the news list reply. ProcessXml must answer -1, 0 or 1 without
// crashing, refuse a reply above its size bound, and an error reply must leave the process-wide
// values alone.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/logger.h"
#include "fuzz/fuzzkit.h"
#include "platform/devfs.h"
#include "service/processxml.h"

namespace {
const char kReply[] = "\\Temp\\msg.xml";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::SetDeviceRoot(orvi::fuzz::MakeRunFolder());
  std::filesystem::create_directories(platform::HostPath("\\Temp"));
  orvi::Logger::instance().setLevel(orvi::kLogNone, false);  // the log would only grow
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(platform::HostPath(kReply), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  orvi::SetClassIdList("1,2");
  const std::string uid = orvi::GetClientUid(), prefix = orvi::GetServerUrlPrefix();
  std::vector<orvi::NewsItem> items;
  std::string version;
  const int result = orvi::ProcessXml(kReply, &items, &version, size % 2 == 0, size % 3 != 0);
  if (result != -1 && result != 0 && result != 1) abort();
  if (size > orvi::kMaxReplyBytes && result != -1) abort();  // refused, never parsed
  if (result != 0) {
    if (!items.empty() || !version.empty() || orvi::GetClassIdList() != "1,2" ||
        orvi::GetClientUid() != uid || orvi::GetServerUrlPrefix() != prefix) {
      abort();
    }
  }
  orvi::RemoveClassId(version);
  if (orvi::GetClassIdList().find(",,") != std::string::npos) abort();
  return 0;
}
