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

}  // namespace ondrel::amqp::detail
