/*
 * Follows a logged-in connection, its channel, its consumer and the calls waiting for answers, and
 * turns requests and incoming frames into actions without any I/O. Answers carry no identifier, so
 * they are matched by order: `call` appends to `calls_` and `complete` takes the oldest entry. A
 * delivery is gathered in `incoming_` from its method, header and body frames, and emitted when
 * the announced size is reached. Every loss of the connection goes through `lose_connection`;
 * after it, frames and timeouts give no actions and new requests fail with the stored reason.
 */
#include "platform/amqp/machine.hpp"

#include <amqp.h>
#include <fmt/format.h>

#include <algorithm>

namespace ondrel::amqp::detail {

namespace {

// Large enough for any message this client expects in one go; a larger announced size grows
// the body as it arrives instead of trusting the broker's figure up front.
constexpr std::uint64_t MAX_RESERVED_BODY = std::uint64_t(1) << 20;

}  // namespace

std::string_view ConsumerMachine::method_name(Awaited awaited) {
  switch (awaited) {
    case Awaited::ChannelOpenOk:
      return "channel.open";
    case Awaited::ExchangeDeclareOk:
      return "exchange.declare";
    case Awaited::QueueDeclareOk:
      return "queue.declare";
    case Awaited::QueueBindOk:
      return "queue.bind";
    case Awaited::BasicConsumeOk:
      return "basic.consume";
    case Awaited::ConnectionCloseOk:
      break;
  }
  return "connection.close";
}

Result<void> ConsumerMachine::check_connection() const {
  // Tested before `closing_`, so that once the connection is gone callers get the real reason and
  // not that it is still closing.
  if (connection_lost_) {
    return std::unexpected(*connection_lost_);
  }
  if (closing_) {
    return fail("The connection is closing");
  }
  return {};
}

Result<void> ConsumerMachine::check_channel() const {
  if (auto open = check_connection(); !open) {
    return open;
  }
  switch (channel_) {
    case ChannelState::Open:
      return {};
    case ChannelState::Lost:
      // `channel_lost_` is filled wherever the state becomes Lost, so it holds a reason here.
      return std::unexpected(*channel_lost_);
    case ChannelState::Opening:
      return fail("The channel is not open yet");
    case ChannelState::Closed:
      break;
  }
  return fail("No channel is open");
}

// Checks a request against the current state, notes which answer it waits for and returns the
// frame to send. Every refusal comes before the first change, so a refused request leaves the
// machine as it was; an accepted one changes the state before anything is written.
Result<Send> ConsumerMachine::call(out::Method request) {
  if (auto open = check_connection(); !open) {
    return std::unexpected(std::move(open.error()));
  }
  std::uint16_t channel = CHANNEL;
  Awaited awaited{};
  if (std::holds_alternative<out::ChannelOpen>(request)) {
    // A lost channel is refused too, as it never goes back to Closed: a connection has one channel
    // for its whole life.
    if (channel_ != ChannelState::Closed) {
      return fail("The channel was opened already");
    }
    channel_ = ChannelState::Opening;
    awaited = Awaited::ChannelOpenOk;
  } else if (std::holds_alternative<out::ConnectionClose>(request)) {
    channel = CONNECTION_CHANNEL;
    // From here on `check_connection` refuses further calls, sends and cancels. The close itself
    // does not need the channel, so it still works after the broker has closed that.
    closing_ = true;
    awaited = Awaited::ConnectionCloseOk;
  } else {
    if (auto open = check_channel(); !open) {
      return std::unexpected(std::move(open.error()));
    }
    if (std::holds_alternative<ExchangeDeclare>(request)) {
      awaited = Awaited::ExchangeDeclareOk;
    } else if (std::holds_alternative<QueueDeclare>(request)) {
      awaited = Awaited::QueueDeclareOk;
    } else if (std::holds_alternative<QueueBind>(request)) {
      awaited = Awaited::QueueBindOk;
    } else if (const auto* consume = std::get_if<Consume>(&request)) {
      // Ended counts as started, so a connection cannot consume a second time.
      if (consumer_ != ConsumerState::None) {
        return fail("A consumer was started already");
      }
      consumer_ = ConsumerState::Starting;
      consumer_tag_ = consume->consumer_tag;
      max_body_bytes_ = consume->max_body_bytes;
      awaited = Awaited::BasicConsumeOk;
    } else {
      // Acknowledgements and publishing belong in `send`; queued here, they would take the answer
      // meant for a later call.
      return fail("The broker does not answer this method");
    }
  }
  calls_.push_back(PendingCall{.awaited = awaited});
  return Send{channel, std::move(request)};
}

Result<Send> ConsumerMachine::send(out::Method message) {
  if (auto open = check_channel(); !open) {
    return std::unexpected(std::move(open.error()));
  }
  return Send{CHANNEL, std::move(message)};
}

std::optional<Send> ConsumerMachine::cancel() {
  // Remembered even when nothing can be sent yet: `on_consume_ok` looks at it and cancels the
  // consumer as soon as it has started. A second request while Cancelling sends nothing.
  cancel_requested_ = true;
  if (consumer_ != ConsumerState::Active || !check_channel()) {
    return std::nullopt;
  }
  consumer_ = ConsumerState::Cancelling;
  return Send{CHANNEL, out::BasicCancel{.consumer_tag = consumer_tag_}};
}

void ConsumerMachine::abandon_call() {
  // Searches from the newest entry, which is the call being waited for. It stays in the queue,
  // marked, so that its late answer is used up: if queue.declare is abandoned and queue.bind
  // follows, declare-ok removes the first entry and bind-ok still finds its own.
  auto waited = std::find_if(calls_.rbegin(), calls_.rend(),
                             [](const PendingCall& call) { return !call.abandoned; });
  if (waited != calls_.rend()) {
    waited->abandoned = true;
  }
}

bool ConsumerMachine::stream_open() const noexcept {
  // Starting counts, so a loss before consume-ok still ends the stream; Cancelling counts, because
  // deliveries sent before the broker saw the cancel are still passed on.
  return consumer_ == ConsumerState::Starting || consumer_ == ConsumerState::Active ||
         consumer_ == ConsumerState::Cancelling;
}

Actions ConsumerMachine::received(const in::Frame& frame) {
  if (connection_lost_) {
    return {};
  }
  Actions actions;
  std::visit(Overloaded{
                 [&](const in::MethodFrame& method) {
                   if (method.channel == CONNECTION_CHANNEL) {
                     actions = on_connection_method(method.method);
                   } else if (method.channel == CHANNEL) {
                     actions = on_channel_method(method.method);
                   }
                 },
                 [&](const in::ContentHeader& header) {
                   if (header.channel == CHANNEL) {
                     on_header(actions, header);
                   }
                 },
                 [&](const in::ContentBody& body) {
                   if (body.channel == CHANNEL) {
                     on_body(actions, body);
                   }
                 },
                 [&](const in::ProtocolHeader&) {
                   lose_connection(actions, library_error(AMQP_STATUS_UNEXPECTED_STATE),
                                   Report::AsError, Cause::Them);
                 },
             },
             frame);
  return actions;
}

Actions ConsumerMachine::on_connection_method(const in::Method& method) {
  Actions actions;
  if (const auto* close = std::get_if<in::ConnectionClose>(&method)) {
    // rabbitmq-c leaves the reply to us; the broker drops the socket once it has it.
    actions.push_back(Send{CONNECTION_CHANNEL, out::ConnectionCloseOk{}});
    lose_connection(actions, broker_closed("connection", close->reply_code, close->reply_text),
                    Report::AsEnd, Cause::Them);
  } else if (std::holds_alternative<in::ConnectionCloseOk>(method) && closing_) {
    // Comes before `lose_connection`, which fails whatever is still waiting and would fail the
    // close as well.
    complete(actions, Awaited::ConnectionCloseOk, Reply{});
    lose_connection(actions, Error("The connection was closed"), Report::AsEnd, Cause::Us);
  }
  return actions;
}

Actions ConsumerMachine::on_channel_method(const in::Method& method) {
  Actions actions;
  // Header and body must directly follow their delivery on the channel, so another method means
  // that the rest will not come. A new delivery is left to `on_deliver`, which gives its own
  // reason. Dropping first puts the error ahead of a stream end caused by the same method.
  if (incoming_ && !std::holds_alternative<in::BasicDeliver>(method)) {
    drop_incoming(actions, "its content was interrupted by another method");
  }
  std::visit(Overloaded{
                 [&](const in::ChannelClose& close) { on_channel_close(actions, close); },
                 [&](const in::BasicDeliver& deliver) { on_deliver(actions, deliver); },
                 [&](const in::BasicCancel& cancel) { on_broker_cancel(actions, cancel); },
                 [&](const in::BasicCancelOk&) {
                   // A cancel-ok that arrives after the stream has ended for another reason is
                   // ignored, so the first reason stands.
                   if (consumer_ == ConsumerState::Cancelling) {
                     end_stream(actions, "The consumer was cancelled", Cause::Us);
                   }
                 },
                 [&](const in::BasicConsumeOk& started) { on_consume_ok(actions, started); },
                 [&](const in::ChannelOpenOk&) {
                   channel_ = ChannelState::Open;
                   complete(actions, Awaited::ChannelOpenOk, Reply{});
                 },
                 [&](const in::ExchangeDeclareOk&) {
                   complete(actions, Awaited::ExchangeDeclareOk, Reply{});
                 },
                 [&](const in::QueueDeclareOk& declared) {
                   complete(actions, Awaited::QueueDeclareOk,
                            DeclaredQueue{.name = std::string(declared.queue),
                                          .message_count = declared.message_count,
                                          .consumer_count = declared.consumer_count});
                 },
                 [&](const in::QueueBindOk&) { complete(actions, Awaited::QueueBindOk, Reply{}); },
                 [&](const auto&) {},
             },
             method);
  return actions;
}

void ConsumerMachine::on_channel_close(Actions& actions, const in::ChannelClose& close) {
  actions.push_back(Send{CHANNEL, out::ChannelCloseOk{}});
  Error reason = broker_closed("channel", close.reply_code, close.reply_text);
  channel_ = ChannelState::Lost;
  channel_lost_ = reason;
  // Spares a waiting connection.close, which the broker can still answer: only the channel is
  // gone, and no Disconnect is issued.
  fail_calls(actions, reason, true);
  end_stream(actions, reason.message(), Cause::Them);
}

void ConsumerMachine::on_deliver(Actions& actions, const in::BasicDeliver& deliver) {
  drop_incoming(actions, "its content was interrupted by the next delivery");
  if (!stream_open()) {
    return;  // the stream is over; the broker requeues the message when the channel goes
  }
  // The texts are copied, because those in the frame point into the library's buffers while the
  // delivery waits for later frames.
  incoming_ = Incoming{.delivery = Delivery{.body = {},
                                            .routing_key = std::string(deliver.routing_key),
                                            .exchange = std::string(deliver.exchange),
                                            .delivery_tag = deliver.delivery_tag,
                                            .redelivered = deliver.redelivered}};
}

void ConsumerMachine::on_broker_cancel(Actions& actions, const in::BasicCancel& cancel) {
  if (!cancel.no_wait) {
    actions.push_back(
        Send{CHANNEL, out::BasicCancelOk{.consumer_tag = std::string(cancel.consumer_tag)}});
  }
  // Counts as the broker's doing even while our own cancel is under way; the state is then Ended,
  // so our cancel-ok changes nothing.
  end_stream(actions, "The broker cancelled the consumer", Cause::Them);
}

void ConsumerMachine::on_consume_ok(Actions& actions, const in::BasicConsumeOk& started) {
  if (consumer_ == ConsumerState::Starting) {
    consumer_ = ConsumerState::Active;
    // The broker's name for the consumer, which it chose when we gave none.
    consumer_tag_ = std::string(started.consumer_tag);
  }
  complete(actions, Awaited::BasicConsumeOk, Reply{});
  // Follows the completion, so `consume` succeeds before its consumer is cancelled, and follows
  // the change to Active, without which `cancel` would send nothing.
  if (cancel_requested_) {
    if (auto cancelling = cancel()) {
      actions.push_back(std::move(*cancelling));
    }
  }
}

void ConsumerMachine::on_header(Actions& actions, const in::ContentHeader& header) {
  if (!incoming_) {
    // After the end of the stream `on_deliver` skips deliveries, so their headers and bodies
    // arrive unmatched as a matter of course and are passed over in silence.
    if (stream_open()) {
      actions.push_back(
          Emit{Error("Could not read a delivery: a content header came without one")});
    }
    return;
  }
  if (incoming_->header_seen) {
    drop_incoming(actions, "its content header came twice");
    return;
  }
  incoming_->header_seen = true;
  incoming_->delivery.body_size = header.body_size;
  if (!keeps_body(header.body_size, max_body_bytes_)) {
    incoming_->delivery.body_dropped = true;
  } else {
    // A 300-byte body reserves 300 bytes; one announced as 5 MiB reserves 1 MiB and grows from
    // there.
    incoming_->delivery.body.reserve(std::min(header.body_size, MAX_RESERVED_BODY));
  }
  // No body frame follows an empty body, so the delivery has to be emitted here or it would never
  // be.
  if (header.body_size == 0) {
    actions.push_back(Emit{std::move(incoming_->delivery)});
    incoming_.reset();
  }
}

void ConsumerMachine::on_body(Actions& actions, const in::ContentBody& body) {
  if (!incoming_) {
    if (stream_open()) {
      actions.push_back(Emit{Error("Could not read a delivery: a content body came without one")});
    }
    return;
  }
  if (!incoming_->header_seen) {
    drop_incoming(actions, "its content body came before its header");
    return;
  }
  Delivery& delivery = incoming_->delivery;
  // The subtraction cannot wrap, because this test keeps `received` at or below the announced
  // size. With 10 bytes announced and 8 received, a frame of 3 exceeds the 2 left and the delivery
  // is dropped.
  if (body.bytes.size() > delivery.body_size - incoming_->received) {
    drop_incoming(actions, "its body is longer than its header announced");
    return;
  }
  incoming_->received += body.bytes.size();
  // A dropped body is only counted, so that its end is known.
  if (!delivery.body_dropped) {
    delivery.body.append(body.bytes);
  }
  // A body of 5000 bytes sent as 4088 and 912 is emitted with the second frame.
  if (incoming_->received == delivery.body_size) {
    actions.push_back(Emit{std::move(incoming_->delivery)});
    incoming_.reset();
  }
}

void ConsumerMachine::complete(Actions& actions, Awaited awaited, Reply reply) {
  if (calls_.empty()) {
    return;  // an answer nobody asked for
  }
  PendingCall call = calls_.front();
  calls_.pop_front();
  // The answer to an abandoned call is dropped whatever its kind, since nobody waits for it.
  if (call.abandoned) {
    return;
  }
  if (call.awaited != awaited) {
    // The call is used up by the wrong answer and fails; it does not go on waiting for the right
    // one.
    actions.push_back(Complete{std::unexpected(library_error(AMQP_STATUS_WRONG_METHOD))});
    return;
  }
  actions.push_back(Complete{std::move(reply)});
}

void ConsumerMachine::fail_calls(Actions& actions, const Error& reason, bool channel_calls_only) {
  std::deque<PendingCall> kept;
  // Abandoned calls vanish without a Complete, as no one would receive it.
  for (const PendingCall& call : calls_) {
    if (channel_calls_only && call.awaited == Awaited::ConnectionCloseOk) {
      kept.push_back(call);
    } else if (!call.abandoned) {
      actions.push_back(Complete{std::unexpected(reason)});
    }
  }
  calls_ = std::move(kept);
}

void ConsumerMachine::end_stream(Actions& actions, std::string reason, Cause cause) {
  // Makes the end happen once: whichever cause comes first sets the reason, and later ones add
  // nothing.
  if (!stream_open()) {
    return;
  }
  consumer_ = ConsumerState::Ended;
  end_reason_ = reason;
  end_requested_ = cause == Cause::Us;
  actions.push_back(Emit{StreamEnd{std::move(reason), end_requested_}});
}

void ConsumerMachine::drop_incoming(Actions& actions, std::string_view why) {
  if (!incoming_) {
    return;
  }
  actions.push_back(Emit{
      Error(fmt::format("Could not read delivery {}: {}", incoming_->delivery.delivery_tag, why))});
  incoming_.reset();
}

void ConsumerMachine::lose_connection(Actions& actions, Error reason, Report report, Cause cause) {
  // A half-read delivery goes without an error item of its own; the reason for the loss covers it.
  incoming_.reset();
  fail_calls(actions, reason, false);
  // The error item has to be decided and added before `end_stream`, which closes the stream.
  if (report == Report::AsError && stream_open()) {
    actions.push_back(Emit{reason});
  }
  end_stream(actions, reason.message(), cause);
  // A channel the broker closed earlier keeps its own reason.
  if (channel_ != ChannelState::Lost) {
    channel_ = ChannelState::Lost;
    channel_lost_ = reason;
  }
  connection_lost_ = std::move(reason);
  actions.push_back(Disconnect{});
}

Actions ConsumerMachine::failed(Error error) {
  if (connection_lost_) {
    return {};
  }
  Actions actions;
  lose_connection(actions, std::move(error), Report::AsError, Cause::Them);
  return actions;
}

Actions ConsumerMachine::deadline_passed(std::chrono::milliseconds limit) {
  auto waited = std::find_if(calls_.rbegin(), calls_.rend(),
                             [](const PendingCall& call) { return !call.abandoned; });
  if (connection_lost_ || waited == calls_.rend()) {
    return {};
  }
  Actions actions;
  // An unanswered close is still the end the owner asked for, so it gives only a requested end.
  // Any other unanswered call is a fault: the stream gives an error item first, and its end is not
  // marked as requested.
  if (waited->awaited == Awaited::ConnectionCloseOk) {
    lose_connection(actions, no_answer(method_name(waited->awaited), limit), Report::AsEnd,
                    Cause::Us);
  } else {
    lose_connection(actions, no_answer(method_name(waited->awaited), limit), Report::AsError,
                    Cause::Them);
  }
  return actions;
}

Actions ConsumerMachine::cancel_unconfirmed(std::chrono::milliseconds limit) {
  // Does nothing when cancel-ok or another end came before the time ran out, because the consumer
  // is then no longer Cancelling.
  if (connection_lost_ || consumer_ != ConsumerState::Cancelling) {
    return {};
  }
  Actions actions;
  lose_connection(actions, no_answer("basic.cancel", limit), Report::AsError, Cause::Us);
  return actions;
}

Actions ConsumerMachine::dropped(Error reason) {
  if (connection_lost_) {
    return {};
  }
  Actions actions;
  // Waiting calls fail with the given reason, while an open stream ends as requested, without an
  // error item.
  lose_connection(actions, std::move(reason), Report::AsEnd, Cause::Us);
  return actions;
}

}  // namespace ondrel::amqp::detail
