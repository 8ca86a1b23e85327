/*
 * Translates in both directions between rabbitmq-c's structures and the protocol's own types.
 * Incoming, decode sorts by frame type and passes method frames to decode_method, which reads the
 * library's untyped pointer as the structure the method id names. Outgoing, transmit visits the
 * action's method, and overload resolution picks the send_method that fills the matching library
 * structure; these end in the overload taking a method id, except acknowledgements and publishing,
 * which use the library's own helpers. No text is copied either way: incoming views borrow the
 * library's buffers, and outgoing structures borrow strings and locals that must live until the
 * send returns.
 */
#include "platform/amqp/codec.hpp"

#include <amqp_framing.h>

#include <array>
#include <vector>

namespace ondrel::amqp::detail {

namespace {

// The frame type the library gives when the broker answers with a protocol header of its own
// (its private AMQP_PSEUDOFRAME_PROTOCOL_HEADER).
constexpr std::uint8_t PROTOCOL_HEADER_FRAME = 'A';

// The length comes from the library, not from a terminator, so a text may hold zero bytes. The
// view lasts only as long as the buffer behind it.
std::string_view view(const amqp_bytes_t& bytes) {
  return {static_cast<const char*>(bytes.bytes), bytes.len};
}

// The library takes texts as mutable pointers but only reads them.
amqp_bytes_t bytes(const std::string& text) {
  // The result points into `text`, so the string must outlive the send. Callers pass members of
  // the action being sent, which the caller of transmit holds for that long.
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

amqp_boolean_t flag(bool value) {
  return value ? 1 : 0;
}

// Nothing checks the cast: `Decoded` must be the structure that belongs to method.id. Pairing an
// id with another structure compiles and reads the wrong memory layout, so keep each case label
// and its type together.
template <typename Decoded>
const Decoded& decoded(const amqp_method_t& method) {
  return *static_cast<const Decoded*>(method.decoded);
}

// Keeps only the fields that the protocol's own types carry. Texts remain views into the library's
// memory, so whoever keeps one past the frame's life must copy it first.
in::Method decode_method(const amqp_method_t& method) {
  switch (method.id) {
    case AMQP_CONNECTION_START_METHOD: {
      const auto& start = decoded<amqp_connection_start_t>(method);
      return in::ConnectionStart{.version_major = start.version_major,
                                 .version_minor = start.version_minor,
                                 .mechanisms = view(start.mechanisms)};
    }
    case AMQP_CONNECTION_TUNE_METHOD: {
      const auto& tune = decoded<amqp_connection_tune_t>(method);
      // The broker's proposals pass through unchanged. In AMQP a zero here means no limit for the
      // two maxima and no heartbeat for the interval, so the reader must not take zero as the
      // smallest value.
      return in::ConnectionTune{.channel_max = tune.channel_max,
                                .frame_max = tune.frame_max,
                                .heartbeat = tune.heartbeat};
    }
    case AMQP_CONNECTION_OPEN_OK_METHOD:
      return in::ConnectionOpenOk{};
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto& close = decoded<amqp_connection_close_t>(method);
      return in::ConnectionClose{.reply_code = close.reply_code,
                                 .reply_text = view(close.reply_text)};
    }
    case AMQP_CONNECTION_CLOSE_OK_METHOD:
      return in::ConnectionCloseOk{};
    case AMQP_CHANNEL_OPEN_OK_METHOD:
      return in::ChannelOpenOk{};
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const auto& close = decoded<amqp_channel_close_t>(method);
      return in::ChannelClose{.reply_code = close.reply_code, .reply_text = view(close.reply_text)};
    }
    case AMQP_EXCHANGE_DECLARE_OK_METHOD:
      return in::ExchangeDeclareOk{};
    case AMQP_QUEUE_DECLARE_OK_METHOD: {
      const auto& declared = decoded<amqp_queue_declare_ok_t>(method);
      // The queue name matters when the declaration left it empty: this answer is then the only
      // place where the name the broker chose appears.
      return in::QueueDeclareOk{.queue = view(declared.queue),
                                .message_count = declared.message_count,
                                .consumer_count = declared.consumer_count};
    }
    case AMQP_QUEUE_BIND_OK_METHOD:
      return in::QueueBindOk{};
    case AMQP_BASIC_CONSUME_OK_METHOD:
      return in::BasicConsumeOk{.consumer_tag =
                                    view(decoded<amqp_basic_consume_ok_t>(method).consumer_tag)};
    case AMQP_BASIC_CANCEL_METHOD: {
      const auto& cancel = decoded<amqp_basic_cancel_t>(method);
      // The no-wait flag is kept because it tells whether the broker expects a cancel-ok in
      // return; the flag set means that none should be sent.
      return in::BasicCancel{.consumer_tag = view(cancel.consumer_tag),
                             .no_wait = cancel.nowait != 0};
    }
    case AMQP_BASIC_CANCEL_OK_METHOD:
      return in::BasicCancelOk{.consumer_tag =
                                   view(decoded<amqp_basic_cancel_ok_t>(method).consumer_tag)};
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto& deliver = decoded<amqp_basic_deliver_t>(method);
      // The delivery method carries no body. Size and content follow in separate header and body
      // frames, which decode reports one by one, so these views must be copied if they are needed
      // once the body is complete.
      return in::BasicDeliver{.consumer_tag = view(deliver.consumer_tag),
                              .delivery_tag = deliver.delivery_tag,
                              .redelivered = deliver.redelivered != 0,
                              .exchange = view(deliver.exchange),
                              .routing_key = view(deliver.routing_key)};
    }
    default:
      // An id without a case is still reported rather than dropped, so the receiver can decide
      // what an unexpected method means.
      return in::OtherMethod{.id = method.id};
  }
}

