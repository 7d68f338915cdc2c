#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "logx/logx.h"
#include "support/tempdir.h"

using starloom::logx::Logger;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeBytes(const fs::path& p, size_t n) {
  std::ofstream out(p, std::ios::binary);
  std::string chunk(1 << 20, 'x');
  while (n > 0) {
    size_t k = std::min(n, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(k));
    n -= k;
  }
}

}  // namespace

TEST(Logger, LineFormatFileAndPermissions) {
  starloom::testing::TempDir tmp;
  fs::path path = tmp.path() / "sub" / "app.log";
  auto log = Logger::Open(path);
  ASSERT_TRUE(log.has_value()) << log.error().text;
  (*log)->Printf("启动 {}", 1);
  (*log)->Errorf("失败: {}", "x");

  auto lines = (*log)->Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(INFO|ERROR)\] .*)");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" [INFO] 启动 1"));
  EXPECT_TRUE(lines[1].ends_with(" [ERROR] 失败: x"));
  EXPECT_EQ(readAll(path), lines[0] + "\r\n" + lines[1] + "\r\n");

#ifndef _WIN32  // no mode bits on Windows: the folder is in the user's own profile
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

TEST(Logger, RingKeepsNewest400) {
  starloom::testing::TempDir tmp;
  auto log = *Logger::Open(tmp.path() / "app.log");
  for (int i = 1; i <= 401; ++i) log->Printf("line {}", i);
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_TRUE(lines.front().ends_with("line 2"));
  EXPECT_TRUE(lines.back().ends_with("line 401"));
}

TEST(Logger, RotatesAtOpeningFromExactlyTheLimit) {
  struct Case {
    const char* name;
    size_t size;
    bool rotated;
  } cases[] = {{"at limit", 5242880, true}, {"one below", 5242879, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    starloom::testing::TempDir tmp;
    fs::path path = tmp.path() / "app.log";
    fs::path old = tmp.path() / "app.log.1";
    writeBytes(path, c.size);
    writeBytes(old, 3);  // an older predecessor is replaced
    auto log = *Logger::Open(path);
    log->Printf("new");
    log->Close();
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old), c.size);
      EXPECT_LT(fs::file_size(path), 100u);
    } else {
      EXPECT_EQ(fs::file_size(old), 3u);
      EXPECT_GT(fs::file_size(path), c.size);
    }
  }
}

TEST(Logger, AfterCloseLinesReachOnlyTheRing) {
  starloom::testing::TempDir tmp;
  fs::path path = tmp.path() / "app.log";
  auto log = *Logger::Open(path);
  log->Printf("before");
  log->Close();
  log->Printf("after");
  EXPECT_EQ(log->Lines().size(), 2u);
  std::string file = readAll(path);
  EXPECT_NE(file.find("before"), std::string::npos);
  EXPECT_EQ(file.find("after"), std::string::npos);
}

TEST(Logger, AbsentLoggerDoesNothing) {
  auto log = Logger::Absent();
  log->Printf("x");
  log->Errorf("y");
  log->Close();
  EXPECT_TRUE(log->Lines().empty());
  EXPECT_FALSE(static_cast<bool>(log->infoFn()));
}

TEST(Logger, TwoOpenersAppendToOneFile) {
  starloom::testing::TempDir tmp;
  fs::path path = tmp.path() / "app.log";
  auto a = *Logger::Open(path);
  auto b = *Logger::Open(path);
  a->Printf("first");
  b->Printf("second");
  a->Printf("third");
  std::string file = readAll(path);
  auto p1 = file.find("first"), p2 = file.find("second"), p3 = file.find("third");
  ASSERT_NE(p3, std::string::npos);
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
}

TEST(Logger, SecretsAndControlCharactersNeverReachALine) {
  starloom::testing::TempDir tmp;
  fs::path path = tmp.path() / "app.log";
  auto log = *Logger::Open(path);
  std::vector<std::string> secrets{"ghp_secret_token", "sk-ai-key", "pr0xy-pass", ""};
  log->SetSecrets([&] { return secrets; });
  struct Case {
    const char* name;
    std::string msg;
    std::string want;  // what follows "[INFO] "
  } cases[] = {
      {"token in an error text", "解析失败: last read: '\"ghp_secret_token'", "解析失败: last read: '\"***'"},
      {"key and password twice", "sk-ai-key sk-ai-key http://u:pr0xy-pass@h", "*** *** http://u:***@h"},
      {"forged line", "GitHub 错误: bad\r\n2026-01-01 00:00:00.000 [ERROR] 伪造", "GitHub 错误: bad\\r\\n2026-01-01 00:00:00.000 [ERROR] 伪造"},
      {"other control bytes", std::string("a\tb\x1b[31mc\x7f", 10), "a\\tb\\x1b[31mc\\x7f"},
      {"plain text stays", "刷新结束: 共 3", "刷新结束: 共 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->Printf("{}", c.msg);
    EXPECT_TRUE(log->Lines().back().ends_with("[INFO] " + c.want)) << log->Lines().back();
  }
  // A changed setting counts from the next line on.
  secrets[0] = "ghp_new_token";
  log->Errorf("令牌 ghp_new_token");
  EXPECT_TRUE(log->Lines().back().ends_with("[ERROR] 令牌 ***"));

  std::string file = readAll(path);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 6) << "one line per call";
  for (const char* s : {"ghp_secret_token", "sk-ai-key", "pr0xy-pass", "ghp_new_token", "\x1b"}) {
    EXPECT_EQ(file.find(s), std::string::npos) << s;
  }
}
