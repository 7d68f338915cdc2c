#include "translate/translate.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "net/http.h"
#include "support/fake_ai.h"

namespace starloom::translate {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::FakeAI;

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

size_t codePoints(std::string_view s) { return base::toUTF32(s).size(); }

std::shared_ptr<net::HttpClient> directClient() {
  return std::make_shared<net::HttpClient>(net::ClientOptions{"none", "", 0ms});
}

TEST(TranslateNormalizeBase, Table) {
  struct Case {
    const char* name;
    const char* in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bare", "https://ai.example/v1", "https://ai.example/v1"},
      {"blank", "  \t", DefaultBaseURL},
      {"trailing slashes", "https://ai.example/v1///", "https://ai.example/v1"},
      {"chat suffix any case", " https://AI.example/V1/Chat/Completions/ ", "https://AI.example/V1"},
      {"models suffix", "https://ai.example/v1/models", "https://ai.example/v1"},
      {"only one suffix removed", "https://ai.example/v1/models/chat/completions",
       "https://ai.example/v1/models"},
      {"only the suffix", "/chat/completions", DefaultBaseURL},
      {"only slashes", "///", DefaultBaseURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeBase(c.in), c.want);
  }
}

TEST(TranslateSplitChunks, Boundaries) {
  const std::string p799 = repeat("a", 799), p800 = repeat("b", 800);
  const std::string long4000 = repeat("x", 4000);
  struct Case {
    const char* name;
    std::string text;
    size_t max;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"exactly 1600 is one chunk", repeat("a", 1600), 1600, {repeat("a", 1600)}},
      {"1601 splits 1600 + 1", repeat("a", 1601), 1600, {repeat("a", 1600), "a"}},
      {"799 + 2 + 799 fits", p799 + "\n\n" + p799, 1600, {p799 + "\n\n" + p799}},
      {"800 + 2 + 799 does not", p800 + "\n\n" + p799, 1600, {p800, p799}},
      {"long paragraph between short ones",
       "intro\n\n" + long4000 + "\n\nouttro",
       1600,
       {"intro", repeat("x", 1600), repeat("x", 1600), repeat("x", 800), "outtro"}},
      {"code points, not bytes", repeat("中", 1600) + "\n\n" + "尾", 1601, {repeat("中", 1600), "尾"}},
      {"pieces of a long paragraph stay untrimmed", " abcd ", 3, {" ab", "cd "}},
      {"flushed chunks are trimmed", "  a  \n\n\n\n  b ", 1600, {"a  \n\n\n\n  b"}},
      {"only separators gives the whole text", "\n\n\n\n", 1600, {"\n\n\n\n"}},
      {"no limit", "a\n\nb", 0, {"a\n\nb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = splitChunks(c.text, c.max);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.want[i]) << "chunk " << i;
      EXPECT_LE(codePoints(got[i]), c.max == 0 ? SIZE_MAX : c.max);
    }
  }
}

TEST(TranslateCacheKey, DigestOfModelZeroText) {
  // printf 'gpt-x\0hello' | sha256sum, first 32 hex digits
  EXPECT_EQ(cacheKey("gpt-x", "hello"), "6712ef613adfa647164b8f18f07a29d1");
  EXPECT_EQ(cacheKey("gpt-y", "hello"), "367ee7f76d27d94f0fee47918826e4e3");
  // The separator keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(cacheKey("ab", "c"), cacheKey("a", "bc"));
}

TEST(TranslateAPIError, Text) {
  struct Case {
    const char* name;
    APIError e;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"with body", APIError{429, " slow down \n"}, "翻译服务返回状态 429: slow down"},
      {"empty body", APIError{502, ""}, "翻译服务返回状态 502"},
      {"blank body", APIError{502, " \n "}, "翻译服务返回状态 502"},
      {"long body cut at 300 bytes", APIError{500, repeat("e", 1000)}, "翻译服务返回状态 500: " + repeat("e", 300) + "…"},
      {"cut never splits a character", APIError{500, std::string("x").append(repeat("中", 200))},
       "翻译服务返回状态 500: x" + repeat("中", 99) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.e.text(), c.want);
  }
}

class TranslateClient : public ::testing::Test {
 protected:
  std::shared_ptr<Client> client(std::string key = "sk-test", std::string model = "m-1") {
    return Client::New(directClient(), ai.baseURL(), key, model);
  }
  base::Ctx ctx = Context::background();
  FakeAI ai;
};

