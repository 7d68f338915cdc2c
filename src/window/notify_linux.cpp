// The freedesktop notification service through libdbus: a private connection to the session
// bus owned by one thread, which sends the Notify calls and reads ActionInvoked signals.
#include <dbus/dbus.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "window/notify.h"

namespace starloom::window {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr const char* actionKey = "default";

struct Note {
  std::string summary, body;
};

class DBusNotifier final : public Notifier {
 public:
  DBusNotifier(std::function<void()> open, base::LogFn logf) : open_(std::move(open)), logf_(std::move(logf)) {
    thread_ = std::thread([this] { run(); });
  }
  ~DBusNotifier() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    disconnect();
  }

  void Show(const std::string& summary, const std::string& body) override {
    {
      std::lock_guard lk(mu_);
      pending_.push_back({summary, body});
    }
    cv_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      std::deque<Note> notes;
      {
        std::unique_lock lk(mu_);
        // Without a connection there are no signals to read: sleep until there is work.
        if (!conn_) cv_.wait(lk, [&] { return stop_ || !pending_.empty(); });
        if (stop_) return;
        notes.swap(pending_);
      }
      for (auto& n : notes) send(n);
      if (conn_) {
        dbus_connection_read_write(conn_, 250);
        readSignals();
      }
    }
  }

  bool connect() {
    if (conn_) return true;
    DBusError err;
    dbus_error_init(&err);
    conn_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (!conn_) {
      logf_("系统通知不可用: {}", err.message ? err.message : "无法连接会话总线");
      dbus_error_free(&err);
      return false;
    }
    dbus_connection_set_exit_on_disconnect(conn_, FALSE);
    dbus_bus_add_match(conn_, "type='signal',interface='org.freedesktop.Notifications',member='ActionInvoked'", &err);
    if (dbus_error_is_set(&err)) {
      logf_("系统通知的操作无法接收: {}", err.message);
      dbus_error_free(&err);
    }
    return true;
  }

  void disconnect() {
    if (!conn_) return;
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
    conn_ = nullptr;
  }

  void send(const Note& n) {
    if (!connect()) return;
    DBusMessage* msg = dbus_message_new_method_call(service, objectPath, service, "Notify");
    if (!msg) return;
    const char* app = "Starloom";
    const char* icon = "";
    const char* summary = n.summary.c_str();
    const char* body = n.body.c_str();
    dbus_uint32_t replaces = lastId_;
    dbus_int32_t timeout = -1;
    DBusMessageIter it, arr, entry, var;
    dbus_message_iter_init_append(msg, &it);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &app);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &icon);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &summary);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &body);
    // The default action is a click on the notification where the service knows one, and a
    // button "打开" where it does not.
    const char* actions[] = {actionKey, "打开"};
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
    for (const char* a : actions) dbus_message_iter_append_basic(&arr, DBUS_TYPE_STRING, &a);
    dbus_message_iter_close_container(&it, &arr);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &arr);
    const char* urgencyKey = "urgency";
    unsigned char normal = 1;
    dbus_message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &urgencyKey);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "y", &var);
    dbus_message_iter_append_basic(&var, DBUS_TYPE_BYTE, &normal);
    dbus_message_iter_close_container(&entry, &var);
    dbus_message_iter_close_container(&arr, &entry);
    dbus_message_iter_close_container(&it, &arr);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &timeout);

    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, msg, 5000, &err);
    dbus_message_unref(msg);
    if (!reply) {
      logf_("发送系统通知失败: {}", err.message ? err.message : "无应答");
      dbus_error_free(&err);
      if (!dbus_connection_get_is_connected(conn_)) disconnect();
      return;
    }
    dbus_uint32_t id = 0;
    if (dbus_message_get_args(reply, &err, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) {
      lastId_ = id;
    } else {
      logf_("系统通知的应答无法读取: {}", err.message);
      dbus_error_free(&err);
    }
    dbus_message_unref(reply);
  }

  void readSignals() {
    while (conn_) {
      DBusMessage* m = dbus_connection_pop_message(conn_);
      if (!m) break;
      if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
        dbus_message_unref(m);
        disconnect();
        break;
      }
      if (dbus_message_is_signal(m, service, "ActionInvoked")) {
        dbus_uint32_t id = 0;
        const char* key = nullptr;
        DBusError err;
        dbus_error_init(&err);
        // Other programs' notifications send the same signal; only ours open the window.
        if (dbus_message_get_args(m, &err, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID)) {
          if (id != 0 && id == lastId_ && std::string_view(key) == actionKey && open_) open_();
        } else {
          dbus_error_free(&err);
        }
      }
      dbus_message_unref(m);
    }
  }

  const std::function<void()> open_;
  const base::LogFn logf_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Note> pending_;  // guarded by mu_
  bool stop_ = false;         // guarded by mu_
  // The rest belongs to the notifier's thread.
  DBusConnection* conn_ = nullptr;
  dbus_uint32_t lastId_ = 0;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Notifier> SystemNotifier(std::function<void()> open, base::LogFn logf) {
  dbus_threads_init_default();
  return std::make_unique<DBusNotifier>(std::move(open), std::move(logf));
}

}  // namespace starloom::window
