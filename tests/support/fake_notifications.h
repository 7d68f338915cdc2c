// A private session bus (dbus-daemon, started here) with a small stand-in for the desktop's
// notification service on it: it owns org.freedesktop.Notifications, records every Notify
// call, answers with ids as the service does (a replaced notification keeps its
// id) and can emit ActionInvoked as a click would.
#pragma once

#ifndef _WIN32

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

struct DBusConnection;

namespace starloom::testing {

struct NotifyCall {
  std::string app;
  std::uint32_t replaces = 0;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::uint32_t id = 0;  // the id answered
};

class FakeNotifications {
 public:
  FakeNotifications();
  ~FakeNotifications();

  // For DBUS_SESSION_BUS_ADDRESS; empty when the bus could not be started.
  const std::string& address() const { return address_; }
  std::vector<NotifyCall> calls() const;
  bool waitCalls(size_t n, std::chrono::milliseconds limit) const;
  // Emits ActionInvoked(id, key).
  void invoke(std::uint32_t id, const std::string& key);

 private:
  void serve();

  TempDir dir_;
  std::unique_ptr<Process> daemon_;
  std::string address_;
  DBusConnection* conn_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<NotifyCall> calls_;  // guarded by mu_
  std::uint32_t nextId_ = 1;       // the serving thread's
  bool stop_ = false;              // guarded by mu_
  std::thread thread_;
};

}  // namespace starloom::testing

#endif