TEST_F(TranslateClient, NewKeepsModelAndTrimsKey) {
  EXPECT_EQ(Client::New(nullptr, "", " k ", " ")->Model(), "");
  EXPECT_EQ(Client::New(nullptr, "", "k", " m ")->Model(), "m");
  auto c = Client::New(nullptr, " https://ai.example/v1/chat/completions ", "k", "m");
  EXPECT_EQ(c->chatURL(), "https://ai.example/v1/chat/completions");
  EXPECT_EQ(c->modelsURL(), "https://ai.example/v1/models");
}

TEST_F(TranslateClient, SendsTheChatRequest) {
  ai.requireKey("sk-test");
  auto c = Client::New(directClient(), ai.baseURL() + "/chat/completions/", "  sk-test ", "m-1");
  auto r = c->Translate(ctx, "  Fixed a crash.\n");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->text, "ZH<Fixed a crash.>");
  EXPECT_FALSE(r->cached);

  auto reqs = ai.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/v1/chat/completions");
  EXPECT_EQ(q.authorization, "Bearer sk-test");
  EXPECT_EQ(q.contentType, "application/json");
  EXPECT_EQ(q.accept, "application/json");
  EXPECT_EQ(q.userAgent, "Starloom/1.2");
  // Key order is part of the wire format.
  EXPECT_EQ(q.body.rfind(R"({"model":"m-1","messages":[{"role":"system","content":"你是一个技术文档翻译器。)", 0), 0u)
      << q.body;
  EXPECT_NE(q.body.find(R"(],"temperature":0.2,"stream":false})"), std::string::npos) << q.body;
  ASSERT_EQ(q.json["messages"].size(), 2u);
  EXPECT_EQ(q.json["messages"][0]["content"],
            "你是一个技术文档翻译器。把用户给出的发布说明翻译成简体中文。\n\n规则：\n"
            "1. 只输出译文本身，不要任何解释、前言或结语。\n"
            "2. 保留原有的 Markdown 结构：标题、列表符号、代码块、行内代码、链接地址原样保留。\n"
            "3. 专有名词、软件名、命令、参数、文件名、版本号不要翻译，保持英文原样。\n"
            "4. 中文里不要出现多余的英文句末标点，语气简洁、技术化。");
  EXPECT_EQ(q.userContent, "Fixed a crash.");
}

TEST_F(TranslateClient, RefusesWithoutKeyOrText) {
  auto noKey = client("  ");
  auto r = noKey->Translate(ctx, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrNoKey));
  EXPECT_EQ(r.error().text, "请先在设置中填写翻译 API Key");
  auto m = noKey->ListModels(ctx);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::is(m.error(), ErrNoKey));

  // No model is assumed: without one nothing is sent.
  auto noModel = client("sk-test", "  ")->Translate(ctx, "Fixed a crash.");
  ASSERT_FALSE(noModel);
  EXPECT_TRUE(base::is(noModel.error(), ErrNoModel));

  auto blank = client()->Translate(ctx, " \n\t\u3000");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::is(blank.error(), ErrEmptyText));
  EXPECT_EQ(blank.error().text, "待翻译内容为空");
  EXPECT_TRUE(ai.requests().empty());
}

TEST_F(TranslateClient, TranslatesChunksInOrderAndJoinsThem) {
  auto c = client();
  std::string text = "intro\n\n" + repeat("x", 4000) + "\n\noutro";
  auto r = c->Translate(ctx, text);
  ASSERT_TRUE(r) << r.error().text;
  std::vector<std::string> sent;
  for (const auto& q : ai.requests()) sent.push_back(q.userContent);
  std::vector<std::string> want = {"intro", repeat("x", 1600), repeat("x", 1600), repeat("x", 800), "outro"};
  EXPECT_EQ(sent, want);
  std::string joined;
  for (size_t i = 0; i < want.size(); ++i) joined += (i ? "\n\n" : "") + FakeAI::translated(want[i]);
  EXPECT_EQ(r->text, joined);
}

TEST_F(TranslateClient, CutsAt12000BeforeTheCacheKey) {
  auto c = client();
  // Three-byte characters, so a byte-based cut would land elsewhere.
  std::string head = repeat("中", 12000);
  std::string text = head + repeat("尾", 1000);
  auto first = c->Translate(ctx, text);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE(first->cached);
  std::string sent;
  for (const auto& q : ai.requests()) sent += q.userContent;
  EXPECT_EQ(sent, head);
  int calls = ai.chatCount();
  EXPECT_EQ(calls, 8);

  auto again = c->Translate(ctx, text);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cached);
  EXPECT_EQ(again->text, first->text);
  // The kept part alone has the same key.
  auto headOnly = c->Translate(ctx, "\n" + head + " ");
  ASSERT_TRUE(headOnly);
  EXPECT_TRUE(headOnly->cached);
  EXPECT_EQ(ai.chatCount(), calls);
}

