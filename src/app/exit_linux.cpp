#include <pthread.h>
#include <signal.h>

#include <thread>

#include "app/exit.h"

namespace starloom::app {

void watchSignals(ExitWait& wait) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed peer must not kill the process while a reply is written.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread([&wait, set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) wait.signal();
  }).detach();
}

}  // namespace starloom::app
