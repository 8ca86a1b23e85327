#pragma once

#include <amqp.h>

#include <optional>

#include "platform/amqp/protocol.hpp"

// Between rabbitmq-c's frames and structures and the protocol's own words.
namespace ondrel::amqp::detail {

// The frame as the machines see it; its texts point into `frame`, which points into the
// library's buffers. Frames the machines have no use for give nothing.
std::optional<in::Frame> decode(const amqp_frame_t& frame);

// Writes the action to the socket; AMQP_STATUS_OK or the library's failure. The library
// writes it all before it returns and, should the socket's buffer be full, waits inside for
// room: methods and acknowledgements are far too small for that, only a published body larger
// than the free buffer ever waits.
int transmit(amqp_connection_state_t state, const Send& send);
int transmit(amqp_connection_state_t state, const SendProtocolHeader& header);
int transmit(amqp_connection_state_t state, const Tune& tune);

}  // namespace ondrel::amqp::detail
