#ifndef _WIN32

#include "support/fake_notifications.h"

#include <dbus/dbus.h>
#include <signal.h>

#include <filesystem>
#include <map>

#include "support/tempdir.h"

namespace starloom::testing {

namespace {
constexpr const char* iface = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";
}  // namespace

FakeNotifications::FakeNotifications() {
  dbus_threads_init_default();
  daemon_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
      std::map<std::string, std::string>{}, dir_.path());
  if (!eventually([&] { return daemon_->stdoutText().find('\n') != std::string::npos; }, std::chrono::seconds(10))) {
    return;
  }
  std::string out = daemon_->stdoutText();
  std::string addr = out.substr(0, out.find('\n'));
  DBusError err;
  dbus_error_init(&err);
  conn_ = dbus_connection_open_private(addr.c_str(), &err);
  if (!conn_ || !dbus_bus_register(conn_, &err)) {
    dbus_error_free(&err);
    return;
  }
  dbus_connection_set_exit_on_disconnect(conn_, FALSE);
  if (dbus_bus_request_name(conn_, iface, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    dbus_error_free(&err);
    return;
  }
  address_ = addr;
  thread_ = std::thread([this] { serve(); });
}

FakeNotifications::~FakeNotifications() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (conn_) {
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
  if (daemon_) {
    daemon_->signal(SIGTERM);
    daemon_->wait(std::chrono::seconds(5));
  }
}

std::vector<NotifyCall> FakeNotifications::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

bool FakeNotifications::waitCalls(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return calls_.size() >= n; });
}

void FakeNotifications::invoke(std::uint32_t id, const std::string& key) {
  DBusMessage* sig = dbus_message_new_signal(path, iface, "ActionInvoked");
  const char* k = key.c_str();
  dbus_message_append_args(sig, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &k, DBUS_TYPE_INVALID);
  std::lock_guard lk(mu_);  // the connection is shared with the serving thread
  dbus_connection_send(conn_, sig, nullptr);
  dbus_connection_flush(conn_);
  dbus_message_unref(sig);
}

void FakeNotifications::serve() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
    }
    dbus_connection_read_write(conn_, 50);
    std::lock_guard lk(mu_);
    while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
      DBusMessage* reply = nullptr;
      if (dbus_message_is_method_call(m, iface, "Notify")) {
        NotifyCall call;
        DBusMessageIter it, arr;
        dbus_message_iter_init(m, &it);
        auto str = [&] {
          const char* s = "";
          if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&it, &s);
          dbus_message_iter_next(&it);
          return std::string(s);
        };
        call.app = str();
        dbus_message_iter_get_basic(&it, &call.replaces);
        dbus_message_iter_next(&it);
        str();  // icon
        call.summary = str();
        call.body = str();
        dbus_message_iter_recurse(&it, &arr);
        while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRING) {
          const char* a = nullptr;
          dbus_message_iter_get_basic(&arr, &a);
          call.actions.emplace_back(a);
          dbus_message_iter_next(&arr);
        }
        call.id = call.replaces != 0 ? call.replaces : nextId_++;
        reply = dbus_message_new_method_return(m);
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &call.id, DBUS_TYPE_INVALID);
        calls_.push_back(std::move(call));
        cv_.notify_all();
      } else if (dbus_message_is_method_call(m, iface, "GetCapabilities")) {
        reply = dbus_message_new_method_return(m);
        const char* caps[] = {"actions", "body"};
        const char** p = caps;
        dbus_message_append_args(reply, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &p, 2, DBUS_TYPE_INVALID);
      } else if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
        reply = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "not served here");
      }
      if (reply) {
        dbus_connection_send(conn_, reply, nullptr);
        dbus_message_unref(reply);
      }
      dbus_message_unref(m);
    }
    dbus_connection_flush(conn_);
  }
}

}  // namespace starloom::testing

#endif
