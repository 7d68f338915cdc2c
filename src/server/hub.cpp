#include "server/hub.h"

namespace starloom::server {

std::shared_ptr<Hub::Queue> Hub::Add() {
  auto q = std::make_shared<Queue>(QueueSize);
  std::lock_guard lock(mu_);
  if (closed_) q->close();
  else clients_.insert(q);
  return q;
}

void Hub::Remove(const std::shared_ptr<Queue>& q) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    removed = clients_.erase(q) > 0;
  }
  if (removed) q->close();
}

void Hub::publish(Item item) {
  std::lock_guard lock(mu_);
  for (const auto& q : clients_) q->tryPush(item);
}

void Hub::Close() {
  std::set<std::shared_ptr<Queue>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(clients_);
  }
  for (const auto& q : all) q->close();
}

size_t Hub::Clients() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace starloom::server
