// The inbox window's list at 1 000, 10 000 and 100 000 messages: opening it (the count and the
// first screen of rows, as the list view asks for them), reading it again after a change (what a
// delivery while the window is open costs), and scrolling the whole list to its end, per row.
// Goals: opening and reloading <= 20 ms at 100 000 (the list never reads what it does not show);
// scrolling linear (per row, the largest inbox within 2x of the smallest).
//   build/bench/bench_inbox_window [--rounds N] [--json]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "platform/devfs.h"
#include "platform/msgstore.h"
#include "system/orvi-inbox/inboxpages.h"
#include "tests/support/smsinbox.h"

using Clock = std::chrono::steady_clock;
using namespace platform::mapi;

namespace {

constexpr double kOpenGoalMs = 20;  // at the largest inbox
constexpr double kLinearGoal = 2;   // scrolling, per row, largest over smallest
constexpr uint32_t kScreenRows = 40;

double Since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The rows a window of the list shows: what GtkListView asks the model for when it opens.
bool OpenList(orvi::inbox::InboxPages& pages) {
  if (!pages.Reload()) return false;
  for (uint32_t i = 0; i < kScreenRows && i < pages.Count(); ++i)
    if (pages.Row(i).id.empty()) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long long rounds = 50;
  if (int rc = orvi::bench::ParseArgs(
          argc, argv,
          "The inbox window's list model at 1 000, 10 000 and 100 000 messages: opening (the count and the\n"
          "first screen of rows), reloading after a change, scrolling to the end. Goals: open and reload\n"
          "<= 20 ms at 100 000; scrolling linear in the rows.",
          {{"--rounds", "opens and reloads per inbox size (the median counts)", &rounds, 1, 100000}});
      rc >= 0)
    return rc;
  orvi::bench::Verdict verdict("bench_inbox_window");
  orvi::bench::TempFolder folder("inboxwindow");
  if (!folder.ok()) return 1;
  const std::string root = folder.path() + "/device";
  std::filesystem::create_directories(root);
  platform::SetDeviceRoot(root);

  struct Result {
    size_t size;
    double openMs, reloadMs, scrollUsPerRow;
  };
  std::vector<Result> results;
  size_t filled = 0;
  orvi::inbox::Inbox inbox;
  orvi::test::SmsInbox writer;
  if (inbox.Open() != S_OK) {
    verdict.Fail("the store cannot be opened");
    return verdict.Finish();
  }
  for (size_t size : {1000u, 10000u, 100000u}) {
    for (; filled < size; ++filled)
      writer.Add(filled % 10 ? "IPM.SMSText" : "IPM.SMSText.ORVI", std::to_string(filled) + "=http://n/", MSGFLAG_READ);
    orvi::inbox::InboxPages pages(inbox);
    std::vector<double> opens, reloads;
    for (long long i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      if (!OpenList(pages)) verdict.Fail("the list cannot be read");
      opens.push_back(Since(t0));
      // A message marked read by another session, then the list read again as the watch does.
      std::unique_ptr<MapiMessage> m;
      if (inbox.store().OpenMessage(pages.Row(0).id, MAPI_MODIFY, &m) != S_OK ||
          m->SetProps({PropValue::Long(PR_MESSAGE_FLAGS, static_cast<int32_t>(i % 2))}) < 0 ||
          m->SaveChanges() != S_OK)
        std::abort();
      t0 = Clock::now();
      if (!OpenList(pages)) verdict.Fail("the list cannot be read again");
      reloads.push_back(Since(t0));
    }
    auto t0 = Clock::now();
    pages.Reload();
    if (pages.Count() != size || pages.Row(pages.Count() - 1).id.empty()) verdict.Fail("the list's end is missing");
    const double scroll = Since(t0) * 1000 / static_cast<double>(size);
    Result r{size, orvi::bench::Median(opens), orvi::bench::Median(reloads), scroll};
    std::printf("inbox %6zu: open %7.3f ms (p99 %7.3f), reload %7.3f ms, scroll to the end %6.2f us a row\n", size,
                r.openMs, orvi::bench::Quantile(opens, 0.99), r.reloadMs, r.scrollUsPerRow);
    std::fflush(stdout);
    const std::string at = "_" + std::to_string(size);
    verdict.Figure("open_ms" + at, r.openMs);
    verdict.Figure("reload_ms" + at, r.reloadMs);
    verdict.Figure("scroll_us_per_row" + at, r.scrollUsPerRow);
    results.push_back(r);
  }
  const Result& small = results.front();
  const Result& large = results.back();
  char goal[128];
  std::snprintf(goal, sizeof goal, "open %.3f ms, reload %.3f ms <= %.0f ms at 100 000", large.openMs, large.reloadMs,
                kOpenGoalMs);
  verdict.Goal(goal, large.openMs <= kOpenGoalMs && large.reloadMs <= kOpenGoalMs);
  const double growth = large.scrollUsPerRow / small.scrollUsPerRow;
  std::snprintf(goal, sizeof goal, "scrolling per row %.2fx from 1 000 to 100 000 <= %.1fx", growth, kLinearGoal);
  verdict.Goal(goal, growth <= kLinearGoal);
  return verdict.Finish();
}
