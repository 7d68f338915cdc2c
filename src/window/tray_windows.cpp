// The notification-area icon through Shell_NotifyIconW, owned by one thread with a hidden
// top-level window: only top-level windows hear TaskbarCreated and the session's end. Other
// threads leave what they want under the lock and post a message; they never wait for the shell.
#include "window/tray_windows.h"

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/winstr.h"
#include "window/tray.h"

namespace starloom::window {

namespace {

using namespace tray;

constexpr UINT ApplyMessage = WM_APP + 2;

// Copies s into a fixed field, cut where it fits without splitting a surrogate pair.
template <size_t N>
void fill(wchar_t (&field)[N], const std::string& s) {
  std::wstring w = base::widen(s);
  size_t n = std::min(w.size(), N - 1);
  if (n < w.size() && n > 0 && IS_HIGH_SURROGATE(w[n - 1])) --n;
  w.copy(field, n);
  field[n] = L'\0';
}

struct Balloon {
  std::string title, text;
};

class WindowsTray final : public Tray {
 public:
  WindowsTray(TrayActions actions, base::LogFn logf) : actions_(std::move(actions)), logf_(std::move(logf)) {}

  ~WindowsTray() override { Close(); }

  void Close() override {
    std::lock_guard lock(closeMu_);
    if (!thread_.joinable()) return;
    // Inside the session's end the thread waits for the process to end: nothing to join.
    if (inSessionEnd_.load()) {
      thread_.detach();
      return;
    }
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }

  bool start() {
    std::promise<bool> made;
    auto ready = made.get_future();
    thread_ = std::thread([this, &made] { run(made); });
    if (ready.get()) return true;
    thread_.join();
    return false;
  }

  void SetVisible(bool on) override {
    change([&] { wantVisible_ = on; });
  }
  void UpdateTip() override {
    change([&] { tipStale_ = true; });
  }
  void Show(const std::string& summary, const std::string& body) override {
    change([&] { balloon_ = Balloon{summary, body}; });
  }
  void* NativeWindow() const override { return hwnd_; }

 private:
  template <class F>
  void change(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    PostMessageW(hwnd_, ApplyMessage, 0, 0);
  }

