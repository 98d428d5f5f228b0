// The daily upload of the usage statistics files ("temp1.data" .. "temp4.data") to the news
// server's "/api/s.do" as one form POST of their tails, 20480 bytes at most; what was sent then
// leaves the files, and what did not fit waits for the next upload; a line too long for any
// upload is set aside beside its file (CCollection::SetAsideLongLines), never sent.
// Used by the worker thread on the collection alarm and its retries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvi {

class CCollection;
class IdentityMemo;

// What one upload sends of the four files together.
inline constexpr int32_t kUploadBudget = 20480;
inline constexpr char kServerReplyFile[] = "SrvRtn.data";

// 1 when the statistics were uploaded, 0 when the run failed or got no connection. The request
// sends the start's `identity`.
int Collect(CCollection& collection, IdentityMemo& identity);

// The last part of the file at `path`, at most `limit` bytes, starting after the first line end
// of that part (one line read is always dropped). The number of bytes placed in *text; *from
// (optional) gets the offset in the file where they begin.
int32_t ReadTail(const std::string& path, int32_t limit, std::string* text, int64_t* from = nullptr);

// A form value: "&", "=", "%" and "+" percent-encoded, since the server's form decoding would
// split, forge or change fields at them; everything else (tabs, line ends, UTF-8) as it stands.
std::string FormValue(std::string_view text);

// The request body of the four tails: "receive=" always, then "&clicks=", "&options=", "&error="
// for each that is not empty, each text as a FormValue.
std::string BuildUploadBody(const std::string& receive, const std::string& clicks,
                            const std::string& options, const std::string& error);

// Reads the four files' tails within the budget, in file order.
std::string ReadUploadBody();

}  // namespace orvi
