// What the page is told beside the records: notices shown once (a damaged settings file set
// aside) and one lasting warning (the state cannot be saved) that stays until it is cleared,
// say by the next save that succeeds. Pages hear of a changed warning at once through the
// sink; notices travel with the next state reply.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace starloom::server {

class Alerts {
 public:
  // changed(warning) runs, outside the lock, whenever the warning changes.
  void OnWarning(std::function<void(const std::string&)> changed);
  void Notice(std::string text);
  // The notices not yet handed out; each is handed out once.
  std::vector<std::string> TakeNotices();
  // "" clears it.
  void SetWarning(std::string text);
  std::string Warning() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> notices_;  // guarded by mu_
  std::string warning_;               // guarded by mu_
  std::function<void(const std::string&)> changed_;  // guarded by mu_
};

}  // namespace starloom::server