  void run(std::promise<bool>& made) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowsTray::proc;
    wc.hInstance = inst;
    wc.lpszClassName = ClassName;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      logf_("注册通知区域窗口类失败: {}", base::lastErrorText());
      made.set_value(false);
      return;
    }
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    icon_ = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                          GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    if (!icon_) icon_ = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    // Never shown; WS_OVERLAPPED keeps it top-level.
    hwnd_ = CreateWindowExW(0, ClassName, L"Starloom", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, this);
    if (!hwnd_) {
      logf_("创建通知区域窗口失败: {}", base::lastErrorText());
      made.set_value(false);
      return;
    }
    made.set_value(true);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }

  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<WindowsTray*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (!self) return DefWindowProcW(h, msg, w, l);
    return self->handle(h, msg, w, l);
  }

  LRESULT handle(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
      // Explorer started again with an empty notification area.
      added_ = false;
      apply();
      return 0;
    }
    switch (msg) {
      case ApplyMessage:
        apply();
        return 0;
      case CallbackMessage:
        iconEvent(LOWORD(l));
        return 0;
      case WM_COMMAND:
        command(LOWORD(w));
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        if (w) {
          remove();
          inSessionEnd_ = true;
          if (actions_.sessionEnd) actions_.sessionEnd();
          inSessionEnd_ = false;
        }
        return 0;
      case WM_CLOSE:
        DestroyWindow(h);
        return 0;
      case WM_DESTROY:
        remove();
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(h, msg, w, l);
    }
  }

  void iconEvent(UINT event) {
    switch (event) {
      case WM_LBUTTONDBLCLK:
      case NIN_KEYSELECT:
      case NIN_BALLOONUSERCLICK:
        if (actions_.open) actions_.open();
        break;
      case WM_CONTEXTMENU:
      case WM_RBUTTONUP:
        menu();
        break;
      case WM_MOUSEMOVE:
        // The tooltip is about to show: its count follows marks made since the last check.
        if (auto now = std::chrono::steady_clock::now(); now - tipAt_ > std::chrono::seconds(1)) {
          tipAt_ = now;
          tip_ = trayTip(actions_.newsCount ? actions_.newsCount() : 0);
          if (added_) modify(NIF_TIP | NIF_SHOWTIP);
        }
        break;
      default:
        break;
    }
  }

  void command(UINT id) {
    if (id == Open && actions_.open) actions_.open();
    if (id == Quit && actions_.quit) actions_.quit();
    if (id == Check && actions_.check) {
      // A click that starts nothing says why where the user looked.
      if (std::string why = actions_.check(); !why.empty()) {
        {
          std::lock_guard lock(mu_);
          balloon_ = Balloon{"无法开始检查", why};
        }
        apply();
      }
    }
  }

  void menu() {
    HMENU m = CreatePopupMenu();
    if (!m) return;
    AppendMenuW(m, MF_STRING, Open, L"打开 Starloom");
    AppendMenuW(m, MF_STRING, Check, L"立即检查");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING, Quit, L"退出");
    SetMenuDefaultItem(m, Open, FALSE);
    POINT at{};
    GetCursorPos(&at);
    // Without it the menu stays open when the user clicks elsewhere.
    SetForegroundWindow(hwnd_);
    TrackPopupMenuEx(m, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, hwnd_, nullptr);
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(m);
  }

  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd_;
    d.uID = IconId;
    d.uFlags = flags;
    d.uCallbackMessage = CallbackMessage;
    d.hIcon = icon_;
    fill(d.szTip, tip_);
    return d;
  }

  bool modify(UINT flags) {
    NOTIFYICONDATAW d = data(flags);
    return Shell_NotifyIconW(NIM_MODIFY, &d);
  }

  void add() {
    NOTIFYICONDATAW d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    if (!Shell_NotifyIconW(NIM_ADD, &d)) {
      // At login the shell may not be there yet; its TaskbarCreated brings the icon.
      if (!addFailed_) logf_("添加通知区域图标失败（任务栏就绪后重试）");
      addFailed_ = true;
      return;
    }
    addFailed_ = false;
    // Marked before the next call to the shell: while this thread waits for the shell's reply it
    // handles messages other threads send to its window (a menu command, say), and those must
    // find the icon there.
    added_ = true;
    d.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &d);
  }

  void remove() {
    if (!added_) return;
    NOTIFYICONDATAW d = data(0);
    Shell_NotifyIconW(NIM_DELETE, &d);
    added_ = false;
  }

  void apply() {
    bool visible, tipStale;
    std::optional<Balloon> b;
    {
      std::lock_guard lock(mu_);
      visible = wantVisible_;
      tipStale = std::exchange(tipStale_, false);
      b = std::exchange(balloon_, std::nullopt);
    }
    if (!visible) {
      remove();
    } else {
      if (tipStale || !added_) tip_ = trayTip(actions_.newsCount ? actions_.newsCount() : 0);
      if (!added_) add();
      else if (tipStale) modify(NIF_TIP | NIF_SHOWTIP);
    }
    if (b) balloon(*b);
  }

  void balloon(const Balloon& b) {
    if (!added_) {
      // Nothing is lost: the news stays in the list for the next window.
      logf_("通知区域图标未显示，通知只记入日志: {} {}", b.title, b.text);
      return;
    }
    NOTIFYICONDATAW d = data(NIF_INFO);
    fill(d.szInfoTitle, b.title);
    fill(d.szInfo, b.text.empty() ? b.title : b.text);
    d.dwInfoFlags = NIIF_INFO;
    if (!Shell_NotifyIconW(NIM_MODIFY, &d)) logf_("显示通知失败: {} {}", b.title, b.text);
  }

  const TrayActions actions_;
  const base::LogFn logf_;
  std::mutex closeMu_;
  std::thread thread_;   // guarded by closeMu_ after start()
  HWND hwnd_ = nullptr;  // set before start() returns, then constant
  std::atomic<bool> inSessionEnd_{false};

  std::mutex mu_;
  bool wantVisible_ = false;        // guarded by mu_
  bool tipStale_ = false;           // guarded by mu_
  std::optional<Balloon> balloon_;  // guarded by mu_

  // The icon's thread alone:
  UINT taskbarCreated_ = 0;
  HICON icon_ = nullptr;
  bool added_ = false;
  bool addFailed_ = false;
  std::string tip_ = trayTip(0);
  std::chrono::steady_clock::time_point tipAt_{};
};

}  // namespace

std::unique_ptr<Tray> StartTray(TrayActions actions, base::LogFn logf) {
  auto t = std::make_unique<WindowsTray>(std::move(actions), std::move(logf));
  if (!t->start()) return nullptr;
  return t;
}

}  // namespace starloom::window
