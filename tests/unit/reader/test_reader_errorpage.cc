// Which error page a failed load shows, and that the page is the local one, its part named by the
// fragment only: nothing of the failed request goes into its address.

#include "reader/core/errorpage.h"

#include <gtest/gtest.h>

#include "reader/core/navigation.h"

namespace orvi::reader {
namespace {

TEST(ReaderErrorPageTest, EachFailureHasItsPage) {
  const struct {
    bool devicePage, unreachable, networkAvailable;
    LoadFailure failure;
    const char* part;
  } cases[] = {
      {true, false, true, LoadFailure::kNotInCache, "#missing"},    // a device file, network or not
      {true, false, false, LoadFailure::kNotInCache, "#missing"},
      {false, false, false, LoadFailure::kNoConnection, "#offline"},  // no connection known
      {false, true, true, LoadFailure::kNoConnection, "#offline"},    // no way to the host
      {false, false, true, LoadFailure::kServerSilent, "#server"},    // the host did not answer
  };
  const ViewFolders folders{"\\Program Files\\OrviNews\\Cache", "\\Program Files\\OrviNews\\Local Page"};
  for (const auto& c : cases) {
    const LoadFailure failure = ClassifyLoadFailure(c.devicePage, c.unreachable, c.networkAvailable);
    EXPECT_EQ(failure, c.failure) << c.part;
    EXPECT_EQ(ToViewUri(ErrorPagePath(failure, folders.localPages), folders),
              std::string("orvinews://local/OrviNewsError.html") + c.part);
  }
}

}  // namespace
}  // namespace orvi::reader
