// orvi-device against a fresh device root, as a tester uses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/clock.h"
#include "platform/connmgr.h"
#include "platform/kernel.h"
#include "platform/window.h"
#include "tests/support/devicetest.h"
#include "tests/support/kernelfill.h"

namespace {

using orvi::test::BuildBinary;
using orvi::test::RunCommand;

// Fixture that runs the orvi-device binary as a child process on the root DeviceTest supplies and
// checks its exit status and output. Several tests also call platform functions in the test
// process, so a change made by the tool is observed from another process, and the reverse. The
// statuses expected here are 0 for success, 1 for a well-formed request that could not be met and
// 2 for bad arguments.
class OrviDeviceTest : public orvi::test::DeviceTest {
 protected:
  // Prefixes the binary and --root, so an empty list still runs the tool, with a root and no verb.
  // The tests look for results and for error lines in the same out; pass null when the status
  // alone matters.
  int Run(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {BuildBinary("orvi-device"), "--root", root()});
    return RunCommand(args, out);
  }
};

TEST_F(OrviDeviceTest, RegistryVerbs) {
  std::string out;
  const std::string key = "Software\\Orvi\\OrviNews";
  // A dword may be given in hex, but get prints it in decimal, so 0x10 comes back as 16.
  EXPECT_EQ(Run({"reg", "set", "HKCU", key, "LogLevel", "dword", "0x10"}), 0);
  EXPECT_EQ(Run({"reg", "set", "HKCU", key, "uid", "sz", "客户 7"}), 0);
  EXPECT_EQ(Run({"reg", "set", "HKCU", key, "blob", "binary", "00ff10"}), 0);
  // The name was stored as LogLevel and is asked for as loglevel: value names match without regard
  // to case.
  EXPECT_EQ(Run({"reg", "get", "HKCU", key, "loglevel"}, &out), 0);
  EXPECT_EQ(out, "16\n");
  EXPECT_EQ(Run({"reg", "get", "HKCU", key, "uid"}, &out), 0);
  EXPECT_EQ(out, "客户 7\n");
  EXPECT_EQ(Run({"reg", "get", "HKCU", key, "blob"}, &out), 0);
  EXPECT_EQ(out, "00ff10\n");
  // A leading zero is not octal: a tester writing 0730 for half past seven gets 730.
  EXPECT_EQ(Run({"reg", "set", "HKCU", key + "\\pollCfg", "MorningBegin", "dword", "0730"}), 0);
  // A negative dword is accepted and kept as 32 bits. Printing is unsigned, so -1 comes back as
  // 4294967295, which is 2^32 - 1.
  EXPECT_EQ(Run({"reg", "set", "HKCU", key + "\\update", "installedFlag", "dword", "-1"}), 0);
  EXPECT_EQ(Run({"reg", "get", "HKCU", key + "\\pollCfg", "MorningBegin"}, &out), 0);
  EXPECT_EQ(out, "730\n");
  EXPECT_EQ(Run({"reg", "get", "HKCU", key + "\\update", "installedFlag"}, &out), 0);
  EXPECT_EQ(out, "4294967295\n");
  EXPECT_EQ(Run({"reg", "list", "HKCU", "Software\\Orvi"}, &out), 0);
  EXPECT_EQ(out, "OrviNews\\\n");
  EXPECT_EQ(Run({"reg", "list", "HKCU", key}, &out), 0);
  // Subkeys come first, marked by a trailing backslash, then the values as name, type and data.
  // The values were set as LogLevel, uid, blob, and byte order would put LogLevel before blob, so
  // the expected order is alphabetical without regard to case.
  EXPECT_EQ(out, "pollCfg\\\nupdate\\\nblob\tbinary\t00ff10\nLogLevel\tdword\t16\nuid\tsz\t客户 7\n");
  EXPECT_EQ(Run({"reg", "list", "HKCU", "Software\\Nobody"}), 1);
  EXPECT_EQ(Run({"reg", "delete", "HKCU", key, "uid"}), 0);
  EXPECT_EQ(Run({"reg", "get", "HKCU", key, "uid"}), 1);
  // Without a value name, delete takes the key and everything below it. OrviNews still holds
  // LogLevel at this point, and the next get shows that it went with its ancestor.
  EXPECT_EQ(Run({"reg", "delete", "HKCU", "Software"}), 0);
  EXPECT_EQ(Run({"reg", "get", "HKCU", key, "LogLevel"}), 1);
}