TEST_F(TranslateClient, CacheIsPerModelAndExpiresAfterTwoHours) {
  auto c = client();
  Client::Clock::time_point now{};
  c->setClock([&] { return now; });
  ASSERT_TRUE(c->Translate(ctx, "hello"));
  now += 2h;
  auto atLimit = c->Translate(ctx, "hello");
  ASSERT_TRUE(atLimit);
  EXPECT_TRUE(atLimit->cached);
  EXPECT_EQ(ai.chatCount(), 1);

  now += 1ns;
  auto stale = c->Translate(ctx, "hello");
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->cached);
  EXPECT_EQ(ai.chatCount(), 2);

  // Another model on the same service never reuses this translation.
  auto other = Client::New(directClient(), ai.baseURL(), "sk-test", "m-2");
  auto r = other->Translate(ctx, "hello");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->cached);
  EXPECT_EQ(ai.requests().back().json["model"], "m-2");
}

TEST_F(TranslateClient, FullCacheIsEmptiedBeforeTheNextStore) {
  auto c = client();
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(c->Translate(ctx, "text " + std::to_string(i)));
  auto hit = c->Translate(ctx, "text 299");
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->cached);

  ASSERT_TRUE(c->Translate(ctx, "text 300"));  // 301st store: the map is replaced first
  int before = ai.chatCount();
  auto newest = c->Translate(ctx, "text 300");
  ASSERT_TRUE(newest);
  EXPECT_TRUE(newest->cached);
  for (int i : {0, 299}) {
    auto r = c->Translate(ctx, "text " + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->cached) << i;
  }
  EXPECT_EQ(ai.chatCount(), before + 2);
}

TEST_F(TranslateClient, ServiceRefusals) {
  struct Case {
    const char* name;
    FakeAI::Reply reply;
    std::string want;
    int status;  // 0: no APIError expected
  };
  const std::vector<Case> cases = {
      {"429 with text", FakeAI::Reply{429, "Too Many Requests\n"}, "翻译服务返回状态 429: Too Many Requests", 429},
      {"500 with a long body", FakeAI::Reply{500, repeat("z", 1000)}, "翻译服务返回状态 500: " + repeat("z", 300) + "…", 500},
      {"502 empty", FakeAI::Reply{502, ""}, "翻译服务返回状态 502", 502},
      {"200 carrying an error object",
       FakeAI::Reply{200, R"({"error":{"message":"model not found","type":"invalid_request_error"},"choices":[]})"},
       "翻译服务返回状态 200: model not found", 200},
      {"empty choices", FakeAI::Reply{200, R"({"choices":[]})"}, "翻译服务没有返回内容", 0},
      {"no choices at all", FakeAI::Reply{200, R"({"error":null})"}, "翻译服务没有返回内容", 0},
      {"blank content", FakeAI::Reply{200, FakeAI::chatReply(" \n ")}, "翻译结果为空", 0},
      {"empty error message is no error", FakeAI::Reply{200, R"({"error":{"message":""},"choices":[{"message":{"content":"好"}}]})"},
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ai.onChat([&](int, const std::string&) { return c.reply; });
    auto r = client()->Translate(ctx, "hello");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->text, "好");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
    const auto* api = base::as<APIError>(r.error());
    if (c.status) {
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->Status, c.status);
    } else {
      EXPECT_EQ(api, nullptr);
    }
  }
}

TEST_F(TranslateClient, UnreadableReplies) {
  ai.onChat([](int, const std::string&) { return FakeAI::Reply{200, "<html>busy</html>"}; });
  auto bad = client()->Translate(ctx, "hello");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("解析翻译结果失败: ", 0), 0u) << bad.error().text;

  // A reply beyond 1 MiB is read only up to the limit, which leaves it undecodable here.
  ai.onChat([](int, const std::string&) { return FakeAI::Reply{200, FakeAI::chatReply(repeat("y", 2 << 20))}; });
  auto huge = client()->Translate(ctx, "hello");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text.rfind("解析翻译结果失败: ", 0), 0u) << huge.error().text;

  // Just under the limit is read whole.
  std::string fits = FakeAI::chatReply(repeat("y", (1 << 20) - 200));
  ASSERT_LE(fits.size(), MaxReplyBytes);
  ai.onChat([&](int, const std::string&) { return FakeAI::Reply{200, fits}; });
  auto ok = client()->Translate(ctx, "hello");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->text.size(), (1u << 20) - 200);
}

