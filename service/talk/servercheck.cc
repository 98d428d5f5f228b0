// CheckServer: request, reply file, validation and the polling configuration it sets.
#include "service/talk/servercheck.h"

#include <cctype>
#include <climits>

#include "common/collection.h"
#include "common/fileutil.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/devfs.h"
#include "platform/lasterror.h"

namespace orvi {

namespace {

void RecordUsageError(const std::string& text) {
  CCollection::instance().RecordError(CCollection::kErrorNetwork, text);
}

// The reply bytes as text: valid UTF-8 kept, each invalid byte (a character cut at 32 bytes,
// say) replaced by U+FFFD; the text ends at a NUL.
std::string DecodeUtf8(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) break;
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // n is the length the lead byte announces, or 0 for a byte that cannot lead, such as a stray
    // continuation byte. The end test comes before the loop, so bytes[i + k] stays inside the
    // text.
    bool valid = n != 0 && i + n <= bytes.size();
    for (size_t k = 1; valid && k < n; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    }
    if (valid) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // Only one byte is skipped, so the rest of a broken sequence is tried again: E4 B8 at the
      // end of the text announces three bytes, has two, and becomes two U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

bool ParseCheckReply(std::string_view reply, bool* newContent, int* minutes) {
  // "1,30" gives flag 1 and 30 minutes. The flag must match exactly, so " 1,30" is refused, while
  // text after the digits is ignored. Both outputs stay untouched unless the result is true.
  size_t comma = reply.find(',');
  if (comma == std::string_view::npos || comma == 0) return false;
  std::string_view flag = reply.substr(0, comma);
  if (flag != "0" && flag != "1") return false;

  // Leading blanks and a sign, then digits up to the first non-digit, as strtol reads them.
  std::string_view rest = reply.substr(comma + 1);
  size_t i = 0;
  while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
  bool negative = false;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) negative = rest[i++] == '-';
  long long value = 0;
  for (; i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
    value = value * 10 + (rest[i] - '0');
    // Stopping here keeps a long run of digits from overflowing: value was at most INT_MAX before
    // this step, and ten times that plus a digit still fits a long long. The range check then
    // refuses it.
    if (value > INT_MAX) break;
  }
  if (negative) value = -value;
  // Without digits value is still 0, so "1," and "1,abc" fail the lower bound, as negative periods
  // do; 720 passes and 721 does not.
  if (value < kMinPollMinutes || value > kMaxPollMinutes) return false;
  *newContent = flag == "1";
  *minutes = static_cast<int>(value);
  return true;
}

int CheckServer(std::string_view checkUrl, std::string_view proxy, std::chrono::milliseconds bound) {
  Logger& log = Logger::instance();
  if (checkUrl.empty()) {
    log.write(kLogError, "Check failed , Server URL is empty \r\n");
    return kCheckUrlEmpty;
  }
  std::string url =
      fmt::sprintf("%s?b=%s&t=%s", checkUrl, settings::GetUid(), settings::GetMsgClass());
  log.write(kLogTrace, "Check Server, URL = %s \r\n", url);
  std::string replyPath = fmt::sprintf("%s%s\\%s", GetInstallDir(), kTempFolder, kCheckReplyFile);

  // Kept outside the block so that failures also pass through CloseHandles, and the client is gone
  // before the reply file is opened.
  int result = 0;
  {
    CHttpAsync http(bound);
    http.SetSaveFileName(replyPath);
    if (http.Connect(url, proxy, 0) != 0) {
      uint32_t error = platform::GetLastError();
      int status = http.GetStatusCode();
      RecordUsageError(fmt::sprintf("Conn ChkSrv errCode=%d", error));
      log.write(kLogError,
                "Check Server,http.Connect result error ,Error Code = %d,HTTP Code = %d.\r\n", error,
                status);
      result = kCheckConnectFailed;
    } else if (http.DownloadFile() != 0) {
      uint32_t error = platform::GetLastError();
      int status = http.GetStatusCode();
      RecordUsageError(fmt::sprintf("Dld ChkInfo errCode=%d,HTTPCode=%d", error, status));
      if (status == 404) {
        log.write(kLogError, "Check Server,http.DownloadFile, File not exist,Error code = 404.\r\n");
        result = kCheckNotFound;
      } else {
        log.write(kLogError, "Check Server,http.DownloadFile, Error Code = %d,HTTP Code = %d.\r\n",
                  error, status);
        result = kCheckDownloadFailed;
      }
    }
    http.CloseHandles();
  }
  // A failed exchange ends here, so a reply file left by an earlier check is not taken for this
  // one's answer.
  if (result != 0) return result;

  std::string bytes;
  {
    platform::FilePtr file = platform::OpenFile(replyPath, "rb");
    if (!file) {
      log.write(kLogError, "Check Server,Open Local file error,path = %s,GetLastError = %d\r\n",
                replyPath, platform::GetLastError());
      return kCheckReplyUnreadable;
    }
    char buffer[kCheckReplyBytes];
    // The buffer gets no terminator, so the count read marks the end; a longer reply is cut at 32
    // bytes.
    size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.assign(buffer, n);
  }
  std::string reply = DecodeUtf8(bytes);

  bool newContent = false;
  int minutes = 0;
  if (!ParseCheckReply(reply, &newContent, &minutes)) {
    RecordUsageError(fmt::sprintf("Check Srv invalid rtn=%s", reply));
    log.write(kLogError, "Check Server,Invalid Server return = %s\r\n", reply);
    return kCheckReplyMalformed;
  }

  // Unstored, the scheduler keeps the period stored before; the next check writes it again.
  (void)settings::SetPollConfig(settings::StandingPollConfig(static_cast<uint32_t>(minutes)));

  // The period is stored by now, so it counts with or without new content; a malformed reply
  // returned earlier and left the stored one alone.
  if (!newContent) {
    log.write(kLogTrace, "Check Server Succeeds , No new content . Server return = %s\r\n", reply);
    return kCheckNoNewContent;
  }
  log.write(kLogTrace, "Check Server Succeeds, new content available . Server return = %s\r\n",
            reply);
  return kCheckNewContent;
}

}  // namespace orvi
