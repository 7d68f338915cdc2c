#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fileio.h"
#include "base/paths.h"
#include "base/per_thread.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/time.h"
#include "support/tempdir.h"

using namespace starloom::base;
using namespace std::chrono_literals;
namespace base = starloom::base;

namespace {

struct Payload {
  int code;
};

}  // namespace

TEST(Error, WrapKeepsTwoLevelsInspectable) {
  const char tag = 0;
  Error sentinel = makeSentinel("未找到", &tag);
  Error inner = sentinel;
  inner.detail = Payload{404};
  Error outer = wrap("检查失败", wrap("读取发布失败", inner));

  EXPECT_EQ(outer.text, "检查失败: 读取发布失败: 未找到");
  EXPECT_TRUE(is(outer, sentinel));
  EXPECT_FALSE(is(outer, Canceled));
  ASSERT_NE(as<Payload>(outer), nullptr);
  EXPECT_EQ(as<Payload>(outer)->code, 404);
  EXPECT_EQ(as<int>(outer), nullptr);
  // A plain error never matches a sentinel, even with the same text.
  EXPECT_FALSE(is(Error{"未找到"}, sentinel));
}

TEST(Time, RFC3339RoundTripsAndAcceptsOffsetsAndFractions) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;  // nullptr: must fail
  } cases[] = {
      {"utc", "2019-08-01T12:34:56Z", "2019-08-01T12:34:56Z"},
      {"fraction dropped", "2019-08-01T12:34:56.789Z", "2019-08-01T12:34:56Z"},
      {"positive offset", "2019-08-01T20:34:56+08:00", "2019-08-01T12:34:56Z"},
      {"negative offset crosses day", "2019-12-31T22:00:00-03:30", "2020-01-01T01:30:00Z"},
      {"lower-case z", "2020-02-29t00:00:00z", "2020-02-29T00:00:00Z"},
      {"leap day invalid", "2019-02-29T00:00:00Z", nullptr},
      {"no zone", "2019-08-01T12:34:56", nullptr},
      {"garbage", "yesterday", nullptr},
      {"empty", "", nullptr},
      {"trailing", "2019-08-01T12:34:56Zx", nullptr},
      // Beyond what the clock holds: refused, not wrapped round into another time.
      {"after the clock's range", "2417-10-10T16:00:00Z", nullptr},
      {"before the clock's range", "1600-01-01T00:00:00Z", nullptr},
      {"offset pushes past the range", "9999-12-31T23:59:59-23:59", nullptr},
      {"fraction at the end of the range", "2262-04-11T23:47:15.999999999Z", "2262-04-11T23:47:15Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parseRFC3339(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().text;
    EXPECT_EQ(formatRFC3339(*t), c.out);
    auto again = parseRFC3339(formatRFC3339(*t));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(formatRFC3339(*again), c.out);
  }
  EXPECT_EQ(formatRFC3339OrEmpty(SysTime{}), "");
}

TEST(Strings, QuoteTrimAndUTF8) {
  EXPECT_EQ(quote("ftp"), "\"ftp\"");
  EXPECT_EQ(quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(quote("中文"), "\"中文\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");

  EXPECT_EQ(trimSpace("  abc \t\r\n"), "abc");
  EXPECT_EQ(trimSpace("\u3000全角空格\u3000"), "全角空格");  // ideographic space
  EXPECT_EQ(trimSpace("\u00a0x\u2003"), "x");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("a b"), "a b");

  // "中" is three bytes: a cut inside it steps back to its start.
  EXPECT_EQ(cutUTF8("a中b", 2), "a");
  EXPECT_EQ(cutUTF8("a中b", 4), "a中");
  EXPECT_EQ(cutUTF8("abc", 10), "abc");
  EXPECT_EQ(toUTF8(toUTF32("x😀中")), "x😀中");
  EXPECT_EQ(toUTF32("x😀中").size(), 3u);
  char32_t cp = 0;
  EXPECT_EQ(decodeUTF8At("a中", 1, cp), 3u);
  EXPECT_EQ(cp, U'中');
  EXPECT_EQ(decodeUTF8At("\xe4\xb8", 0, cp), 1u);  // cut sequence
  EXPECT_EQ(cp, 0xFFFDu);
  EXPECT_TRUE(isSpace(0x3000) && isSpace(0xA0) && isSpace('\v'));
  EXPECT_FALSE(isSpace(0x200B) || isSpace('_'));
  EXPECT_EQ(base64Encode("abc"), "YWJj");
  EXPECT_EQ(base64Encode("ab"), "YWI=");
  EXPECT_EQ(hexEncode("\x01\xab"), "01ab");
}

