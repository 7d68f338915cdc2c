#include "translate/translate.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/http.h"

namespace starloom::translate {

using base::Error;
using base::fail;
using base::Result;

namespace {

const char noKeyTag = 0;
const char emptyTextTag = 0;
const char noModelTag = 0;

constexpr size_t errorBodyLimit = 300;
constexpr double temperature = 0.2;

constexpr const char* systemPrompt =
    "你是一个技术文档翻译器。把用户给出的发布说明翻译成简体中文。\n\n规则：\n"
    "1. 只输出译文本身，不要任何解释、前言或结语。\n"
    "2. 保留原有的 Markdown 结构：标题、列表符号、代码块、行内代码、链接地址原样保留。\n"
    "3. 专有名词、软件名、命令、参数、文件名、版本号不要翻译，保持英文原样。\n"
    "4. 中文里不要出现多余的英文句末标点，语气简洁、技术化。";

Error apiError(int status, std::string body) {
  APIError e{status, std::move(body)};
  std::string text = e.text();
  return base::withDetail(std::move(text), std::move(e));
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A reply's status and at most MaxReplyBytes of its body. A failure before the status
// arrived is a send failure; one after it is a read failure.
struct Reply {
  int status = 0;
  std::string body;
};
struct FetchError {
  bool afterHeaders;
  Error err;
};

std::expected<Reply, FetchError> fetch(net::HttpClient& hc, const base::Ctx& ctx, net::Request req) {
  Reply reply;
  bool gotHeaders = false;
  bool cut = false;
  req.onHeaders = [&](const net::Response& r) {
    gotHeaders = true;
    reply.status = r.status;
    return true;
  };
  req.onData = [&](std::string_view chunk) {
    size_t room = MaxReplyBytes - reply.body.size();
    if (chunk.size() > room) {
      reply.body.append(chunk.substr(0, room));
      cut = true;
      return false;  // nothing more is read from a reply this large
    }
    reply.body.append(chunk);
    return true;
  };
  auto res = hc.Do(ctx, req);
  if (!res) {
    if (cut) return reply;
    return std::unexpected(FetchError{gotHeaders, res.error()});
  }
  if (!gotHeaders) reply.status = res->status;
  if (reply.body.empty() && !res->body.empty()) reply.body = res->body.substr(0, MaxReplyBytes);
  return reply;
}

}  // namespace

const Error ErrNoKey = base::makeSentinel("请先在设置中填写翻译 API Key", &noKeyTag);
const Error ErrEmptyText = base::makeSentinel("待翻译内容为空", &emptyTextTag);
const Error ErrNoModel = base::makeSentinel("未设置翻译模型", &noModelTag);

std::string APIError::text() const {
  std::string body = base::trimmed(Body);
  if (body.size() > errorBodyLimit) body = std::string(base::cutUTF8(body, errorBodyLimit)) + "…";
  if (body.empty()) return fmt::format("翻译服务返回状态 {}", Status);
  return fmt::format("翻译服务返回状态 {}: {}", Status, body);
}

std::string normalizeBase(std::string_view s) {
  std::string out = trimTrailingSlashes(base::trimmed(s));
  if (out.empty()) return DefaultBaseURL;
  std::string lower = base::toLowerASCII(out);
  for (std::string_view suffix : PastedSuffixes) {
    if (lower.ends_with(suffix)) {
      out = trimTrailingSlashes(out.substr(0, out.size() - suffix.size()));
      break;
    }
  }
  return out.empty() ? std::string(DefaultBaseURL) : out;
}

std::vector<std::string> splitChunks(std::string_view text, size_t max) {
  if (max == 0) return {std::string(text)};
  std::u32string all = base::toUTF32(text);
  std::vector<std::string> chunks;
  std::u32string buf;
  size_t cur = 0;
  auto flush = [&] {
    std::string piece = base::trimmed(base::toUTF8(buf));
    if (!piece.empty()) chunks.push_back(std::move(piece));
    buf.clear();
    cur = 0;
  };
  std::u32string_view rest(all);
  for (;;) {
    size_t sep = rest.find(U"\n\n");
    std::u32string_view para = rest.substr(0, sep);
    size_t n = para.size();
    if (n > max) {
      if (cur > 0) flush();
      for (size_t i = 0; i < n; i += max) chunks.push_back(base::toUTF8(para.substr(i, max)));
    } else {
      if (cur > 0 && cur + n + 2 > max) flush();
      if (cur > 0) {
        buf += U"\n\n";
        cur += 2;
      }
      buf += para;
      cur += n;
    }
    if (sep == std::u32string_view::npos) break;
    rest.remove_prefix(sep + 2);
  }
  if (cur > 0) flush();
  if (chunks.empty()) return {std::string(text)};
  return chunks;
}

std::string cacheKey(std::string_view model, std::string_view text) {
  std::string input;
  input.reserve(model.size() + 1 + text.size());
  input.append(model).push_back('\0');
  input.append(text);
  auto digest = base::sha256(input);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

std::shared_ptr<Client> Client::New(std::shared_ptr<net::HttpClient> hc, std::string_view baseURL,
                                    std::string_view key, std::string_view model) {
  std::shared_ptr<Client> c(new Client());
  c->hc_ = std::move(hc);
  c->baseURL_ = normalizeBase(baseURL);
  c->key_ = base::trimmed(key);
  c->model_ = base::trimmed(model);
  return c;
}

Result<Translation> Client::Translate(const base::Ctx& ctx, std::string_view input) {
  if (key_.empty()) return fail(ErrNoKey);
  if (model_.empty()) return fail(ErrNoModel);
  std::string text = base::trimmed(input);
  if (text.empty()) return fail(ErrEmptyText);
  if (std::u32string cps = base::toUTF32(text); cps.size() > MaxInputChars) {
    text = base::toUTF8(std::u32string_view(cps).substr(0, MaxInputChars));
  }

  std::string key = cacheKey(model_, text);
  if (auto hit = cache_.get(key)) return Translation{std::move(*hit), true};

  std::vector<std::string> chunks = splitChunks(text, ChunkChars);
  std::string joined;
  if (chunks.size() == 1) {
    auto one = translateOne(ctx, chunks[0]);
    if (!one) return fail(one.error());
    joined = std::move(*one);
  } else {
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (auto err = ctx->err()) return fail(*err);
      auto part = translateOne(ctx, chunks[i]);
      if (!part) {
        return fail(base::wrap(fmt::format("第 {}/{} 段翻译失败", i + 1, chunks.size()), part.error()));
      }
      if (i > 0) joined += "\n\n";
      joined += *part;
    }
  }
  cache_.put(key, joined);
  return Translation{std::move(joined), false};
}

Result<std::string> Client::translateOne(const base::Ctx& ctx, const std::string& chunk) {
  net::Request req;
  req.method = "POST";
  req.url = chatURL();
  try {
    base::ordered_json body = {
        {"model", model_},
        {"messages",
         {{{"role", "system"}, {"content", systemPrompt}}, {{"role", "user"}, {"content", chunk}}}},
        {"temperature", temperature},
        {"stream", false},
    };
    req.body = body.dump(-1, ' ', false, base::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(base::wrap("构造请求失败", Error{e.what()}));
  }
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"Authorization", "Bearer " + key_},
                 {"User-Agent", build::UserAgent}};