// Both pointers are stored, not copied, so key and value must outlive the table. String literals
// and the library's static version text do.
amqp_table_entry_t text_entry(const char* key, const char* value) {
  amqp_table_entry_t entry{};
  entry.key = amqp_cstring_bytes(key);
  entry.value.kind = AMQP_FIELD_KIND_UTF8;
  entry.value.value.bytes = amqp_cstring_bytes(value);
  return entry;
}

// The common last step of the typed overloads. `method` must point to the structure that `id`
// stands for, since the void pointer hides a mismatch from the compiler. The library encodes it
// during the call, which is why callers can pass the address of a local.
int send_method(amqp_connection_state_t state, std::uint16_t channel, amqp_method_number_t id,
                void* method) {
  return amqp_send_method(state, channel, id, method);
}

// Builds nested tables: the client properties hold three texts and, as their fourth entry, a table
// of capabilities, each set to true. Both containers are locals of this function because the
// tables only point at them, and they must stay in place until the send returns.
int send_method(amqp_connection_state_t state, std::uint16_t channel, const out::StartOk& start) {
  std::vector<amqp_table_entry_t> capabilities;
  for (const std::string& capability : start.capabilities) {
    amqp_table_entry_t entry{};
    entry.key = bytes(capability);
    entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    entry.value.value.boolean = 1;
    capabilities.push_back(entry);
  }
  // What the library itself says of a client, with our capabilities.
  std::array<amqp_table_entry_t, 4> properties{
      text_entry("product", "rabbitmq-c"),
      text_entry("version", amqp_version()),
      text_entry("platform", "Linux"),
      amqp_table_entry_t{},
  };
  // The fourth entry was left zeroed above, since its value is a table and not a text. Adding a
  // property before it means changing this index and the array's size too.
  properties[3].key = amqp_cstring_bytes("capabilities");
  properties[3].value.kind = AMQP_FIELD_KIND_TABLE;
  // The pointer is taken only after the loop, because push_back may move the elements. With two
  // capabilities the table gets a count of 2 and the address of the first.
  properties[3].value.value.table =
      amqp_table_t{static_cast<int>(capabilities.size()), capabilities.data()};
  amqp_connection_start_ok_t method{
      .client_properties = amqp_table_t{static_cast<int>(properties.size()), properties.data()},
      .mechanism = bytes(start.mechanism),
      .response = bytes(start.response),
      .locale = amqp_cstring_bytes("en_US"),
  };
  return send_method(state, channel, AMQP_CONNECTION_START_OK_METHOD, &method);
}

int send_method(amqp_connection_state_t state, std::uint16_t channel, const out::TuneOk& tune) {
  amqp_connection_tune_ok_t method{
      .channel_max = tune.channel_max, .frame_max = tune.frame_max, .heartbeat = tune.heartbeat};
  // Only tells the broker the agreed limits. The library applies them to itself through the
  // transmit overload for Tune.
  return send_method(state, channel, AMQP_CONNECTION_TUNE_OK_METHOD, &method);
}

