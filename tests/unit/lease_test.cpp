// The lease against a real RabbitMQ node: the private one ctest starts (scripts/broker).
#include "lease/keeper.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "amqp_relay.hpp"
#include "platform/log.hpp"
#include "test_broker.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using testing::TestBroker;

std::string unique_group() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("ondrel-{}-{}", test->name(), ::getpid());
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// One instance's side of the lease: a keeper on a loop of its own, as on the service's main
// loop, with the activity its firings would read.
class Contender {
 public:
  Contender(const std::string& group, Shard shard,
            const std::string& mq_url = TestBroker::get().url(),
            std::chrono::seconds heartbeat = 5s)
      : heartbeat_(heartbeat),
        activity_(std::make_shared<Activity>(system_clock(), 5s)),
        status_(std::make_shared<ServiceStatus>()),
        keeper_(std::make_shared<LeaseKeeper>(mq_url, options(group, shard), activity_,
                                              [this] { ++acquired_; })) {
    running_ = asio::co_spawn(loop_, keeper_->run(), asio::use_future);
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~Contender() {
    stop();
    thread_.join();
  }

  void stop() {
    keeper_->request_stop();
    if (running_.valid()) {
      EXPECT_EQ(running_.wait_for(10s), std::future_status::ready);
      running_.get();
    }
  }
  bool creating() const { return activity_->creating(); }
  // As a SIGSTOP of the keeper would: nothing on its loop runs for `span`.
  void freeze_for(std::chrono::milliseconds span) {
    asio::post(loop_, [span] { std::this_thread::sleep_for(span); });
  }
  int acquired() const { return acquired_.load(); }
  std::string readiness_role() const {
    status_->connected();
    status_->listing_succeeded(Instant{});
    status_->consuming();
    return status_->readiness().reason;
  }

 private:
  LeaseOptions options(const std::string& group, Shard shard) {
    LeaseOptions lease;
    lease.group = group;
    lease.shard = shard;
    lease.connect.heartbeat = heartbeat_;
    lease.retry = 100ms;
    lease.status = status_;
    return lease;
  }

  const std::chrono::seconds heartbeat_;
  // Before the keeper, whose stop waits on a timer of the loop, so it goes first.
  asio::io_context loop_;
  std::shared_ptr<Activity> activity_;
  std::shared_ptr<ServiceStatus> status_;
  std::atomic<int> acquired_ = 0;
  std::shared_ptr<LeaseKeeper> keeper_;
  std::future<void> running_;
  std::thread thread_;
};

// The first to declare the lease holds it and the other stands by, trying again; a holder
// that stops gives the lease up at once (by closing its connection), and the standby takes it
// at its next try.
TEST(LeaseKeeper, OneOfTwoHoldsUntilItStopsThenTheOtherTakesOver) {
  log::Capture capture(log::Level::Info);
  const std::string group = unique_group();
  Contender first(group, Shard{});
  ASSERT_TRUE(eventually([&] { return first.creating(); }));
  Contender second(group, Shard{});
  ASSERT_TRUE(eventually([&] {
    return capture.contains("Standing by for shard 1/1: another instance holds the lease");
  }));
  std::this_thread::sleep_for(500ms);  // several of the standby's tries
  EXPECT_TRUE(first.creating());
  EXPECT_FALSE(second.creating());
  EXPECT_EQ(first.acquired(), 1);
  EXPECT_EQ(second.acquired(), 0);
  EXPECT_EQ(first.readiness_role(), "consuming; active for shard 1/1");
  EXPECT_EQ(second.readiness_role(), "consuming; standby for shard 1/1");

  first.stop();
  EXPECT_FALSE(first.creating());
  EXPECT_TRUE(capture.contains("Released the lease for shard 1/1: stopping"));
  ASSERT_TRUE(eventually([&] { return second.creating(); }, 5s));
  EXPECT_EQ(second.acquired(), 1);
  EXPECT_EQ(capture.messages().size(), 4u) << ::testing::PrintToString(capture.messages());
}

// Each shard of a group has its lease, so one instance per shard is active at once.
TEST(LeaseKeeper, EachShardHasALeaseOfItsOwn) {
  const std::string group = unique_group();
  Contender one(group, Shard{.index = 1, .count = 2});
  Contender two(group, Shard{.index = 2, .count = 2});
  EXPECT_TRUE(eventually([&] { return one.creating() && two.creating(); }));
}

// The broker deleting the lease (an operator, or the node going) ends the holder's consumer:
// it stops creating at once, says why, and competes again, winning the lease anew.
TEST(LeaseKeeper, ALeaseTheBrokerDeletesIsReleasedAndWonAgain) {
  log::Capture capture(log::Level::Info);
  const std::string group = unique_group();
  Contender holder(group, Shard{.index = 3, .count = 4});
  ASSERT_TRUE(eventually([&] { return holder.creating(); }));
  TestBroker::get().ctl(
      fmt::format("delete_queue '{}'", lease_queue_name(group, Shard{.index = 3, .count = 4})));
  ASSERT_TRUE(eventually([&] { return holder.acquired() == 2; }));
  EXPECT_TRUE(holder.creating());
  EXPECT_TRUE(
      capture.contains("Released the lease for shard 3/4: The broker cancelled the consumer"))
      << ::testing::PrintToString(capture.messages());
}

// Of a cluster's addresses the keeper uses whichever answers: after a loss it moves on to the
// next, and goes through those out of reach within the one try. None is logged with its
// password.
TEST(LeaseKeeper, GoesThroughTheAddressesOutOfReachWithinOneTry) {
  log::Capture capture(log::Level::Debug);
  const std::string group = unique_group();
  const Shard shard{.index = 1, .count = 2};
  // Port 9 on loopback refuses at once.
  const std::string refused = "amqp://someone:secret@127.0.0.1:9/%2f";
  Contender holder(group, shard,
                   fmt::format("{},{},{}", refused, TestBroker::get().url(), refused));
  ASSERT_TRUE(eventually([&] { return holder.creating(); }));
  // From the one address that answers, the next is refused, and so the one after it.
  TestBroker::get().ctl(fmt::format("delete_queue '{}'", lease_queue_name(group, shard)));
  ASSERT_TRUE(eventually([&] { return holder.acquired() == 2; }));
  EXPECT_TRUE(holder.creating());
  std::size_t failed_addresses = 0;
  for (const std::string& message : capture.messages()) {
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    failed_addresses += message.starts_with(
        "Lease connection for shard 1/2 to amqp://***:***@127.0.0.1:9/%2f failed: ");
  }
  EXPECT_GE(failed_addresses, 2u) << ::testing::PrintToString(capture.messages());
  // Winning again needed no try beyond the first after the loss: nothing said it failed.
  EXPECT_FALSE(capture.contains("Failed to compete for the lease for shard 1/2"))
      << ::testing::PrintToString(capture.messages());
}

// A holder whose keeper was stopped for longer than the fence (the heartbeat agreed, 1 s here,
// not the activity's 5 s), though not long enough for the broker to give up on it, creates
// nothing from the moment the gap shows until the broker, asked after the thaw, confirms
// that the lease is still its own.
TEST(LeaseKeeper, AHolderThatWasStoppedCreatesOnlyOnceTheBrokerConfirmsTheLease) {
  log::Capture capture(log::Level::Info);
  Contender holder(unique_group(), Shard{}, TestBroker::get().url(), 1s);
  ASSERT_TRUE(eventually([&] { return holder.creating(); }));
  holder.freeze_for(1500ms);
  EXPECT_TRUE(eventually([&] { return !holder.creating(); }, 5s));
  ASSERT_TRUE(eventually([&] {
    return capture.contains("Confirmed the lease for shard 1/1; creating events");
  })) << ::testing::PrintToString(capture.messages());
  EXPECT_TRUE(holder.creating());
  EXPECT_EQ(holder.acquired(), 1);  // the same lease, not one won again
  EXPECT_FALSE(capture.contains("Released the lease"));
}

// A holder whose lease connection hears the broker only when it asks (the broker's heartbeats
// are dropped on the way, as when they come further apart than the fence) keeps its proof by
// asking whenever it has not heard the broker for half the fence: it creates throughout and
// keeps the lease. Without asking, its proof would run out one fence after it won the lease.
TEST(LeaseKeeper, AHolderThatHearsNoHeartbeatsAsksTheBrokerAndKeepsCreating) {
  log::Capture capture(log::Level::Info);
  testing::Relay relay(TestBroker::get().port());
  relay.drop_broker_heartbeats();
  Contender holder(unique_group(), Shard{},
                   fmt::format("amqp://guest:guest@127.0.0.1:{}/%2f", relay.port()), 2s);
  ASSERT_TRUE(eventually([&] { return holder.creating(); }));
  int samples = 0;
  int creating = 0;
  for (const auto until = std::chrono::steady_clock::now() + 6s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    ++samples;
    creating += holder.creating() ? 1 : 0;
  }
  // A loaded machine may hold a tick back past the fence now and then; a proof left to run out
  // creates nothing from the first fence on, two thirds of the span.
  EXPECT_GE(creating * 10, samples * 9) << creating << " of " << samples;
  EXPECT_EQ(holder.acquired(), 1);
  EXPECT_FALSE(capture.contains("Released the lease"));
}

TEST(LeaseKeeper, NamesTheLeaseAfterTheGroupAndTheShard) {
  EXPECT_EQ(lease_queue_name("eu.timers", Shard{.index = 2, .count = 3}),
            "sensor.eu.timers.lease.2-of-3");
}

}  // namespace
}  // namespace ondrel
