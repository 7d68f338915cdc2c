#include "download/rules.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"

namespace starloom::download {

namespace {

bool parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

struct ContentRange {
  std::int64_t first = 0, last = 0, total = 0;  // total 0: "*"
};

// "bytes first-last/total" or "bytes first-last/*".
bool parseContentRange(std::string_view v, ContentRange& out) {
  v = base::trimSpace(v);
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  if (!parseInt(base::trimSpace(v.substr(0, dash)), out.first)) return false;
  if (!parseInt(v.substr(dash + 1, slash - dash - 1), out.last) || out.last < out.first) return false;
  std::string_view total = v.substr(slash + 1);
  if (total == "*") {
    out.total = 0;
    return true;
  }
  return parseInt(total, out.total) && out.total > out.last;
}

}  // namespace

RetryStep afterFailure(int stalled, std::int64_t gained, bool final, std::chrono::milliseconds base) {
  if (final) return {false, {}, stalled};
  if (gained > 0) return {true, gained >= GoodProgress ? std::chrono::milliseconds(0) : base, 0};
  int now = stalled + 1;
  if (now >= MaxStalledAttempts) return {false, {}, now};
  auto pause = base;
  for (int i = 1; i < now && pause < MaxRetryPause; ++i) pause *= 2;
  return {true, std::min(pause, MaxRetryPause), now};
}

std::string validatorOf(std::string_view etag, std::string_view lastModified) {
  etag = base::trimSpace(etag);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return std::string(etag);
  return std::string(base::trimSpace(lastModified));
}

std::vector<net::Header> resumeHeaders(std::int64_t keep, const std::string& validator) {
  if (keep <= 0 || validator.empty()) return {};
  return {{"Range", fmt::format("bytes={}-", keep)}, {"If-Range", validator}};
}

ReplyPlan planReply(int status, std::int64_t keep, const std::string& validator, std::string_view contentRange,
                    std::int64_t contentLength, const std::string& replyValidator) {
  // A whole file: what was kept is replaced from the start.
  if (status == 200) return {ReplyPlan::Write, 0, contentLength > 0 ? contentLength : 0};
  if (keep <= 0) return {};
  if (status == 416) return {ReplyPlan::Discard};
  if (status != 206) return {};
  ContentRange cr;
  if (!parseContentRange(contentRange, cr) || cr.first != keep) return {ReplyPlan::Discard};
  // A server that honours ranges but not If-Range would splice two versions together.
  if (!replyValidator.empty() && replyValidator != validator) return {ReplyPlan::Discard};
  return {ReplyPlan::Write, keep, cr.total};
}

bool acceptsByteRanges(std::string_view acceptRanges) {
  for (std::string_view rest = acceptRanges; !rest.empty();) {
    auto comma = rest.find(',');
    std::string_view unit = base::trimSpace(rest.substr(0, comma));
    if (base::toLowerASCII(unit) == "bytes") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

int rangeCount(std::int64_t total, bool acceptsRanges, bool hasValidator, std::int64_t connections) {
  if (total <= SplitAbove || !acceptsRanges || !hasValidator || connections <= 1) return 1;
  return static_cast<int>(std::min(connections, total / MinRangeSize));
}

std::vector<std::int64_t> splitRanges(std::int64_t total, int n) {
  std::vector<std::int64_t> bounds;
  for (int i = 0; i <= n; ++i) bounds.push_back(total / n * i + std::min<std::int64_t>(i, total % n));
  return bounds;
}

RangeReply planRangeReply(int status, std::int64_t first, std::int64_t last, std::int64_t total,
                          const std::string& validator, std::string_view contentRange, const std::string& replyValidator) {
  // A whole body means If-Range found another version (or ranges are no longer served); a
  // refused range means the file got shorter.
  if (status == 200 || status == 416) return RangeReply::Changed;
  if (status != 206) return RangeReply::Wrong;
  if (!replyValidator.empty() && replyValidator != validator) return RangeReply::Changed;
  ContentRange cr;
  if (!parseContentRange(contentRange, cr)) return RangeReply::Wrong;
  if (cr.total != 0 && cr.total != total) return RangeReply::Changed;
  if (cr.first != first || cr.last != last) return RangeReply::Wrong;
  return RangeReply::Bytes;
}

std::int64_t sizeLimit(std::int64_t listed) {
  if (listed <= 0) return 0;
  return listed + std::max<std::int64_t>(listed / 100, 64 * 1024);
}

}  // namespace starloom::download