TEST_F(OrviDeviceTest, BadArgumentsExitTwoWithOneLine) {
  // Each row breaks one rule. 2011-02-29 is well formed but 2011 is no leap year; "0x" has a
  // prefix and no digits; "08a" and "1e9" are not whole numbers as the tool reads them. Deleting
  // the key "" or "\" would mean the whole hive, so it is refused as a bad argument. --metered
  // goes with connected and not with disconnected.
  const std::vector<std::vector<std::string>> bad = {
      {"reg", "get", "HKXX", "k", "v"},
      {"reg", "set", "HKCU", "k", "v", "dword", "twelve"},
      {"reg", "set", "HKCU", "k", "v", "qword", "1"},
      {"event", "wait", "E", "soon"},
      {"post", "Some.Class", "abc"},
      {"time", "set", "yesterday"},
      {"time", "set", "2011-02-29 00:00:00"},
      {"storage", "size", "-5"},
      {"storage", "size", "0x"},
      {"reg", "delete", "HKCU", ""},
      {"reg", "delete", "HKLM", "\\"},
      {"reg", "frob", "HKCU", "k"},
      {"post", "Some.Class", "0x111", "08a"},
      {"time", "shift", "1e9"},
      {"event", "jump", "E"},
      {"storage", "size", "1", "2"},
      {"phone", "none", "extra"},
      {"wait-log"},
      {"wait-log", "text", "soon"},
      {"net", "notify", "disconnected", "--metered"},
      {"net", "notify", "connected", "--metred"},
      {"net", "--metered", "extra"},
      {},
      {"no-such-verb"},
  };
  for (const auto& args : bad) {
    std::string out;
    EXPECT_EQ(Run(args, &out), 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // rfind with position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(out.rfind("orvi-device: ", 0), 0u) << out;
  }
  std::string out;
  // Run would supply a directory after --root, so the option without its value needs a direct
  // call.
  EXPECT_EQ(RunCommand({BuildBinary("orvi-device"), "--root"}, &out), 2);
  EXPECT_EQ(out, "orvi-device: --root needs a directory\n");

  // A root that is not there is a typo, not a new device.
  const std::string missing = root() + "/not/here";
  EXPECT_EQ(RunCommand({BuildBinary("orvi-device"), "--root", missing, "reg", "set", "HKCU", "k", "v", "dword", "1"}, &out), 2);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // The first absent component is checked, not the full path, so a root created halfway would be
  // noticed too.
  EXPECT_FALSE(std::filesystem::exists(root() + "/not")) << out;
  orvi::test::WriteHostFile(root() + "/file", "x");
  EXPECT_EQ(RunCommand({BuildBinary("orvi-device"), "--root", root() + "/file", "alarms"}, &out), 2) << out;
}

TEST_F(OrviDeviceTest, HelpAndVersion) {
  std::string out;
  EXPECT_EQ(Run({"--help"}, &out), 0);
  EXPECT_EQ(out.rfind("usage: orvi-device", 0), 0u) << out;
  // The newline and two spaces tie the match to the start of a usage line, so a verb mentioned
  // inside a description does not count.
  for (const char* verb : {"reg get", "event wait", "wait-log", "storage size", "phone none", "net map", "alarms"})
    EXPECT_NE(out.find(std::string("\n  ") + verb), std::string::npos) << verb << "\n" << out;
  EXPECT_EQ(RunCommand({BuildBinary("orvi-device"), "--version"}, &out), 0);
  EXPECT_EQ(out.rfind("orvi-device ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// Each setting shown back as it was set, and cleared again.
TEST_F(OrviDeviceTest, SettingVerbsShowTheirState) {
  std::string out;
  EXPECT_EQ(Run({"storage", "size"}, &out), 0);
  EXPECT_EQ(out, "storage size: off\n");
  EXPECT_EQ(Run({"storage", "size", "8388608"}), 0);
  EXPECT_EQ(Run({"storage", "size"}, &out), 0);
  EXPECT_EQ(out, "storage size: 8388608\n");

  EXPECT_EQ(Run({"phone", "imei", "352099001761481"}), 0);
  EXPECT_EQ(Run({"phone", "model", "HTC Touch"}), 0);
  EXPECT_EQ(Run({"phone"}, &out), 0);
  EXPECT_NE(out.find("imei: 352099001761481\n"), std::string::npos) << out;
  // One command clears every identity field: imei and model were set above, imsi never was, and
  // all three must read none afterwards.
  EXPECT_EQ(Run({"phone", "none"}), 0);
  EXPECT_EQ(Run({"phone"}, &out), 0);
  EXPECT_NE(out.find("imei: none\nimsi: none\nmodel: none\n"), std::string::npos) << out;

  EXPECT_EQ(Run({"net", "map", "news.example", "Work"}), 0);
  EXPECT_EQ(Run({"net"}, &out), 0);
  EXPECT_NE(out.find("Internet: allow\n"), std::string::npos) << out;
  EXPECT_NE(out.find("map news.example Work\n"), std::string::npos) << out;
  EXPECT_EQ(Run({"net", "map", "news.example", "none"}), 0);
  EXPECT_EQ(Run({"net"}, &out), 0);
  EXPECT_EQ(out.find("news.example"), std::string::npos) << out;

  // The data network charging by the byte, as the connection manager then reports it.
  EXPECT_NE(out.find("\nunmetered\n"), std::string::npos) << out;
  // Asked from the test process, so the setting has to live in the device and not in the tool's
  // own run.
  EXPECT_FALSE(platform::ConnMgrNetworkMetered());
  EXPECT_EQ(Run({"net", "--metered"}), 0);
  EXPECT_EQ(Run({"net"}, &out), 0);
  EXPECT_NE(out.find("\nmetered\n"), std::string::npos) << out;
  EXPECT_TRUE(platform::ConnMgrNetworkMetered());
  platform::ConnMgrConnectionInfo info;
  // dwParams says which fields of the request are valid; without this flag guidDestNet would not
  // count as filled in.
  info.dwParams = platform::CONNMGR_PARAM_GUIDDESTNET;
  info.guidDestNet = platform::IID_DestNetInternet;
  platform::ConnectionHandle connection;
  uint32_t status = 0;
  ASSERT_EQ(platform::ConnMgrEstablishConnectionSync(info, &connection, std::chrono::milliseconds(1000), &status), platform::kS_OK);
  EXPECT_TRUE(connection->metered());
  EXPECT_EQ(Run({"net", "--unmetered"}), 0);
  EXPECT_FALSE(platform::ConnMgrNetworkMetered());
  // A new connection is made because this check is about what a connection reports when it is
  // established after the change. The assertion guards the dereference below.
  ASSERT_EQ(platform::ConnMgrEstablishConnectionSync(info, &connection, std::chrono::milliseconds(1000), &status), platform::kS_OK);
  EXPECT_FALSE(connection->metered());
  // A notice says what the network that came up is; nobody hears it here, the state is kept.
  Run({"net", "notify", "connected", "--metered"});
  EXPECT_TRUE(platform::ConnMgrNetworkMetered());
  // Leaving --metered out means unmetered, not unchanged: the flag set by the notice before is
  // cleared.
  Run({"net", "notify", "connected"});
  EXPECT_FALSE(platform::ConnMgrNetworkMetered());
}

TEST_F(OrviDeviceTest, WaitLogWaitsForTheText) {
  const std::string log = host("\\OrviNewsLog.txt");
  std::string out;
  EXPECT_EQ(Run({"wait-log", "first run", "0"}, &out), 1);  // no log yet
  EXPECT_NE(out.find("first run"), std::string::npos) << out;
  // The text comes later, in a log that did not exist when the wait began, and in two writes
  // with a look at the first half in between.
  orvi::test::Program waiter(BuildBinary("orvi-device"),
                             {"--root", root(), "wait-log", "ServiceThreadProc first run on start", "10"});
  const std::string proc = "/proc/" + std::to_string(waiter.pid());
  auto watching = [&] {
    // On Linux, fdinfo shows an "inotify wd:" line once a watch is placed on the descriptor. The
    // error_code keeps opening the directory from throwing if the process has gone; the loop then
    // has nothing to visit and the answer is false.
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fdinfo", ec))
      if (orvi::test::ReadHostFile(fd.path().string()).find("inotify wd:") != std::string::npos) return true;
    return false;
  };
  // What the waiter has read so far, from its I/O counters.
  auto bytesRead = [&] {
    // rchar is the first line of /proc/PID/io and counts bytes returned by read calls, cached
    // pages included. substr(7) skips "rchar: ", and -1 stands for a file that could not be read.
    std::string io = orvi::test::ReadHostFile(proc + "/io");
    return io.rfind("rchar: ", 0) == 0 ? std::stoll(io.substr(7)) : -1LL;
  };
  // The log must not be written before the watch exists, or the waiter could find the text in its
  // first look and the waiting would go untested.
  ASSERT_TRUE(orvi::test::WaitUntil(watching));
  const long long before = bytesRead();
  // Earlier lines much longer than the watch's own events, so the count tells the log was read.
  const std::string earlier(16384, '.');
  // This write stops after "first run", so the wanted text straddles two writes. A waiter that
  // searched each new piece on its own would miss it.
  orvi::test::WriteHostFile(log, earlier + "\r\n2026-12-22 ServiceThreadProc first run");
  ASSERT_TRUE(orvi::test::WaitUntil([&] { return bytesRead() >= before + static_cast<long long>(earlier.size()); }));
  {
    // Append mode keeps the first half, and the end of the block closes the stream, so the text is
    // in the file before Wait begins.
    std::ofstream append(log, std::ios::app);
    append << " on start\r\n";
  }
  EXPECT_EQ(waiter.Wait(), 0) << waiter.Stderr();
  EXPECT_EQ(Run({"wait-log", "on start", "0"}), 0);  // already there
  EXPECT_EQ(Run({"wait-log", "Poll Result", "0"}), 1);
}

// A set that cannot reach the event says why: not every failure is a missing holder.
TEST_F(OrviDeviceTest, EventSetSaysWhatFailed) {
  std::string out;
  // Kernel objects share one set of names, so a mutex can occupy the name the tool expects to be
  // an event. It has to be released before the event of the same name is created below.
  auto mutex = platform::Mutex::Create("_ORVI_NEWS_CLIENTSTART_EVENT_", false);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(Run({"event", "set", "_ORVI_NEWS_CLIENTSTART_EVENT_"}, &out), 1);
  EXPECT_NE(out.find("not an event"), std::string::npos) << out;
  mutex.reset();

  auto event = platform::Event::Create("_ORVI_NEWS_CLIENTSTART_EVENT_", true, false);
  ASSERT_NE(event, nullptr);
  // Filled after the event is created, since creating it needs room in the table as well. A
  // nonzero refusal confirms that the table really turned an entry away.
  orvi::test::KernelTableFill fill;
  ASSERT_NE(fill.refusal(), 0u);
  for (const char* op : {"set", "wait"}) {
    std::vector<std::string> args = {"event", op, "_ORVI_NEWS_CLIENTSTART_EVENT_"};
    if (std::string(op) == "wait") args.push_back("0");
    EXPECT_EQ(Run(args, &out), 1) << op;
    EXPECT_NE(out.find("table is full"), std::string::npos) << op << ": " << out;
    EXPECT_EQ(out.find("no running program"), std::string::npos) << op << ": " << out;
  }
  // A zero timeout just looks at the state: the failed set must not have signalled the event.
  EXPECT_EQ(event->Wait(platform::Milliseconds(0)), platform::kWaitTimeout);
}

TEST_F(OrviDeviceTest, EventsAndWindows) {
  // Nobody holds the event yet: a signal would be lost, and the tool says so.
  std::string out;
  EXPECT_EQ(Run({"event", "set", "_ORVI_NEWS_CLIENTSTART_EVENT_"}, &out), 1);
  EXPECT_NE(out.find("_ORVI_NEWS_CLIENTSTART_EVENT_"), std::string::npos) << out;

  auto event = platform::Event::Create("_ORVI_NEWS_CLIENTSTART_EVENT_", true, false);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(Run({"event", "wait", "_ORVI_NEWS_CLIENTSTART_EVENT_", "50"}), 1);
  EXPECT_EQ(Run({"event", "set", "_ORVI_NEWS_CLIENTSTART_EVENT_"}), 0);
  EXPECT_EQ(event->Wait(platform::Milliseconds(0)), platform::kWaitObject0);
  // The wait in the line above did not consume the signal, because the event was created as
  // manual-reset. It stays set until the explicit reset.
  EXPECT_EQ(Run({"event", "wait", "_ORVI_NEWS_CLIENTSTART_EVENT_", "50"}), 0);
  EXPECT_EQ(Run({"event", "reset", "_ORVI_NEWS_CLIENTSTART_EVENT_"}), 0);
  EXPECT_EQ(event->Wait(platform::Milliseconds(0)), platform::kWaitTimeout);

  EXPECT_EQ(Run({"window", "find", "Orvi.News.SinkWindow"}), 1);
  EXPECT_EQ(Run({"post", "Orvi.News.SinkWindow", "1280"}), 1);
  platform::Message got;
  // The handler writes through a reference, so got is declared before the window and outlives it.
  auto window = platform::Window::Create("Orvi.News.SinkWindow", [&](platform::Window&, const platform::Message& m) {
    got = m;
    return int64_t{0};
  });
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(Run({"window", "find", "Orvi.News.SinkWindow"}), 0);
  EXPECT_EQ(Run({"post", "Orvi.News.SinkWindow", "0x111", "1125", "42"}), 0);
  // The post command returns before the message is handled; this thread has to pump the queue
  // itself. A msg of 0 means nothing has arrived yet.
  ASSERT_TRUE(orvi::test::WaitUntil([&] {
    window->DispatchPending();
    return got.msg != 0;
  }));
  EXPECT_EQ(got.msg, 0x111u);
  EXPECT_EQ(got.wParam, 1125u);
  EXPECT_EQ(got.lParam, 42);
}

TEST_F(OrviDeviceTest, ClockAndStorage) {
  std::string out;
  EXPECT_EQ(Run({"time", "set", "2026-12-31 23:59:50"}, &out), 0);
  // The clock keeps running after it is set, so the comparison stops at the minute. Starting at
  // 23:59:50 leaves ten seconds before that changes.
  EXPECT_EQ(out.substr(0, 16), "2026-12-31 23:59");
  platform::SystemTime now = platform::GetLocalTime();
  EXPECT_EQ(now.wYear, 2026);
  EXPECT_EQ(now.wMonth, 12);
  // The shift has to carry through minute, hour, day, month and year at once; the date alone is
  // compared because the seconds move on.
  EXPECT_EQ(Run({"time", "shift", "20"}, &out), 0);
  EXPECT_EQ(out.substr(0, 10), "2027-01-01");

  // 4194304 bytes is 4 MiB, and the simulated size must appear as the volume's total to any
  // process on this device. Once it is off, the total is expected to be larger again.
  EXPECT_EQ(Run({"storage", "size", "4194304"}), 0);
  uint64_t total = 0;
  ASSERT_TRUE(platform::GetDiskFreeSpace("\\", nullptr, &total, nullptr));
  EXPECT_EQ(total, 4194304u);
  EXPECT_EQ(Run({"storage", "size", "off"}), 0);
  ASSERT_TRUE(platform::GetDiskFreeSpace("\\", nullptr, &total, nullptr));
  EXPECT_GT(total, 4194304u);
}

}  // namespace
