// The rules between attempts: when a download tries again, how it asks for the rest of a file
// and what the answer means.
#include <gtest/gtest.h>

#include "download/rules.h"

using namespace std::chrono_literals;
using starloom::download::acceptsByteRanges;
using starloom::download::afterFailure;
using starloom::download::planRangeReply;
using starloom::download::RangeReply;
using starloom::download::rangeCount;
using starloom::download::splitRanges;
using starloom::download::planReply;
using starloom::download::ReplyPlan;
using starloom::download::resumeHeaders;
using starloom::download::sizeLimit;
using starloom::download::validatorOf;

TEST(DownloadRules, RetryGoesOnWhileAttemptsBringBytes) {
  struct Case {
    const char* name;
    int stalled;
    std::int64_t gained;
    bool final;
    bool again;
    std::chrono::milliseconds pause;
    int stalledAfter;
  } cases[] = {
      {"first attempt brought nothing", 0, 0, false, true, 1000ms, 1},
      {"second in a row", 1, 0, false, true, 2000ms, 2},
      {"third in a row gives up", 2, 0, false, false, 0ms, 3},
      {"a little progress resets the count and waits the base pause", 2, 10, false, true, 1000ms, 0},
      {"much progress tries again at once", 2, 5 << 20, false, true, 0ms, 0},
      {"a final failure ends it whatever came", 0, 5 << 20, true, false, 0ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = afterFailure(c.stalled, c.gained, c.final, 1000ms);
    EXPECT_EQ(step.again, c.again);
    if (c.again) {
      EXPECT_EQ(step.pause, c.pause);
    }
    EXPECT_EQ(step.stalled, c.stalledAfter);
  }
  // The doubling stops at the cap; a base above the cap is cut to it.
  EXPECT_EQ(afterFailure(1, 0, false, 20000ms).pause, 30000ms);
  EXPECT_EQ(afterFailure(0, 0, false, 45000ms).pause, 30000ms);
}

TEST(DownloadRules, ResumeRequestsCarryAStrongValidator) {
  struct Case {
    const char* etag;
    const char* lastModified;
    std::string want;
  } cases[] = {
      {"\"abc\"", "Wed, 21 Oct 2015 07:28:00 GMT", "\"abc\""},
      {"W/\"abc\"", "Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"W/\"abc\"", "", ""},
      {"", "", ""},
      {"  \"x\" ", "", "\"x\""},
      {"abc", "", ""},  // not a quoted entity tag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.etag);
    EXPECT_EQ(validatorOf(c.etag, c.lastModified), c.want);
  }
  auto h = resumeHeaders(1000, "\"abc\"");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].name, "Range");
  EXPECT_EQ(h[0].value, "bytes=1000-");
  EXPECT_EQ(h[1].name, "If-Range");
  EXPECT_EQ(h[1].value, "\"abc\"");
  EXPECT_TRUE(resumeHeaders(0, "\"abc\"").empty()) << "nothing kept";
  EXPECT_TRUE(resumeHeaders(1000, "").empty()) << "without a validator two versions could be spliced";
}

