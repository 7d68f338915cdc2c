// Every request to the hosting service passes through one Pacer, which keeps them within the
// service's documented secondary limits: requests at once, points per minute for REST and for
// GraphQL, and server time per minute (estimated, as the service does, by response times).
// The rules live in PaceBook, which takes the time as an argument; the Pacer adds the lock,
// the clock and the waiting. A refusal that says "slow down" holds every request back until
// the time it gave; a spent quota fails every request at once until its reset.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace starloom::github {

enum class Api { REST, GraphQL };

struct PaceLimits {
  int concurrent = 100;
  int restPoints = 900;      // per window; a GET is one point, a 304 too
  int graphqlPoints = 2000;  // per window; a query is one point
  std::chrono::milliseconds cpu{90000};         // response time per window, both kinds
  std::chrono::milliseconds graphqlCpu{60000};  // of which GraphQL
  std::chrono::milliseconds window{60000};
  // Response time assumed of a request in flight until it has taken longer.
  std::chrono::milliseconds restGuess{400};
  std::chrono::milliseconds graphqlGuess{1500};  // until a query has finished in the window:
                                                 // then the longest of those
};

// The documented limits as this client keeps them: the windows counted two seconds longer (the
// service counts from a request's arrival, which may lag its sending) and the time budgets a
// little short of the limits (a request in flight is only estimated). concurrent: at most this
// many at once (the user's setting), never more than the documented 100.
PaceLimits documentedLimits(int concurrent);

// What was sent and when, and the rule for the next request.
class PaceBook {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;
  // Only a request in flight finishing can free the place.
  static constexpr Duration UntilFinish = Duration::max();

  explicit PaceBook(PaceLimits limits) : limits_(limits) {}

  // How long a request of api costing points must wait at now: zero when it may go now.
  Duration delay(Api api, int points, TimePoint now) const;
  // A request went out at now; the id is for finished.
  std::uint64_t started(Api api, int points, TimePoint now);
  // Its reply arrived (or it failed) at now.
  void finished(std::uint64_t id, TimePoint now);
  // Nothing goes out before t; a later hold wins.
  void holdUntil(TimePoint t);
  TimePoint heldUntil() const { return held_; }
  int inFlight() const { return static_cast<int>(flying_.size()); }
  const PaceLimits& limits() const { return limits_; }
  void setConcurrent(int n) { limits_.concurrent = n; }

 private:
  struct Sent {
    TimePoint at;
    int points;
  };
  struct Done {
    TimePoint at;  // its end
    Duration took;
  };
  struct Flying {
    std::uint64_t id;
    Api api;
    TimePoint start;
  };
  // The response time a request of api is taken to need: what it has taken so far, at least
  // the guess.
  Duration estimate(Api api, Duration elapsed) const;
  // How long until the oldest entries of log leave the window enough that the rest weighs at
  // most room; UntilFinish when room is negative.
  template <class Log, class Weight>
  Duration untilRoom(const Log& log, Weight weight, std::int64_t room, TimePoint now) const;
  void forget(TimePoint now);

  PaceLimits limits_;
  TimePoint held_{};
  std::uint64_t nextId_ = 1;
  std::vector<Flying> flying_;
  std::deque<Sent> sentRest_, sentGraphql_;  // by start time
  std::deque<Done> doneAll_, doneGraphql_;   // by end time
};

// A refusal of the service, told apart by the documented rules.
struct Refusal {
  enum class Kind {
    None,       // not a refusal for pace or quota (a plain 403, say)
    Primary,    // the hourly quota is spent
    Secondary,  // too much too fast: wait, then ask again
  };
  Kind kind = Kind::None;
  std::chrono::seconds wait{0};  // Secondary: how long nothing may be sent
};

// status, the trimmed error message, and the reply's x-ratelimit-remaining (nullopt when
// absent) and retry-after (as sent). A spent quota is remaining 0 (it waits for the reset, which
// the caller knows); without that header a message about the rate limit that names no
// secondary limit counts as one. Any other 429, or 403 with retry-after or a message about a
// (secondary) rate limit, is a secondary refusal: retry-after seconds when given, else a minute.
Refusal classifyRefusal(int status, std::string_view message, std::optional<std::int64_t> remaining,
                        std::string_view retryAfter);

// The service asked to slow down and the caller cannot wait that long (its deadline comes
// first, or the service kept refusing); carried as the detail of an Error.
struct SecondaryLimitError {
  std::chrono::seconds Wait{0};
  std::string Error() const;  // "GitHub 要求放慢请求，请 N 秒后再试"
};
base::Error makeSecondaryLimitError(std::chrono::seconds wait);

class Pacer {
 public:
  using TimePoint = PaceBook::TimePoint;
  using Duration = PaceBook::Duration;
  using Now = std::function<TimePoint()>;
  // Told each time a refusal makes every request wait longer: the wait from now.
  using HoldFn = std::function<void(std::chrono::seconds wait)>;

  explicit Pacer(PaceLimits limits, Now now = PaceBook::Clock::now);
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // A request on its way; its end is recorded when the ticket goes (or finish is called).
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Pacer* p, std::uint64_t id) : p_(p), id_(id) {}
    Ticket(Ticket&& o) noexcept : p_(std::exchange(o.p_, nullptr)), id_(o.id_) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        finish();
        p_ = std::exchange(o.p_, nullptr);
        id_ = o.id_;
      }
      return *this;
    }
    ~Ticket() { finish(); }
    void finish() {
      if (p_) std::exchange(p_, nullptr)->finished(id_);
    }

   private:
    Pacer* p_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Waits until a request may go. Fails with the context's error when it ends first, with a
  // SecondaryLimitError when the context's deadline comes before a hold ends, and with the
  // quota error while the quota is spent.
  base::Result<Ticket> acquire(const base::Ctx& ctx, Api api, int points = 1);
  // A secondary refusal: nothing goes out for wait.
  void holdOff(std::chrono::seconds wait);
  // The quota is spent: every request fails with err until `until` (steady clock).
  void exhausted(TimePoint until, base::Error err);
  void setConcurrent(int n);
  void onHold(HoldFn fn);
  int inFlight() const;

 private:
  void finished(std::uint64_t id);

  const Now now_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  PaceBook book_;                         // guarded by mu_
  TimePoint exhaustedUntil_{};            // guarded by mu_
  std::optional<base::Error> exhausted_;  // guarded by mu_
  HoldFn onHold_;                         // guarded by mu_
};

}  // namespace starloom::github