TEST(Context, CancelPropagatesToChildrenAndWakesCallbacks) {
  auto root = Context::background();
  auto child = Context::withCancel(root);
  auto grandchild = Context::withTimeout(child, 1h);
  int fired = 0;
  grandchild->onCancel([&] { ++fired; });
  EXPECT_FALSE(grandchild->done());

  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    root->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(grandchild->waitFor(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  t.join();
  EXPECT_EQ(fired, 1);
  ASSERT_TRUE(grandchild->err().has_value());
  EXPECT_TRUE(is(*grandchild->err(), Canceled));

  // A callback added after the cancel runs at once.
  int late = 0;
  EXPECT_EQ(grandchild->onCancel([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(Context, DeadlineEndsWaitWithDeadlineExceeded) {
  auto ctx = Context::withTimeout(Context::background(), 30ms);
  EXPECT_FALSE(ctx->err().has_value());
  EXPECT_TRUE(ctx->waitFor(5s));
  ASSERT_TRUE(ctx->err().has_value());
  EXPECT_TRUE(is(*ctx->err(), DeadlineExceeded));
  // A child inherits the earlier deadline of its parent.
  auto child = Context::withTimeout(ctx, 1h);
  EXPECT_TRUE(is(*child->err(), DeadlineExceeded));
  EXPECT_EQ(*child->remaining(), Context::Clock::duration::zero());
}

TEST(Sync, OneShotOnceAndBoundedQueue) {
  OneShot s;
  std::atomic<int> firstCount{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { if (s.fire()) ++firstCount; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(firstCount, 1);
  EXPECT_TRUE(s.waitFor(1ms));

  Once once;
  EXPECT_TRUE(once.first());
  EXPECT_FALSE(once.first());

  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));  // full: dropped, never blocks
  EXPECT_EQ(q.popFor(1ms), 1);
  q.close();
  EXPECT_FALSE(q.tryPush(4));
  EXPECT_EQ(q.popFor(1ms), 2);  // drains after close
  EXPECT_EQ(q.popFor(1ms), std::nullopt);

  // pop waits without a limit: for an item, or for the close that ends it.
  BoundedQueue<int> w(1);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    w.tryPush(5);
    std::this_thread::sleep_for(20ms);
    w.close();
  });
  EXPECT_EQ(w.pop(), 5);
  EXPECT_EQ(w.pop(), std::nullopt);
  later.join();
}

// Worker threads come and go all day (checks, downloads, the server's pool): each one's object
// must be destroyed once, whole, when the thread ends.
std::atomic<int> probesDestroyed{0}, probesDamaged{0};
struct Probe {
  static constexpr std::uint64_t kMagic = 0x5374617273ULL;
  std::uint64_t magic = kMagic;
  std::string text = std::string(64, 'x');
  ~Probe() {
    if (magic != kMagic || text != std::string(64, 'x')) ++probesDamaged;
    ++probesDestroyed;
    magic = 0;
  }
};

TEST(PerThread, OneObjectPerThreadDestroyedWholeAtItsEnd) {
  probesDestroyed = 0;
  probesDamaged = 0;
  constexpr int kRounds = 25, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Probe*> seen(kThreads);
    std::latch allHold(kThreads);  // every thread alive at once, so no address is reused
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i) {
      ts.emplace_back([&seen, &allHold, i] {
        Probe& p = perThread<Probe>();
        EXPECT_EQ(&perThread<Probe>(), &p) << "the same object for the thread's whole life";
        p.text.assign(64, 'x');  // touches the heap through it
        seen[i] = &p;
        allHold.arrive_and_wait();
      });
    }
    for (auto& t : ts) t.join();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), kThreads) << "one object per live thread";
  }
  EXPECT_EQ(probesDestroyed.load(), kRounds * kThreads);
  EXPECT_EQ(probesDamaged.load(), 0);
}

TEST(Json, LenientFieldsButWrongTypesFail) {
  struct Rec {
    int n = 7;
    std::string s = "keep";
  };
  auto j = parseJSON(R"({"n": null, "s": "x", "extra": 1})");
  ASSERT_TRUE(j.has_value());
  Rec r;
  readField(*j, "n", r.n);
  readField(*j, "s", r.s);
  readField(*j, "missing", r.n);
  EXPECT_EQ(r.n, 7);
  EXPECT_EQ(r.s, "x");
  auto bad = parseJSON(R"({"n": "seven"})");
  EXPECT_ANY_THROW(readField(*bad, "n", r.n));
  EXPECT_FALSE(parseJSON("{").has_value());
}