TEST(DownloadRules, RepliesToARangeRequest) {
  const std::string v = "\"v1\"";
  struct Case {
    const char* name;
    int status;
    std::int64_t keep;
    const char* contentRange;
    std::int64_t length;
    std::string replyValidator;
    ReplyPlan::Kind kind;
    std::int64_t from;
    std::int64_t total;
  } cases[] = {
      {"whole file asked and given", 200, 0, "", 5000, v, ReplyPlan::Write, 0, 5000},
      {"whole file of unknown length", 200, 0, "", 0, "", ReplyPlan::Write, 0, 0},
      {"range ignored: start again", 200, 1000, "", 5000, v, ReplyPlan::Write, 0, 5000},
      {"rest given", 206, 1000, "bytes 1000-4999/5000", 4000, v, ReplyPlan::Write, 1000, 5000},
      {"rest given, total unknown", 206, 1000, "bytes 1000-4999/*", 4000, v, ReplyPlan::Write, 1000, 0},
      {"rest given without a validator in the reply", 206, 1000, "bytes 1000-4999/5000", 4000, "", ReplyPlan::Write,
       1000, 5000},
      {"another version's bytes", 206, 1000, "bytes 1000-4999/5000", 4000, "\"v2\"", ReplyPlan::Discard, 0, 0},
      {"other start", 206, 1000, "bytes 0-4999/5000", 5000, v, ReplyPlan::Discard, 0, 0},
      {"garbled range", 206, 1000, "bytes x-y/z", 4000, v, ReplyPlan::Discard, 0, 0},
      {"range past the end", 416, 6000, "bytes */5000", 0, v, ReplyPlan::Discard, 0, 0},
      {"partial answer to a whole-file request", 206, 0, "bytes 0-9/10", 10, v, ReplyPlan::Refuse, 0, 0},
      {"not found keeps what is there", 404, 1000, "", 9, "", ReplyPlan::Refuse, 0, 0},
      {"server error keeps what is there", 503, 1000, "", 9, "", ReplyPlan::Refuse, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyPlan p = planReply(c.status, c.keep, v, c.contentRange, c.length, c.replyValidator);
    EXPECT_EQ(p.kind, c.kind);
    if (c.kind == ReplyPlan::Write) {
      EXPECT_EQ(p.from, c.from);
      EXPECT_EQ(p.total, c.total);
    }
  }
}

TEST(DownloadRules, SizeLimitAllowsASmallMargin) {
  EXPECT_EQ(sizeLimit(0), 0) << "unknown size: no limit";
  EXPECT_EQ(sizeLimit(1000), 1000 + 64 * 1024);
  EXPECT_EQ(sizeLimit(1'000'000'000), 1'010'000'000);
}

// When a file is fetched in ranges, and how many.
TEST(DownloadRules, LargeFilesSplitOnlyWhereRangesAreSafe) {
  constexpr std::int64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::int64_t total;
    const char* acceptRanges;
    bool validator;
    std::int64_t connections;
    int want;
  } cases[] = {
      {"large file, ranges, validator", 256 * MiB, "bytes", true, 4, 4},
      {"sixteen connections", 256 * MiB, "bytes", true, 16, 16},
      {"one connection", 256 * MiB, "bytes", true, 1, 1},
      {"exactly 8 MiB stays whole", 8 * MiB, "bytes", true, 4, 1},
      {"just over 8 MiB", 8 * MiB + 1, "bytes", true, 4, 4},
      {"never below 1 MiB a range", 9 * MiB, "bytes", true, 16, 9},
      {"server without ranges", 256 * MiB, "", false, 4, 1},
      {"server refusing ranges", 256 * MiB, "none", true, 4, 1},
      {"units listed with others", 256 * MiB, "none, Bytes", true, 4, 4},
      {"no validator: ranges could mix versions", 256 * MiB, "bytes", false, 4, 1},
      {"unknown size", 0, "bytes", true, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rangeCount(c.total, acceptsByteRanges(c.acceptRanges), c.validator, c.connections), c.want);
  }
  EXPECT_EQ(splitRanges(10, 4), (std::vector<std::int64_t>{0, 3, 6, 8, 10}));
  EXPECT_EQ(splitRanges(12, 3), (std::vector<std::int64_t>{0, 4, 8, 12}));
  EXPECT_EQ(splitRanges(7, 1), (std::vector<std::int64_t>{0, 7}));
}

// The reply to a request for one range (bytes 1000-1999 of 5000 under "v1").
TEST(DownloadRules, RepliesToOneRange) {
  const std::string v = "\"v1\"";
  struct Case {
    const char* name;
    int status;
    const char* contentRange;
    std::string replyValidator;
    RangeReply want;
  } cases[] = {
      {"the range asked for", 206, "bytes 1000-1999/5000", v, RangeReply::Bytes},
      {"no validator in the reply", 206, "bytes 1000-1999/5000", "", RangeReply::Bytes},
      {"size not given", 206, "bytes 1000-1999/*", v, RangeReply::Bytes},
      {"whole file: another version or no ranges any more", 200, "", v, RangeReply::Changed},
      {"range refused: the file got shorter", 416, "bytes */900", "", RangeReply::Changed},
      {"another version's bytes", 206, "bytes 1000-1999/5000", "\"v2\"", RangeReply::Changed},
      {"another size", 206, "bytes 1000-1999/6000", v, RangeReply::Changed},
      {"other bytes", 206, "bytes 1000-2999/5000", v, RangeReply::Wrong},
      {"other start", 206, "bytes 0-1999/5000", v, RangeReply::Wrong},
      {"garbled", 206, "bytes 1000-/5000", v, RangeReply::Wrong},
      {"server error: try the range again", 503, "", "", RangeReply::Wrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(planRangeReply(c.status, 1000, 1999, 5000, v, c.contentRange, c.replyValidator), c.want);
  }
}