  auto reply = fetch(*hc_, ctx, std::move(req));
  if (!reply) {
    return fail(base::wrap(reply.error().afterHeaders ? "读取翻译结果失败" : "请求翻译服务失败",
                           reply.error().err));
  }
  if (reply->status < 200 || reply->status > 299) {
    return fail(apiError(reply->status, base::trimmed(reply->body)));
  }

  std::string content;
  bool haveChoice = false;
  std::string serviceError;
  try {
    auto j = base::json::parse(reply->body);
    if (!j.is_object()) throw std::runtime_error("reply is not a JSON object");
    if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
      base::readField(*e, "message", serviceError);
    }
    if (auto ch = j.find("choices"); ch != j.end() && !ch->is_null()) {
      if (!ch->is_array()) throw std::runtime_error("choices is not a list");
      if (!ch->empty()) {
        haveChoice = true;
        const auto& first = ch->front();
        if (first.is_object()) {
          if (auto m = first.find("message"); m != first.end()) base::readField(*m, "content", content);
        }
      }
    }
  } catch (const std::exception& e) {
    return fail(base::wrap("解析翻译结果失败", Error{e.what()}));
  }
  if (!serviceError.empty()) return fail(apiError(reply->status, serviceError));
  if (!haveChoice) return fail("翻译服务没有返回内容");
  std::string out = base::trimmed(content);
  if (out.empty()) return fail("翻译结果为空");
  return out;
}

Result<std::vector<std::string>> Client::ListModels(const base::Ctx& ctx) {
  if (key_.empty()) return fail(ErrNoKey);
  net::Request req;
  req.method = "GET";
  req.url = modelsURL();
  req.headers = {{"Accept", "application/json"},
                 {"Authorization", "Bearer " + key_},
                 {"User-Agent", build::UserAgent}};
  auto reply = fetch(*hc_, ctx, std::move(req));
  if (!reply) {
    return fail(base::wrap(reply.error().afterHeaders ? "读取模型列表失败" : "请求模型列表失败",
                           reply.error().err));
  }
  if (reply->status < 200 || reply->status > 299) {
    return fail(apiError(reply->status, base::trimmed(reply->body)));
  }

  std::vector<std::string> ids;
  try {
    auto j = base::json::parse(reply->body);
    if (!j.is_object()) throw std::runtime_error("reply is not a JSON object");
    if (auto data = j.find("data"); data != j.end() && !data->is_null()) {
      if (!data->is_array()) throw std::runtime_error("data is not a list");
      std::unordered_set<std::string> seen;
      for (const auto& rec : *data) {
        std::string id;
        base::readField(rec, "id", id);
        id = base::trimmed(id);
        if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
      }
    }
  } catch (const std::exception& e) {
    return fail(base::wrap("解析模型列表失败", Error{e.what()}));
  }
  if (ids.empty()) return fail("该服务没有返回可用模型");
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace starloom::translate
