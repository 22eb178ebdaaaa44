#pragma once

// Events to the web interface. Sending never waits for the window and never reports a failure: an
// event that cannot be delivered is dropped, and the next event or snapshot carries the state.

#include <string>
#include <string_view>

namespace halvenor::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `event` with `json_payload` (a compact JSON text). Callable from any thread.
  virtual void emit(std::string_view event, std::string json_payload) = 0;

 protected:
  EventSink() = default;
  EventSink(const EventSink&) = default;
  EventSink& operator=(const EventSink&) = default;
};

}  // namespace halvenor::platform