TEST_F(TranslateClient, RejectedKeyIsAnAPIError) {
  ai.requireKey("sk-right");
  auto r = client("sk-wrong")->Translate(ctx, "hello");
  ASSERT_FALSE(r);
  const auto* api = base::as<APIError>(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 401);
  EXPECT_NE(r.error().text.find("Incorrect API key provided"), std::string::npos);
}

TEST_F(TranslateClient, FailedChunkStopsTheRunAndCachesNothing) {
  ai.onChat([](int n, const std::string&) -> std::optional<FakeAI::Reply> {
    if (n == 3) return FakeAI::Reply{429, "rate limited"};
    return std::nullopt;
  });
  auto c = client();
  std::string text;
  for (int i = 0; i < 5; ++i) text += (i ? "\n\n" : "") + repeat(std::string(1, char('a' + i)), 1000);
  auto r = c->Translate(ctx, text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "第 3/5 段翻译失败: 翻译服务返回状态 429: rate limited");
  const auto* api = base::as<APIError>(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 429);
  EXPECT_EQ(ai.chatCount(), 3);  // chunks 4 and 5 were never sent

  ai.onChat(nullptr);
  auto retry = c->Translate(ctx, text);
  ASSERT_TRUE(retry) << retry.error().text;
  EXPECT_FALSE(retry->cached);
  EXPECT_EQ(ai.chatCount(), 8);
}

TEST_F(TranslateClient, DeadlineEndsASlowRequest) {
  ai.onChat([](int, const std::string&) {
    return FakeAI::Reply{200, FakeAI::chatReply("late"), 10s};
  });
  auto c = client();
  auto started = std::chrono::steady_clock::now();
  auto r = c->Translate(Context::withTimeout(ctx, 200ms), "hello");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::DeadlineExceeded)) << r.error().text;
  EXPECT_EQ(r.error().text.rfind("请求翻译服务失败: ", 0), 0u) << r.error().text;
  EXPECT_LT(took, 3s);

  // Between chunks a context that is already over is returned as it is.
  auto over = Context::withCancel(ctx);
  over->cancel();
  auto multi = c->Translate(over, repeat("a", 1000) + "\n\n" + repeat("b", 1000));
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error().text, base::Canceled.text);
}

TEST_F(TranslateClient, ConcurrentUseOfOneClient) {
  auto c = client();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = c->Translate(ctx, "line " + std::to_string(i % 3) + " of " + std::to_string(t % 2));
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto r = c->Translate(ctx, "line 2 of 1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cached);
}

TEST_F(TranslateClient, ListsModelsSortedAndUnique) {
  ai.setModels({200, R"({"data":[{"id":" b "},{"id":"a"},{"id":"b"},{"id":""},{"object":"model"}]})"});
  auto m = client()->ListModels(ctx);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(*m, (std::vector<std::string>{"a", "b"}));
  auto q = ai.requests().back();
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.path, "/v1/models");
  EXPECT_EQ(q.authorization, "Bearer sk-test");
  EXPECT_EQ(q.accept, "application/json");
  EXPECT_EQ(q.userAgent, "Starloom/1.2");
  EXPECT_EQ(q.contentType, "");

  struct Case {
    const char* name;
    FakeAI::Reply reply;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"empty list", FakeAI::Reply{200, R"({"data":[]})"}, "该服务没有返回可用模型"},
      {"missing data", FakeAI::Reply{200, R"({"object":"list"})"}, "该服务没有返回可用模型"},
      {"refused", FakeAI::Reply{403, R"({"error":"forbidden"})"}, R"(翻译服务返回状态 403: {"error":"forbidden"})"},
      {"not JSON", FakeAI::Reply{200, "nope"}, "解析模型列表失败: "},
      {"data of the wrong kind", FakeAI::Reply{200, R"({"data":"x"})"}, "解析模型列表失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ai.setModels(c.reply);
    auto r = client()->ListModels(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind(c.wantPrefix, 0), 0u) << r.error().text;
  }
}

TEST_F(TranslateClient, UnreachableService) {
  auto c = Client::New(directClient(), "http://127.0.0.1:1/v1", "k", "m");
  auto t = c->Translate(ctx, "hello");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text.rfind("请求翻译服务失败: ", 0), 0u) << t.error().text;
  auto m = c->ListModels(ctx);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text.rfind("请求模型列表失败: ", 0), 0u) << m.error().text;
}

}  // namespace
}  // namespace starloom::translate
