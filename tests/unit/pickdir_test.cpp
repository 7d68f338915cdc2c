#include "window/pickdir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fileio.h"
#include "base/strings.h"
#include "support/tempdir.h"

namespace starloom::window {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// The decoded form of encodeUTF16LE, to check the script PowerShell would run.
std::string decodeUTF16LEBase64(const std::string& b64) {
  static const std::string tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned acc = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') break;
    acc = acc << 6 | static_cast<unsigned>(tbl.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  std::u32string cps;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      char32_t lo = static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    cps += u;
  }
  std::string out;
  for (char32_t c : cps) base::appendUTF8(out, c);
  return out;
}

TEST(PickDirEncode, UTF16LEBase64) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"ascii", "abc", "YQBiAGMA"},
      {"empty", "", ""},
      {"basic plane", "中", "LU4="},
      {"outside the basic plane is a surrogate pair", "😀", "PdgA3g=="},
      {"pair between ascii", "a😀b", "YQA92ADeYgA="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeUTF16LE(c.in), c.want);
  }
}

TEST(PickDirCommands, PowerShellLine) {
  auto args = powershellArgs("C:\\ps.exe");
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7),
            (std::vector<std::string>{"C:\\ps.exe", "-NoProfile", "-STA", "-NonInteractive", "-WindowStyle",
                                      "Hidden", "-EncodedCommand"}));
  std::string script = decodeUTF16LEBase64(args[7]);
  EXPECT_EQ(script, pickFolderScript());
  for (const char* part : {"$ErrorActionPreference = 'Stop'", "'选择下载保存目录'", "ShowNewFolderButton = $true",
                           "Test-Path -LiteralPath $initial", "$env:SLM_INITIAL_DIR", "TopMost = $true",
                           "ShowInTaskbar = $false", "$owner.Dispose()", "[Console]::Out.Write("}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
}

#ifndef _WIN32
TEST(PickDirCommands, LinuxDialogs) {
  TempDir tmp;
  std::string start = tmp.path().string();
  EXPECT_EQ(zenityArgs("/z", start),
            (std::vector<std::string>{"/z", "--file-selection", "--directory", "--title=选择下载保存目录",
                                      "--filename=" + start + "/"}));
  EXPECT_EQ(zenityArgs("/z", start + "/missing").size(), 4u);
  EXPECT_EQ(zenityArgs("/z", "").size(), 4u);
  EXPECT_EQ(kdialogArgs("/k", start),
            (std::vector<std::string>{"/k", "--title", "选择下载保存目录", "--getexistingdirectory", start}));
  EXPECT_EQ(kdialogArgs("/k", start + "/missing").size(), 4u);
}

// Dialog programs replaced by shell scripts in a folder that is the whole PATH.
class PickFolderStub : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin());
    fs::create_directory(chosen());
    std::ofstream(tmp.path() / "file.txt") << "x";
  }
  fs::path bin() const { return tmp.path() / "bin"; }
  fs::path chosen() const { return tmp.path() / "下载 folder"; }
  fs::path argsLog() const { return tmp.path() / "args.log"; }

  // body runs after the arguments and SLM_INITIAL_DIR were recorded.
  void stub(const std::string& name, const std::string& body) {
    fs::path p = bin() / name;
    std::ofstream(p) << "#!/bin/sh\n"
                     << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << argsLog().string() << "'\n"
                     << "printf 'SLM_INITIAL_DIR=%s\\n' \"$SLM_INITIAL_DIR\" >> '" << argsLog().string() << "'\n"
                     << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string recorded() const { return base::readFile(argsLog()).value_or(""); }

  TempDir tmp;
  ScopedEnv path{"PATH", (tmp.path() / "bin").c_str()};
};

TEST_F(PickFolderStub, ChosenFolderIsTrimmed) {
  stub("zenity", "printf '  %s\\n' '" + chosen().string() + "'");
  auto r = PickFolder(tmp.path().string());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(r->canceled);
  EXPECT_EQ(r->path, chosen().string());
  std::string want = "--file-selection\n--directory\n--title=选择下载保存目录\n--filename=" + tmp.path().string() +
                     "/\nSLM_INITIAL_DIR=" + tmp.path().string() + "\n";
  EXPECT_EQ(recorded(), want);
}

TEST_F(PickFolderStub, Outcomes) {
  struct Case {
    const char* name;
    std::string body;
    bool canceled;
    std::string wantErr;  // "" for success
  } cases[] = {
      {"cancel button", "exit 1", true, ""},
      {"nothing printed", "exit 0", true, ""},
      {"a file", "printf '%s' '" + (tmp.path() / "file.txt").string() + "'", false,
       "所选路径不是有效目录: " + (tmp.path() / "file.txt").string()},
      {"a missing path", "printf '%s' '/no/such/folder'", false, "所选路径不是有效目录: /no/such/folder"},
      {"dialog failure", "exit 255", false, "打开文件夹选择框失败: exit status 255"},
      {"failure despite output", "printf '/tmp'; exit 2", false, "打开文件夹选择框失败: exit status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub("zenity", c.body);
    auto r = PickFolder("");
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.wantErr);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->canceled, c.canceled);
    EXPECT_EQ(r->path, "");
  }
}

TEST_F(PickFolderStub, TimeLimitEndsTheDialog) {
  fs::path childPid = tmp.path() / "child.pid";
  // The dialog's own child must go too, or it would keep the output open.
  stub("zenity", "/bin/sleep 30 & echo $! > '" + childPid.string() + "'\n/bin/sleep 30");
  auto started = std::chrono::steady_clock::now();
  auto r = PickFolder("", 300ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "选择目录超时");
  EXPECT_LT(took, 3s);
  int pid = std::stoi(base::readFile(childPid).value_or("0"));
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // A killed child of an ended parent is reaped by init; until then it is a zombie.
    std::string stat = base::readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(PickFolderStub, FallsBackToKdialogThenFails) {
  stub("kdialog", "printf '%s\\n' '" + chosen().string() + "'");
  auto r = PickFolder((tmp.path() / "missing").string());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->path, chosen().string());
  EXPECT_EQ(recorded(), "--title\n选择下载保存目录\n--getexistingdirectory\nSLM_INITIAL_DIR=" +
                            (tmp.path() / "missing").string() + "\n");

  fs::remove(bin() / "kdialog");
  auto none = PickFolder("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "未找到可用的文件夹选择框（需要 zenity 或 kdialog）");
}

#endif

}  // namespace
}  // namespace starloom::window