TEST(Json, AppendStringMatchesTheLibraryDump) {
  struct Case {
    const char* name;
    std::string in;
  };
  std::vector<Case> cases = {
      {"plain", "owner/repo-1.2"},
      {"empty", ""},
      {"escapes", "a\"b\\c\nd\re\tf\bg\fh"},
      {"control bytes", std::string("x\x01y\x1fz\x7f", 6)},
      {"chinese and emoji", "新版本 🚀 ok"},
      {"lone continuation byte", "a\x80z"},
      {"truncated sequence at end", "ab\xE4\xB8"},
      {"overlong", "\xC0\xAF!"},
      {"surrogate half", "\xED\xA0\x80."},
      {"cut four-byte sequence mid-text", "a\xF0\x9F\x9Az\xF5\xFF"},
      {"two-byte and highest code point", "\xC2\xA9\xF4\x8F\xBF\xBF"},
  };
  for (auto& c : cases) {
    for (JSONText text : {JSONText::UTF8, JSONText::ASCII}) {
      bool ascii = text == JSONText::ASCII;
      SCOPED_TRACE(std::string(c.name) + (ascii ? " (ASCII)" : ""));
      std::string out = "[";
      appendJSONString(out, c.in, text);
      out += "]";
      std::string want = json::array({c.in}).dump(-1, ' ', ascii, json::error_handler_t::replace);
      auto parsed = parseJSON(out);
      ASSERT_TRUE(parsed.has_value()) << out;
      EXPECT_EQ(out, want);
      if (ascii) {
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
            << out;
      }
    }
  }
}

// OpenSSL on Linux, CNG on Windows: the same digests and a random source that works.
TEST(Crypto, Sha256VectorsAndRandomBytes) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a') + "\0" + "字", ""},
  };
  auto hex = [](const base::Sha256Digest& d) {
    return base::hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 8));
    std::string got = hex(base::sha256(c.in));
    EXPECT_EQ(got.size(), 64u);
    if (*c.hex) {
      EXPECT_EQ(got, c.hex);
    }
  }
  EXPECT_NE(hex(base::sha256(cases[2].in)), hex(base::sha256(cases[2].in.substr(0, 1001))));
  unsigned char a[16] = {}, b[16] = {};
  ASSERT_TRUE(base::randomBytes(a, sizeof a));
  ASSERT_TRUE(base::randomBytes(b, sizeof b));
  EXPECT_NE(std::string_view(reinterpret_cast<char*>(a), 16), std::string_view(reinterpret_cast<char*>(b), 16));
  EXPECT_TRUE(base::equalConstantTime("abc", "abc"));
  EXPECT_FALSE(base::equalConstantTime("abc", "abd"));
  EXPECT_FALSE(base::equalConstantTime("abc", "ab"));
}

// The background hasher gives the one-thread digest however the data is cut, with the caller
// refilling each of its two buffers as soon as the next update has returned.
TEST(Crypto, BackgroundSha256EqualsTheDirectDigest) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  for (size_t block : {size_t(1), size_t(1000), size_t(64 * 1024), size_t(1 << 20), data.size()}) {
    SCOPED_TRACE(block);
    base::BackgroundSha256 h;
    std::string bufs[2];
    int filling = 0;
    for (size_t off = 0; off < data.size() && (block > 1 || off < 5000); off += block) {
      bufs[filling].assign(data, off, block);
      h.update(bufs[filling]);
      h.update("");  // nothing: the block in hand stays in hand
      filling ^= 1;
      bufs[filling].assign(bufs[filling].size(), 'x');  // free again once update returned
    }
    size_t hashed = block > 1 ? data.size() : 5000;
    EXPECT_EQ(h.finish(), base::sha256(std::string_view(data).substr(0, hashed)));
  }
  base::BackgroundSha256 unused;  // ends without a block
  { base::BackgroundSha256 dropped; dropped.update(data); }  // ends with a block in hand
}

// Names outside ASCII reach the system intact (UTF-16 on Windows), and a replacement
// leaves no temporary file behind.
TEST(FileIO, AtomicWriteAndReadUnderAChineseName) {
  starloom::testing::TempDir tmp;
  const auto dir = tmp.path() / base::pathFromUTF8("星标 文件夹");
  ASSERT_TRUE(base::makeDirs(dir, std::filesystem::perms::owner_all));
  const auto file = dir / base::pathFromUTF8("状态.json");
  auto missing = base::readFile(file);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), base::ErrNoFile));
  ASSERT_TRUE(base::writeFileAtomic(file, "first", 0600));
  ASSERT_TRUE(base::writeFileAtomic(file, "second, longer", 0600));
  EXPECT_EQ(base::readFile(file).value_or(""), "second, longer");
  EXPECT_EQ(base::pathToUTF8(file.filename()), "状态.json");
  EXPECT_FALSE(std::filesystem::exists(dir / base::pathFromUTF8("状态.json.tmp")));
  // A folder where the file should be: the write fails and says it was the write.
  std::filesystem::create_directory(dir / "taken");
  auto blocked = base::writeFileAtomic(dir / "taken", "x", 0600);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().text.empty());
}
