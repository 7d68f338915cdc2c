#include "server/events.h"

namespace starloom::server {

Event progressEvent(const manager::Progress& p) { return {"progress", nlohmann::json(p)}; }

Event stateChangedEvent() { return {"state-changed", std::nullopt}; }

Event refreshDoneEvent(const manager::Summary& s, const github::RateInfo& rate, const std::string& user) {
  return {"refresh-done", nlohmann::json{{"summary", s}, {"rate", rate}, {"user", user}}};
}

Event refreshErrorEvent(const base::Error& e) {
  return {"error", nlohmann::json{{"message", manager::friendlyErr(e)}}};
}

Event downloadEvent(const download::Task& t) { return {"download", nlohmann::json(t)}; }

Event configChangedEvent(const nlohmann::ordered_json& view) { return {"config-changed", nlohmann::json(view)}; }

manager::Observer pageEvents(EventSink send) {
  if (!send) return {};
  return manager::Observer{
      .progress = [send](const manager::Progress& p) { send(progressEvent(p)); },
      .listChanged = [send] { send(stateChangedEvent()); },
      .done = [send](const manager::Summary& s, const github::RateInfo& rate,
                     const std::string& user) { send(refreshDoneEvent(s, rate, user)); },
      .aborted = [send](const base::Error& e) { send(refreshErrorEvent(e)); },
  };
}

}  // namespace starloom::server
