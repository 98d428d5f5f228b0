// The service host's manners: its help, its version, its readiness line and its stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "tests/support/devicetest.h"

namespace {

using orvi::test::BuildBinary;
using orvi::test::RunCommand;

class OrviServicesTest : public orvi::test::DeviceTest {};

// rfind with start position 0 can match only at the very beginning, so a result of 0 means the
// output starts with that text.
TEST_F(OrviServicesTest, HelpSaysWhatItLoadsAndHowItStops) {
  std::string out;
  EXPECT_EQ(RunCommand({BuildBinary("orvi-services"), "--help"}, &out), 0);
  EXPECT_EQ(out.rfind("usage: orvi-services", 0), 0u) << out;
  for (const char* part : {"HKLM\\Services", "Dll", "Prefix", "SIGTERM", "ready"})
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  EXPECT_EQ(RunCommand({BuildBinary("orvi-services"), "--version"}, &out), 0);
  EXPECT_EQ(out.rfind("orvi-services ", 0), 0u) << out;

  // An unknown option, an option without its value and a stray argument each exit with 2 and print
  // one line that names the program. The first element spells out its type because the list's
  // element type can't be deduced from bare braces. After the insert, bad[1] is the offending
  // argument.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--frob"}, {"--root"}, {"extra"}}) {
    bad.insert(bad.begin(), BuildBinary("orvi-services"));
    EXPECT_EQ(RunCommand(bad, &out), 2) << bad[1];
    EXPECT_EQ(out.rfind("orvi-services: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

TEST_F(OrviServicesTest, SaysReadyThenStopsOnSigterm) {
  orvi::test::Program services("orvi-services", {"--root", root()});
  ASSERT_TRUE(orvi::test::WaitUntil([&] { return services.Stderr().find("orvi-services: ready\n") != std::string::npos; }))
      << services.Stderr();
  // Sent only after the ready line was seen, so the signal meets a host that is up.
  EXPECT_EQ(services.Stop(SIGTERM), 0);
  EXPECT_NE(services.Stderr().find("stopped on SIGTERM"), std::string::npos) << services.Stderr();
}

}  // namespace