int send_method(amqp_connection_state_t state, std::uint16_t channel,
                const out::ConnectionOpen& open) {
  amqp_connection_open_t method{
      .virtual_host = bytes(open.vhost), .capabilities = amqp_empty_bytes, .insist = 0};
  return send_method(state, channel, AMQP_CONNECTION_OPEN_METHOD, &method);
}

int send_method(amqp_connection_state_t state, std::uint16_t channel,
                const out::ConnectionClose& close) {
  // Class and method id name the method that caused a close; zero for both says that none did.
  amqp_connection_close_t method{.reply_code = close.reply_code,
                                 .reply_text = bytes(close.reply_text),
                                 .class_id = 0,
                                 .method_id = 0};
  return send_method(state, channel, AMQP_CONNECTION_CLOSE_METHOD, &method);
}

int send_method(amqp_connection_state_t state, std::uint16_t channel,
                const out::ConnectionCloseOk&) {
  amqp_connection_close_ok_t method{};
  return send_method(state, channel, AMQP_CONNECTION_CLOSE_OK_METHOD, &method);
}

int send_method(amqp_connection_state_t state, std::uint16_t channel, const out::ChannelOpen&) {
  amqp_channel_open_t method{.out_of_band = amqp_empty_bytes};
  return send_method(state, channel, AMQP_CHANNEL_OPEN_METHOD, &method);
}

int send_method(amqp_connection_state_t state, std::uint16_t channel, const out::ChannelCloseOk&) {
  amqp_channel_close_ok_t method{};
  return send_method(state, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &method);
}

int send_method(amqp_connection_state_t state, std::uint16_t channel,
                const ExchangeDeclare& exchange) {
  // With nowait at zero the broker answers with declare-ok, which a waiting caller depends on. A
  // refusal closes the channel instead.
  amqp_exchange_declare_t method{.ticket = 0,
                                 .exchange = bytes(exchange.name),
                                 .type = bytes(exchange.type),
                                 .passive = flag(exchange.passive),
                                 .durable = flag(exchange.durable),
                                 .auto_delete = flag(exchange.auto_delete),
                                 .internal = flag(exchange.internal),
                                 .nowait = 0,
                                 .arguments = amqp_empty_table};
  return send_method(state, channel, AMQP_EXCHANGE_DECLARE_METHOD, &method);
}

// Turns the integer arguments into a field table in their given order. The entries borrow their
// keys from `queue`, and the table borrows the vector, so both must last until the send returns.
int send_method(amqp_connection_state_t state, std::uint16_t channel, const QueueDeclare& queue) {
  std::vector<amqp_table_entry_t> arguments;
  arguments.reserve(queue.integer_arguments.size());
  for (const auto& [key, value] : queue.integer_arguments) {
    amqp_table_entry_t entry{};
    entry.key = bytes(key);
    // The kind tells the library which member of the value union to encode, so it must change
    // together with the i64 assignment below.
    entry.value.kind = AMQP_FIELD_KIND_I64;
    entry.value.value.i64 = value;
    arguments.push_back(entry);
  }
  // Without arguments the table has a count of zero, and the vector's pointer is then not read.
  amqp_queue_declare_t method{
      .ticket = 0,
      .queue = bytes(queue.name),
      .passive = flag(queue.passive),
      .durable = flag(queue.durable),
      .exclusive = flag(queue.exclusive),
      .auto_delete = flag(queue.auto_delete),
      .nowait = 0,
      .arguments = amqp_table_t{static_cast<int>(arguments.size()), arguments.data()}};
  return send_method(state, channel, AMQP_QUEUE_DECLARE_METHOD, &method);
}

int send_method(amqp_connection_state_t state, std::uint16_t channel, const QueueBind& binding) {
  amqp_queue_bind_t method{.ticket = 0,
                           .queue = bytes(binding.queue),
                           .exchange = bytes(binding.exchange),
                           .routing_key = bytes(binding.routing_key),
                           .nowait = 0,
                           .arguments = amqp_empty_table};
  return send_method(state, channel, AMQP_QUEUE_BIND_METHOD, &method);
}

