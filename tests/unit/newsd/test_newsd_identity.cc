/*
 * Tests how ParseIdentity reads the text in which a client names itself: letter keys with values,
 * joined by ampersands in a fixed order. With b=0 the text is the full form describing the device;
 * another b is the client id of the short form. The tests go from complete texts to optional
 * parts, to ampersands inside values and to refusals, which must give a reason.
 */
#include <gtest/gtest.h>

#include "newsd/identity.h"

namespace orvi::newsd {
namespace {

TEST(NewsdIdentity, ReadsTheFullForm) {
  auto id = ParseIdentity(
      "a=3&b=0&c=356000000000001&d=460001234567890&e=1.70&f=PPC&g=WM6.1&h=240x320&i=HTC Touch"
      "&j=3001&m=G116.39,39.91&o=20110105_1130");
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->shortForm());
  EXPECT_EQ(id->imei, "356000000000001");
  EXPECT_EQ(id->imsi, "460001234567890");
  EXPECT_EQ(id->version, "1.70");
  EXPECT_EQ(id->screen, "240x320");
  EXPECT_EQ(id->model, "HTC Touch");
  EXPECT_EQ(id->position, "G116.39,39.91");
  EXPECT_EQ(id->build, "20110105_1130");
}

TEST(NewsdIdentity, ReadsTheShortForm) {
  auto id = ParseIdentity("a=3&b=12345&e=1.70&m=S1234,5678");
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->shortForm());
  EXPECT_EQ(id->uid, "12345");
  EXPECT_EQ(id->position, "S1234,5678");
}

TEST(NewsdIdentity, AcceptsWhatTheClientMayLeaveOut) {
  // The last text has bytes above 0x7F in the model, which must not be taken for control
  // characters.
  const char* ok[] = {
      // No TAPI: no IMSI, no model; a made-up 17-digit IMEI; no OS label.
      "a=3&b=0&c=00123456789012300&e=1.70&f=PPC&h=240x320&j=3001&o=20110105_1130",
      "a=3&b=0&c=00001234567890000&e=1.70&f=PPC&h=480x640&j=3001&o=20110105_1130",
      "a=3&b=12345&e=1.70",
      // A model in the device's code page (GBK bytes).
      "a=3&b=0&c=356000000000001&e=1.70&i=\xc5\xb5\xc8\xf0",
  };
  for (const char* q : ok) EXPECT_TRUE(ParseIdentity(q)) << q;
}

// A piece after an ampersand starts a new pair only if it begins with a known key; otherwise it
// joins the value before it. In AT&T Tilt&j=3001 the piece "T Tilt" goes back to the model and j
// starts anew. z is no known key, so z=1 becomes part of the version.
TEST(NewsdIdentity, AnAmpersandInsideAValueStaysInIt) {
  struct Case {
    const char* query;
    const char* model;
    const char* version;
  } cases[] = {
      {"a=3&b=0&c=356000000000001&e=1.70&i=AT&T Tilt&j=3001", "AT&T Tilt", "1.70"},
      {"a=3&b=0&e=1.70&i=R&D&", "R&D&", "1.70"},
      {"a=3&b=0&e=1.70&z=1&i=A&&B", "A&&B", "1.70&z=1"},
  };
  for (const Case& c : cases) {
    auto id = ParseIdentity(c.query);
    ASSERT_TRUE(id) << c.query;
    EXPECT_EQ(id->model, c.model);
    EXPECT_EQ(id->version, c.version);
  }
}

TEST(NewsdIdentity, RefusesOtherTexts) {
  // z=1 at the start is refused because no earlier value can take it in. A known key out of its
  // place is also refused rather than joined, so i=AT&c=... does not become a model.
  struct Case {
    const char* query;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"garbage", "no pairs"},
      {"b=0&a=3&e=1.70", "does not start with a"},
      {"a=3&e=1.70&b=0", "out of order"},
      {"a=3&b=0&b=0&e=1.70", "repeated"},
      {"z=1&a=3&b=0&e=1.70", "unknown key"},
      {"a=3&b=0&e=1.70&i=AT&c=356000000000001", "a known key after its place"},
      {"a=x&b=0&e=1.70", "protocol not a number"},
      {"a=3&e=1.70", "no b"},
      {"a=3&b=0&c=356000000000001", "no e"},
      {"a=3&b=0&c=35600000000000&e=1.70", "IMEI of 14 digits"},
      {"a=3&b=0&c=35600000000000A&e=1.70", "IMEI with a letter"},
      {"a=3&b=12/45&e=1.70", "client id with a slash"},
      {"a=3&b=12345&c=356000000000001&e=1.70", "short form with an IMEI"},
      {"a=3&b=0&e=1.70&m=X1,2", "position of no kind"},
      {"a=3&b=0&e=1.70&m=G1", "position without comma"},
      {"a=3&b=0&e=1.70\n&f=PPC", "control character"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so a reason left from the case before cannot satisfy the check
    // below.
    std::string why;
    EXPECT_FALSE(ParseIdentity(c.query, &why)) << c.why;
    EXPECT_FALSE(why.empty()) << c.why;
  }
}

}  // namespace
}  // namespace orvi::newsd
