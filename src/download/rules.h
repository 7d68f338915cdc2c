// The rules a download follows between attempts, kept apart from the transfer so that they can
// be read and tested as tables: when to try again and after what pause, how to ask for the rest
// of a file, what a reply to that request means, and how far a body may run past its size.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace starloom::download {

// Attempts in a row that add no byte to the file before a task gives up.
inline constexpr int MaxStalledAttempts = 3;
inline constexpr std::chrono::milliseconds MaxRetryPause{30000};
// An attempt that brought at least this much is tried again at once: a link that breaks
// often should cost no waiting as long as it delivers.
inline constexpr std::int64_t GoodProgress = 1 << 20;

struct RetryStep {
  bool again = false;
  std::chrono::milliseconds pause{0};
  int stalled = 0;  // attempts in a row without a new byte, this one included
};

// After a failed attempt: stalled counts the attempts before it that brought no new byte,
// gained is how far this one took the file past the furthest point reached before (0 when
// not), final marks a failure that another attempt cannot mend. Without progress the pause
// doubles from base up to MaxRetryPause.
RetryStep afterFailure(int stalled, std::int64_t gained, bool final, std::chrono::milliseconds base);

// What a request may carry in If-Range: a strong ETag, else Last-Modified, else "" (a weak
// ETag cannot be used there, and a range without a validator might splice two versions).
std::string validatorOf(std::string_view etag, std::string_view lastModified);

// The headers that ask for the file from byte keep on, valid only while the file is still
// the one validator names; none when there is nothing to keep or no validator.
std::vector<net::Header> resumeHeaders(std::int64_t keep, const std::string& validator);

struct ReplyPlan {
  enum Kind {
    Write,    // body goes into the file from byte `from`
    Discard,  // the kept bytes are worthless (the range was refused or answered wrongly)
    Refuse,   // a failure; the kept bytes stay for the next attempt
  } kind = Refuse;
  std::int64_t from = 0;
  std::int64_t total = 0;  // the whole file's size; 0 when unknown
};

// What the reply to a request for the bytes from keep on (keep 0: the whole file) means.
// validator is the one the request carried; the reply's own (from its ETag/Last-Modified)
// must not differ from it.
ReplyPlan planReply(int status, std::int64_t keep, const std::string& validator, std::string_view contentRange,
                    std::int64_t contentLength, const std::string& replyValidator);

// Files above this size, from a server that takes byte ranges, are fetched in several ranges
// at once; a range is never smaller than MinRangeSize.
inline constexpr std::int64_t SplitAbove = 8 << 20;
inline constexpr std::int64_t MinRangeSize = 1 << 20;

// Whether an Accept-Ranges value offers byte ranges.
bool acceptsByteRanges(std::string_view acceptRanges);

// How many ranges a file of total bytes is fetched in with up to connections at once: 1 (one
// transfer) unless the file is large enough and the server takes ranges under a validator
// (without one, a range could come from another version of the file).
int rangeCount(std::int64_t total, bool acceptsRanges, bool hasValidator, std::int64_t connections);

// The boundaries of n ranges of nearly equal size: 0, …, total (n + 1 values).
std::vector<std::int64_t> splitRanges(std::int64_t total, int n);

// What the reply to a request for bytes first..last (inclusive) of a file of total bytes,
// asked for under validator, means.
enum class RangeReply {
  Bytes,    // exactly those bytes of that file
  Changed,  // the file is no longer the one the ranges belong to: start over
  Wrong,    // a failure of this request; the range is tried again
};
RangeReply planRangeReply(int status, std::int64_t first, std::int64_t last, std::int64_t total,
                          const std::string& validator, std::string_view contentRange, const std::string& replyValidator);

// How many bytes a file listed at listed bytes may reach before the transfer is stopped as
// not the file listed; 0 (no limit) when the size is unknown.
std::int64_t sizeLimit(std::int64_t listed);

}  // namespace starloom::download
