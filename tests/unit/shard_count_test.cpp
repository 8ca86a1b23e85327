// One shard count per group: the reading of the broker's refusal, and the check with the lease
// against a real RabbitMQ node (the private one ctest starts, scripts/broker).
#include "lease/shard_count.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lease/keeper.hpp"
#include "lease/shard_count_refusal.hpp"
#include "platform/log.hpp"
#include "test_broker.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using testing::TestBroker;

TEST(ShardCountRefusal, ReadsTheGroupsCountFromTheBrokersWords) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> count;
  };
  const std::string prefix =
      "Failed to declare the group's shard count: The broker closed the channel: 406 "
      "PRECONDITION_FAILED - inequivalent arg ";
  const std::string queue = "for queue 'sensor.g.shards' in vhost '/': ";
  for (const Case& c : {
           Case{prefix + "'x-max-length' " + queue + "received '3' but current is '2'", 2},
           Case{prefix + "'x-max-length' " + queue +
                    "received none but current is the value "
                    "'17' of type 'long'",
                17},
           Case{prefix + "'x-max-length' " + queue + "received '3' but current is '4096'", 4096},
           // Another argument differs: another version of the sensor, not another count.
           Case{prefix + "'x-expires' " + queue + "received '10000' but current is '2'", {}},
           Case{prefix + "'x-max-length' " + queue + "received '3' but current is '0'", {}},
           Case{prefix + "'x-max-length' " + queue + "received '3' but current is '4097'", {}},
           Case{prefix + "'x-max-length' " + queue + "received '3' but current is '2", {}},
           Case{prefix + "'x-max-length' " + queue + "received '3' but current is '-2'", {}},
           Case{prefix + "'x-max-length' " + queue + "received '3' but current is none", {}},
           Case{"a socket error occurred: Connection reset by peer", {}},
           Case{"", {}},
       }) {
    EXPECT_EQ(group_count_in_refusal(c.text), c.count) << c.text;
  }
  EXPECT_EQ(shard_count_mismatch("g", 2, 3),
            "Group g runs 2 shards; this instance was started with 3");
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

std::string unique_group() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("ondrel-{}-{}", test->name(), ::getpid());
}

// One instance of a group as the service wires it: the check and the keeper on one loop of
// its own, the keeper competing only while the check accepts the count.
class Instance {
 public:
  Instance(const std::string& group, Shard shard, std::chrono::milliseconds retry = 200ms)
      : activity_(std::make_shared<Activity>(system_clock(), 5s)),
        status_(std::make_shared<ServiceStatus>()),
        check_(std::make_shared<ShardCountCheck>(
            TestBroker::get().url(), ShardCountOptions{.group = group,
                                                       .count = shard.count,
                                                       .connect = {.heartbeat = 5s},
                                                       .retry = retry,
                                                       .retry_after_watch = retry,
                                                       .status = status_,
                                                       .refused = [this] { keeper_->give_up(); }})),
        keeper_(std::make_shared<LeaseKeeper>(TestBroker::get().url(), lease(group, shard),
                                              activity_, [this] { ++acquired_; })) {
    checking_ = asio::co_spawn(loop_, check_->run(), asio::use_future);
    keeping_ = asio::co_spawn(loop_, keeper_->run(), asio::use_future);
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~Instance() {
    stop();
    thread_.join();
  }

  void stop() {
    keeper_->request_stop();
    check_->request_stop();
    for (std::future<void>* running : {&keeping_, &checking_}) {
      if (running->valid()) {
        EXPECT_EQ(running->wait_for(10s), std::future_status::ready);
        running->get();
      }
    }
  }
  CountStanding standing() const { return check_->standing(); }
  bool creating() const { return activity_->creating(); }
  int acquired() const { return acquired_.load(); }
  std::string readiness() const {
    status_->connected();
    status_->listing_succeeded(Instant{});
    status_->consuming();
    return status_->readiness().reason;
  }

 private:
  LeaseOptions lease(const std::string& group, Shard shard) {
    LeaseOptions options;
    options.group = group;
    options.shard = shard;
    options.connect.heartbeat = 5s;
    options.retry = 100ms;
    options.status = status_;
    options.may_compete = [this] { return check_->standing() == CountStanding::accepted; };
    return options;
  }

  asio::io_context loop_;
  std::shared_ptr<Activity> activity_;
  std::shared_ptr<ServiceStatus> status_;
  std::atomic<int> acquired_ = 0;
  std::shared_ptr<ShardCountCheck> check_;
  std::shared_ptr<LeaseKeeper> keeper_;
  std::future<void> checking_;
  std::future<void> keeping_;
  std::thread thread_;
};

// The first count holds; an instance of another never competes for its lease, which is free,
// and says why once; when the last instance of the first count goes, it joins.
TEST(ShardCountCheck, AnotherCountRefusesUntilTheGroupOfTheFirstIsGone) {
  log::Capture capture(log::Level::Info);
  const std::string group = unique_group();
  const std::string mismatch = shard_count_mismatch(group, 2, 3);
  auto first = std::make_unique<Instance>(group, Shard{.index = 1, .count = 2});
  auto second = std::make_unique<Instance>(group, Shard{.index = 2, .count = 2});
  ASSERT_TRUE(eventually([&] { return first->creating() && second->creating(); }));

  Instance other(group, Shard{.index = 1, .count = 3});
  ASSERT_TRUE(eventually([&] { return other.standing() == CountStanding::refused; }));
  std::this_thread::sleep_for(1s);  // several of the check's and the keeper's tries
  EXPECT_EQ(other.acquired(), 0);
  EXPECT_FALSE(other.creating());
  EXPECT_EQ(other.readiness(), mismatch);
  EXPECT_EQ(capture.messages(log::Level::Error), std::vector<std::string>{mismatch});

  first.reset();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(other.standing(), CountStanding::refused) << "the second still runs 2";
  second.reset();
  ASSERT_TRUE(eventually([&] { return other.creating(); }));
  EXPECT_EQ(other.standing(), CountStanding::accepted);
  EXPECT_EQ(other.readiness(), "consuming; active for shard 1/3");
}

// A holder whose group comes to run another count (the count's queue went while its check was
// away, and another count was declared first) gives its lease up.
TEST(ShardCountCheck, AHolderFoundToRunAnotherCountGivesTheLeaseUp) {
  log::Capture capture(log::Level::Info);
  const std::string group = unique_group();
  // Slow to try again, so that the other count, tried every 200 ms, is declared first.
  Instance holder(group, Shard{.index = 1, .count = 2}, 4s);
  ASSERT_TRUE(eventually([&] { return holder.creating(); }));
  Instance other(group, Shard{.index = 1, .count = 3});
  ASSERT_TRUE(eventually([&] { return other.standing() == CountStanding::refused; }));

  TestBroker::get().ctl("delete_queue " + shard_count_queue_name(group));
  ASSERT_TRUE(eventually([&] { return other.creating(); }));
  EXPECT_NE(holder.standing(), CountStanding::accepted);
  EXPECT_TRUE(holder.creating()) << "a check that is merely away keeps the lease";
  ASSERT_TRUE(eventually([&] { return holder.standing() == CountStanding::refused; }));
  EXPECT_TRUE(eventually([&] { return !holder.creating(); }, 5s));
  EXPECT_TRUE(capture.contains(shard_count_mismatch(group, 3, 2)));
  // The keeper says so once the broker has confirmed the cancel.
  EXPECT_TRUE(eventually([&] {
    return capture.contains("Released the lease for shard 1/2: The consumer was cancelled");
  })) << ::testing::PrintToString(capture.messages());
}

}  // namespace
}  // namespace ondrel
