// The test support finds the build and the sources from the test program, not from the folder
// it was started in or the variables CTest sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/devicetest.h"

namespace {

TEST(TestSupport, FindsItsFoldersFromAnyWorkingDirectory) {
  unsetenv("ORVI_BUILD_DIR");
  unsetenv("ORVI_SOURCE_DIR");
  const std::filesystem::path before = std::filesystem::current_path();
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(orvi::test::BuildBinary("orvi-device")));
  EXPECT_TRUE(std::filesystem::is_regular_file(orvi::test::BuildDir() + "/lib/Orvi_BgService.so"));
  EXPECT_TRUE(std::filesystem::is_directory(orvi::test::SourcePath("newsd/sample")));
  std::filesystem::current_path(before);
}

}  // namespace
