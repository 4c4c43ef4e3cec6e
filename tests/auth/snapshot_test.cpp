/*
 * Checks how RFC 3339 text becomes a UTC time and how that time decides whether a session counts
 * as signed in. The tests parse text into UtcTime, feed it to snapshot_of as the expiry or as the
 * current moment, and compare the resulting snapshot or its JSON. Most sign-in cases pass a fixed
 * current time; one test goes through Session and SessionTokenSource, which read the real clock.
 */
#include "auth/session.hpp"

#include <gtest/gtest.h>

namespace nuvek::auth {
namespace {

// Bad text marks the running test as failed but still yields a default time, so the caller can
// carry on. The error is read only when the check fails, because the streamed message is not
// evaluated otherwise.
UtcTime snapshot_at(std::string_view rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339 << ": " << t.error();
  return t.value_or(UtcTime{});
}

TEST(Rfc3339, AcceptedFormsAndTheirUtcRendering) {
  struct Case {
    const char* text;
    const char* utc;
  };
  // The offset is subtracted to reach UTC: 07:08:09.5 at +02:00 becomes 05:08:09.500. Fractions
  // are written with 0, 3, 6 or 9 digits, so .1234567 gains two zeros, and digits past the ninth
  // are cut, not rounded. Second 60 rolls over into the next minute, here into the new year.
  const Case cases[] = {
      {"2031-05-06T07:08:09.5+02:00", "2031-05-06T05:08:09.500+00:00"},
      {"2031-05-06T07:08:09Z", "2031-05-06T07:08:09+00:00"},
      {"2031-05-06t07:08:09z", "2031-05-06T07:08:09+00:00"},
      {"2031-05-06 07:08:09+00:00", "2031-05-06T07:08:09+00:00"},
      {"2031-05-06T07:08:09.000000Z", "2031-05-06T07:08:09+00:00"},
      {"2031-05-06T07:08:09.123456Z", "2031-05-06T07:08:09.123456+00:00"},
      {"2031-05-06T07:08:09.1234567Z", "2031-05-06T07:08:09.123456700+00:00"},
      {"2031-05-06T07:08:09.123456789999Z", "2031-05-06T07:08:09.123456789+00:00"},
      {"2031-05-06T07:08:09.120Z", "2031-05-06T07:08:09.120+00:00"},
      {"2031-01-01T01:00:00-05:30", "2031-01-01T06:30:00+00:00"},
      {"2031-01-01T00:30:00+01:00", "2030-12-31T23:30:00+00:00"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00+00:00"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500+00:00"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339_utc(snapshot_at(c.text)), c.utc);
  }
}

TEST(Rfc3339, RejectsWhatIsNotADateTime) {
  // Near misses, each wrong in one respect: 2031 is no leap year, second 60 is accepted but 61 is
  // not, an offset needs its colon, and blanks or other text around the value are refused.
  for (const char* text :
       {"", "tomorrow", "2031-05-06", "2031-05-06T07:08:09", "2031-05-06T07:08Z", "2031-5-06T07:08:09Z",
        "2031-05-06X07:08:09Z", "2031-02-29T00:00:00Z", "2031-13-01T00:00:00Z", "2031-05-06T24:00:00Z",
        "2031-05-06T07:60:00Z", "2031-05-06T07:08:61Z", "2031-05-06T07:08:09.Z", "2031-05-06T07:08:09+0200",
        "2031-05-06T07:08:09+24:00", "2031-05-06T07:08:09Z ", "2031-05-06T07:08:09Zjunk", " 2031-05-06T07:08:09Z"}) {
    auto parsed = parse_rfc3339(text);
    EXPECT_FALSE(parsed) << '"' << text << '"';
    // An accepted text has no error to read, so the message is checked only after a refusal.
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

TEST(SessionSnapshot, AuthenticatedOnlyWithTokenAndExpiryBeforeItsEnd) {
  const UtcTime now = snapshot_at("2030-06-01T12:00:00Z");
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<const char*> expires;
    bool authenticated;
  };
  // The expiry must lie strictly after now, down to one nanosecond. Offsets are resolved before
  // comparing: 13:00:01+01:00 is 12:00:01 UTC, one second ahead, while 08:00:00-04:00 is exactly
  // now and so already over.
  const Case cases[] = {
      {"not yet expired", "t", "2030-06-01T12:00:00.000000001Z", true},
      {"not yet expired, offset", "t", "2030-06-01T13:00:01+01:00", true},
      {"expiry equals now", "t", "2030-06-01T12:00:00Z", false},
      {"expiry equals now, offset", "t", "2030-06-01T08:00:00-04:00", false},
      {"expired", "t", "2030-06-01T11:59:59.999999999Z", false},
      {"no expiry", "t", std::nullopt, false},
      {"no token", std::nullopt, "2031-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionData data{.token = c.token, .email = "a@example.com"};
    if (c.expires) data.expires_at = snapshot_at(*c.expires);
    auto snap = snapshot_of(data, now);
    EXPECT_EQ(snap.is_authenticated, c.authenticated);
    EXPECT_EQ(snap.user.email, "a@example.com");  // copied whether or not signed in
    EXPECT_EQ(snap.expires_at.has_value(), c.expires.has_value());
  }
}

TEST(SessionSnapshot, SessionAndTokenSourceUseTheClock) {
  Session session;
  SessionTokenSource tokens(session);
  // Expiry dates far from the present, 2001 here and 9999 below, keep the answers the same
  // whenever the test runs.
  session.set({.token = "t", .expires_at = snapshot_at("2001-01-01T00:00:00Z")});
  EXPECT_FALSE(session_snapshot(session).is_authenticated);
  EXPECT_FALSE(tokens.is_valid());
  EXPECT_EQ(tokens.token(), "t");  // an expired token is still offered; the service's 401 ends it
  // The token source was built before this call, so it has to read the session at the time of each
  // question and not keep a copy.
  session.set({.token = "t", .expires_at = snapshot_at("9999-12-31T23:59:59Z")});
  EXPECT_TRUE(session_snapshot(session).is_authenticated);
  EXPECT_TRUE(tokens.is_valid());
}

TEST(SessionSnapshot, JsonForm) {
  // Fields without a value are written as null, not left out. The whole text is compared, so the
  // order of the keys counts too.
  EXPECT_EQ(
      to_json(snapshot_of({}, UtcTime::now())).dump(),
      R"({"is_authenticated":false,"user":{"email":null,"provider":null,"first_name":null,"last_name":null},"expires_at":null})");
  SessionData data{.token = "secret-token",
                   .expires_at = snapshot_at("2031-05-06T07:08:09.5+02:00"),
                   .email = "ann@example.com",
                   .provider = "email",
                   .first_name = "Ann",
                   .last_name = "Lee"};
  auto json = to_json(snapshot_of(data, snapshot_at("2031-01-01T00:00:00Z"))).dump();
  EXPECT_EQ(
      json,
      R"({"is_authenticated":true,"user":{"email":"ann@example.com","provider":"email","first_name":"Ann","last_name":"Lee"},"expires_at":"2031-05-06T05:08:09.500+00:00"})");
  // EXPECT_EQ does not stop the test, so a leaked token is reported here in its own right even
  // when the comparison above has failed.
  EXPECT_EQ(json.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace nuvek::auth
