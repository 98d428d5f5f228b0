// The SMS inbox as the service uses it: marking the newest notification read (a fresh store
// session, OperateSms mode 0, the session closed, as the sink window does it) and adding one
// notification (a session and AddSmsInfoToMAPI, as NotifyNewsBySms does), in inboxes of 100,
// 1 000 and 10 000 messages. Prints medians and 99th percentiles in milliseconds; the goal is
// 2 ms for each at 10 000.
//   build/bench/bench_mapi [--rounds N] [--json]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "common/mapioperate.h"
#include "platform/devfs.h"
#include "platform/msgstore.h"
#include "tests/support/smsinbox.h"

using Clock = std::chrono::steady_clock;
using namespace platform::mapi;

static double Report(const char* what, size_t size, const std::vector<double>& ms) {
  std::printf("%-9s inbox %6zu   median %6.3f ms   p99 %6.3f ms   (%zu runs)\n", what, size,
              orvi::bench::Median(ms), orvi::bench::Quantile(ms, 0.99), ms.size());
  return orvi::bench::Median(ms);
}

static double Since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int main(int argc, char** argv) {
  long long rounds = 200;
  if (int rc = orvi::bench::ParseArgs(
          argc, argv,
          "Marking the newest notification read and adding one, through fresh store sessions as the\n"
          "service does, in inboxes of 100, 1 000 and 10 000 messages. Goal: <= 2 ms each at 10 000.",
          {{"--rounds", "marks and adds per inbox size (median and p99)", &rounds, 1, 100000}});
      rc >= 0)
    return rc;
  orvi::bench::Verdict verdict("bench_mapi");
  orvi::bench::TempFolder folder("mapi");
  if (!folder.ok()) return 1;
  for (size_t size : {100u, 1000u, 10000u}) {
    std::string root = folder.path() + "/inbox-" + std::to_string(size);
    std::filesystem::create_directories(root);
    platform::SetDeviceRoot(root);
    EntryId newest;
    {
      orvi::test::SmsInbox inbox;
      // Mostly normal SMS with a notification every tenth message; the newest is the one marked.
      for (size_t i = 1; i < size; ++i)
        inbox.Add(i % 10 ? "IPM.SMSText" : "IPM.SMSText.ORVI", std::to_string(i) + "=http://n/" + std::to_string(i),
                  MSGFLAG_READ);
      newest = inbox.Add("IPM.SMSText.ORVI", "77777=http://n/77777");
    }

    std::vector<double> marks, adds;
    for (long long r = 0; r < rounds; ++r) {
      {
        // Nobody else holds the store while the service works, as on the device.
        orvi::test::SmsInbox inbox;
        std::unique_ptr<MapiMessage> m;
        inbox.store().OpenMessage(newest, MAPI_MODIFY, &m);
        m->SetProps({PropValue::Long(PR_MESSAGE_FLAGS, 0)});
        m->SaveChanges();
      }
      auto t0 = Clock::now();
      {
        orvi::CMAPIOperate op;
        op.OperateSms(77777, orvi::CMAPIOperate::kMarkRead);
      }
      marks.push_back(Since(t0));

      t0 = Clock::now();
      {
        orvi::CMAPIOperate op;
        op.AddSmsInfoToMAPI(88888, "remind", "88888=http://n/88888");
      }
      adds.push_back(Since(t0));
      // Keep the inbox at its size (and the marked one the newest).
      {
        orvi::CMAPIOperate op;
        op.OperateSms(88888, orvi::CMAPIOperate::kDelete);
      }
    }
    const double mark = Report("mark-read", size, marks);
    const double add = Report("add", size, adds);
    verdict.Figure("mark_read_ms_" + std::to_string(size), mark);
    verdict.Figure("add_ms_" + std::to_string(size), add);
    if (size == 10000) {
      char goal[96];
      std::snprintf(goal, sizeof goal, "mark-read %.3f ms, add %.3f ms <= 2 ms at 10 000", mark, add);
      verdict.Goal(goal, mark <= 2 && add <= 2);
    }
    std::filesystem::remove_all(root);
  }
  return verdict.Finish();
}
