// The SMS inbox at 1 000, 10 000 and 100 000 messages: `orvi-inbox list` per message listed,
// looking for a notification that is not there (OperateSms in find mode, which visits every
// message) per message visited, marking the newest notification read (a fresh store session,
// OperateSms mode 0, the session closed, as the sink window does it) and adding one (as
// NotifyNewsBySms does). Goals: each grows linearly with the messages it visits (per message, the
// largest inbox within 2x of the smallest; mark-read, which visits one, within 2x in total); list
// <= 40 us a message; mark-read <= 1 ms at 100 000.
//   build/bench/bench_mapi [--rounds N] [--scans N] [--json]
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
#include "tests/support/devicetest.h"
#include "tests/support/smsinbox.h"

using Clock = std::chrono::steady_clock;
using namespace platform::mapi;

namespace {

constexpr double kListGoalUs = 40;      // orvi-inbox list, per message
constexpr double kMarkReadGoalMs = 1;   // at the largest inbox
constexpr double kLinearGoal = 2;       // per visited message, largest over smallest

double Since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Sizes {
  size_t size;
  double listUsPerRow = 0, findUsPerRow = 0, markMs = 0, addMs = 0;
};

}  // namespace

int main(int argc, char** argv) {
  long long rounds = 200;
  long long scans = 3;
  if (int rc = orvi::bench::ParseArgs(
          argc, argv,
          "orvi-inbox list, a search for an absent notification, marking the newest notification read and\n"
          "adding one, through fresh store sessions as the service does, in inboxes of 1 000, 10 000 and\n"
          "100 000 messages. Goals: linear in the messages visited; list <= 40 us a message; mark-read\n"
          "<= 1 ms at 100 000.",
          {{"--rounds", "marks and adds per inbox size (the median counts)", &rounds, 1, 100000},
           {"--scans", "lists and searches per inbox size (the median counts)", &scans, 1, 1000}});
      rc >= 0)
    return rc;
  orvi::bench::Verdict verdict("bench_mapi");
  orvi::bench::TempFolder folder("mapi");
  if (!folder.ok()) return 1;
  const std::string root = folder.path() + "/device";
  std::filesystem::create_directories(root);
  platform::SetDeviceRoot(root);
  const std::string inboxProgram = orvi::test::BuildBinary("orvi-inbox");

  std::vector<Sizes> results;
  size_t filled = 0;
  EntryId newest;
  for (size_t size : {1000u, 10000u, 100000u}) {
    {
      // Mostly normal SMS with a notification every tenth message; the newest is the one marked.
      orvi::test::SmsInbox inbox;
      if (!newest.empty()) inbox.inbox().DeleteMessages({newest});
      for (; filled + 1 < size; ++filled)
        inbox.Add(filled % 10 ? "IPM.SMSText" : "IPM.SMSText.ORVI",
                  std::to_string(filled) + "=http://n/" + std::to_string(filled), MSGFLAG_READ);
      newest = inbox.Add("IPM.SMSText.ORVI", "77777=http://n/77777");
    }
    Sizes r{size};
    std::vector<double> lists, finds, marks, adds;
    for (long long s = 0; s < scans; ++s) {
      auto t0 = Clock::now();
      if (orvi::test::RunCommand({"/bin/sh", "-c", "\"$0\" --root \"$1\" list >/dev/null", inboxProgram, root}) != 0)
        verdict.Fail("orvi-inbox list failed");
      lists.push_back(Since(t0) * 1000 / static_cast<double>(size));
      t0 = Clock::now();
      {
        orvi::CMAPIOperate op;
        op.OperateSms(424242, 7);  // any other mode: find, do nothing
      }
      finds.push_back(Since(t0) * 1000 / static_cast<double>(size));
    }
    for (long long i = 0; i < rounds; ++i) {
      {
        // Nobody else holds the store while the service works, as on the device.
        orvi::test::SmsInbox inbox;
        std::unique_ptr<MapiMessage> m;
        if (inbox.store().OpenMessage(newest, MAPI_MODIFY, &m) != S_OK ||
            m->SetProps({PropValue::Long(PR_MESSAGE_FLAGS, 0)}) < 0 || m->SaveChanges() != S_OK)
          std::abort();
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
        if (op.AddSmsInfoToMAPI(88888, "remind", "88888=http://n/88888") != 0) std::abort();
      }
      adds.push_back(Since(t0));
      // Keep the inbox at its size (and the marked one the newest).
      orvi::CMAPIOperate op;
      op.OperateSms(88888, orvi::CMAPIOperate::kDelete);
    }
    using orvi::bench::Median;
    r.listUsPerRow = Median(lists);
    r.findUsPerRow = Median(finds);
    r.markMs = Median(marks);
    r.addMs = Median(adds);
    std::printf("inbox %6zu: list %6.2f us a message, find-absent %6.2f us a message, mark-read %6.3f ms "
                "(p99 %6.3f), add %6.3f ms (p99 %6.3f)\n",
                size, r.listUsPerRow, r.findUsPerRow, r.markMs, orvi::bench::Quantile(marks, 0.99), r.addMs,
                orvi::bench::Quantile(adds, 0.99));
    std::fflush(stdout);
    const std::string at = "_" + std::to_string(size);
    verdict.Figure("list_us_per_row" + at, r.listUsPerRow);
    verdict.Figure("find_absent_us_per_row" + at, r.findUsPerRow);
    verdict.Figure("mark_read_ms" + at, r.markMs);
    verdict.Figure("add_ms" + at, r.addMs);
    results.push_back(r);
  }
  const Sizes& small = results.front();
  const Sizes& large = results.back();
  char goal[128];
  const double listGrowth = large.listUsPerRow / small.listUsPerRow;
  const double findGrowth = large.findUsPerRow / small.findUsPerRow;
  const double markGrowth = large.markMs / small.markMs;
  std::printf("growth from 1 000 to 100 000: list per message %.2fx, find-absent per message %.2fx, mark-read %.2fx "
              "(goal <= %.1fx each)\n",
              listGrowth, findGrowth, markGrowth, kLinearGoal);
  std::snprintf(goal, sizeof goal, "linear: per message list %.2fx, find-absent %.2fx, mark-read %.2fx <= %.1fx",
                listGrowth, findGrowth, markGrowth, kLinearGoal);
  verdict.Goal(goal, listGrowth <= kLinearGoal && findGrowth <= kLinearGoal && markGrowth <= kLinearGoal);
  double worstList = 0;
  for (const Sizes& r : results) worstList = std::max(worstList, r.listUsPerRow);
  std::snprintf(goal, sizeof goal, "list %.1f us a message <= %.0f us", worstList, kListGoalUs);
  verdict.Goal(goal, worstList <= kListGoalUs);
  std::snprintf(goal, sizeof goal, "mark-read %.3f ms <= %.0f ms at 100 000", large.markMs, kMarkReadGoalMs);
  verdict.Goal(goal, large.markMs <= kMarkReadGoalMs);
  return verdict.Finish();
}
