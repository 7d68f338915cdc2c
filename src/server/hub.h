// Fan-out of live updates to every open event stream. Each Broadcast serialises its value once
// and offers the same bytes to every client queue without waiting: a full queue (a page that
// stopped reading) loses that event alone, and senders never block on a client.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/sync.h"

namespace starloom::server {

class Hub {
 public:
  static constexpr size_t QueueSize = 32;
  using Item = std::shared_ptr<const std::string>;  // compact JSON, shared by all clients
  using Queue = base::BoundedQueue<Item>;

  // Registers a new client queue; after Close it is handed out already closed.
  std::shared_ptr<Queue> Add();
  // Unregisters the queue and closes it, when it is still registered.
  void Remove(const std::shared_ptr<Queue>& q);

  // Serialises value to compact JSON (dropped silently when that fails) and queues it for
  // every client.
  template <class T>
  void Broadcast(const T& value) {
    std::string text;
    try {
      text = nlohmann::json(value).dump();
    } catch (const std::exception&) {
      return;
    }
    publish(std::make_shared<const std::string>(std::move(text)));
  }

  // Closes every queue so that every stream ends at once; used when the server closes.
  void Close();
  size_t Clients() const;

 private:
  void publish(Item item);

  mutable std::mutex mu_;
  std::set<std::shared_ptr<Queue>> clients_;  // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
};

}  // namespace starloom::server