int send_method(amqp_connection_state_t state, std::uint16_t channel, const Consume& consume) {
  // no_ack stays zero, so the broker keeps each delivery until it is acknowledged and requeues it
  // if the connection goes. max_body_bytes has no field in this method: it is a limit on the
  // client's side, and the broker never learns of it.
  amqp_basic_consume_t method{.ticket = 0,
                              .queue = bytes(consume.queue),
                              .consumer_tag = bytes(consume.consumer_tag),
                              .no_local = flag(consume.no_local),
                              .no_ack = 0,
                              .exclusive = flag(consume.exclusive),
                              .nowait = 0,
                              .arguments = amqp_empty_table};
  return send_method(state, channel, AMQP_BASIC_CONSUME_METHOD, &method);
}

int send_method(amqp_connection_state_t state, std::uint16_t channel, const out::BasicAck& ack) {
  // The last argument is the library's `multiple` flag. At zero, acknowledging tag 7 settles only
  // 7; set, it would also settle 5 and 6 if they were still open.
  return amqp_basic_ack(state, channel, ack.delivery_tag, 0);
}

int send_method(amqp_connection_state_t state, std::uint16_t channel,
                const out::BasicCancel& cancel) {
  // nowait at zero makes the broker confirm with cancel-ok, which marks the point after which no
  // more deliveries come for this tag.
  amqp_basic_cancel_t method{.consumer_tag = bytes(cancel.consumer_tag), .nowait = 0};
  return send_method(state, channel, AMQP_BASIC_CANCEL_METHOD, &method);
}

int send_method(amqp_connection_state_t state, std::uint16_t channel,
                const out::BasicCancelOk& cancelled) {
  amqp_basic_cancel_ok_t method{.consumer_tag = bytes(cancelled.consumer_tag)};
  return send_method(state, channel, AMQP_BASIC_CANCEL_OK_METHOD, &method);
}

int send_method(amqp_connection_state_t state, std::uint16_t channel,
                const out::BasicPublish& message) {
  // The two zeros are mandatory and immediate, so a message that no queue takes is not returned.
  // The null pointer stands for no properties. The library splits the body into frames that fit
  // the negotiated frame size.
  return amqp_basic_publish(state, channel, bytes(message.exchange), bytes(message.routing_key), 0,
                            0, nullptr, bytes(message.body));
}

}  // namespace

// Returns a value that borrows from `frame`, so it must be used before the library's buffers are
// released or reused.
std::optional<in::Frame> decode(const amqp_frame_t& frame) {
  switch (frame.frame_type) {
    case AMQP_FRAME_METHOD:
      return in::MethodFrame{.channel = frame.channel,
                             .method = decode_method(frame.payload.method)};
    case AMQP_FRAME_HEADER:
      // Only the announced size is passed on. It is the sole way to tell when the body is
      // complete: a size of 10 may arrive as fragments of 6 and 4, and a size of 0 brings no body
      // frame at all.
      return in::ContentHeader{.channel = frame.channel,
                               .body_size = frame.payload.properties.body_size};
    case AMQP_FRAME_BODY:
      return in::ContentBody{.channel = frame.channel, .bytes = view(frame.payload.body_fragment)};
    case PROTOCOL_HEADER_FRAME:
      return in::ProtocolHeader{};
    default:
      // Heartbeat frames end here: they show that the broker is alive, but carry nothing to act
      // on.
      return std::nullopt;
  }
}

int transmit(amqp_connection_state_t state, const Send& send) {
  // The overload is chosen at compile time for each alternative of send.method, so an alternative
  // that no send_method accepts fails to build instead of being missed at run time.
  return std::visit([&](const auto& method) { return send_method(state, send.channel, method); },
                    send.method);
}

int transmit(amqp_connection_state_t state, const SendProtocolHeader&) {
  return amqp_send_header(state);
}

// Writes nothing to the socket: it sets the library's own limits for channels, frame size and
// heartbeats. The broker hears of them through TuneOk, so both must carry the same values.
int transmit(amqp_connection_state_t state, const Tune& tune) {
  return amqp_tune_connection(state, tune.channel_max, static_cast<int>(tune.frame_max),
                              tune.heartbeat);
}

}  // namespace ondrel::amqp::detail
