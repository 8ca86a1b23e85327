/*
 * Builds the error texts that the protocol machines and the driver share; no_answer words its
 * limit through duration_text, so the unit follows the value.
 */
#include "platform/amqp/protocol.hpp"

#include <amqp.h>
#include <fmt/format.h>

namespace ondrel::amqp::detail {

Error broker_closed(std::string_view what, std::uint16_t reply_code, std::string_view reply_text) {
  return Error(fmt::format("The broker closed the {}: {} {}", what, reply_code, reply_text));
}

Error library_error(int status) {
  return Error(amqp_error_string2(status));
}

std::string duration_text(std::chrono::milliseconds duration) {
  // 30000 ms leaves no remainder and reads "30 s", while 1500 ms leaves 500 and stays "1500 ms";
  // zero gives "0 s".
  if (duration.count() % 1000 == 0) {
    return fmt::format("{} s", duration.count() / 1000);
  }
  return fmt::format("{} ms", duration.count());
}

Error no_answer(std::string_view method, std::chrono::milliseconds limit) {
  return Error(
      fmt::format("No answer from the broker to {} within {}", method, duration_text(limit)));
}

Error missed_heartbeats(std::uint16_t interval) {
  return Error(
      fmt::format("Missed heartbeats: nothing from the broker for {} s (two heartbeat intervals)",
                  2 * static_cast<unsigned>(interval)));
}

}  // namespace ondrel::amqp::detail
