// The floor under the service's event creation: the least libcurl itself costs per request.
// A bare multi client, one thread per multi handle, each driving its handle through the
// socket interface on epoll with the easy options, headers and body the HTTP engine sends for
// a firing, keeping a fixed number of requests in flight to the stand-in's /api/v1/events.
// It prints requests per second and the process's CPU time per request; the service's
// figures are read beside these (scripts/bench cost). Only libcurl, fmt and CLI11 on purpose:
// nothing of the service's own code is under test here.
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// As the service's engine has them by default (src/platform/http/message.hpp, easy.cpp).
constexpr long kRequestTimeoutMs = 30'000;
constexpr long kPooledConnections = 512;
constexpr long kMaxRedirects = 10;
// The longest a loop sleeps without a curl deadline, so it notices the end of the run.
constexpr int kIdleWaitMs = 100;
constexpr int kEventsPerWait = 256;

const char* const kToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJiZW5jaCIsImlhdCI6MCwiZXhwIjo0MTAyNDQ0ODAwfQ."
    "c2ln";

struct Settings {
  std::string url;
  unsigned threads = 1;
  unsigned connections = 256;
  double seconds = 5;
  long requests = 0;  // 0: no bound but `seconds`
  int warm_up_ms = 500;
  std::string figures_file;
};

struct Snapshot {
  Clock::time_point wall;
  double user_seconds = 0;
  double system_seconds = 0;
  long completed = 0;
  long failed = 0;
};

double seconds_of(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// What the clients count, and the end of the measured span: `seconds` after its start, or the
// completion that makes `requests`, whichever comes first.
class Run {
 public:
  void count(bool created) {
    if (!created) {
      failed_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const long done = completed_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (done == target_.load(std::memory_order_relaxed)) {
      finish();
    }
  }

  bool stopping() const { return stop_.load(std::memory_order_relaxed); }

  Snapshot snapshot() const {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return {.wall = Clock::now(),
            .user_seconds = seconds_of(usage.ru_utime),
            .system_seconds = seconds_of(usage.ru_stime),
            .completed = completed_.load(std::memory_order_relaxed),
            .failed = failed_.load(std::memory_order_relaxed)};
  }

  // Waits out the warm-up and the measured span; gives the snapshots at its start and end.
  std::pair<Snapshot, Snapshot> measure(const Settings& settings) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.warm_up_ms));
    const Snapshot start = snapshot();
    if (settings.requests > 0) {
      target_.store(start.completed + settings.requests, std::memory_order_relaxed);
    }
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, std::chrono::duration<double>(settings.seconds),
                    [&] { return end_.has_value(); });
    if (!end_) {
      end_ = snapshot();
    }
    stop_.store(true, std::memory_order_relaxed);
    return {start, *end_};
  }

 private:
  void finish() {
    const Snapshot now = snapshot();
    std::lock_guard lock(mutex_);
    if (!end_) {
      end_ = now;
      ended_.notify_one();
    }
  }

  std::atomic<long> completed_ = 0;
  std::atomic<long> failed_ = 0;
  std::atomic<long> target_ = LONG_MAX;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<Snapshot> end_;
};

// One request kept in flight: its easy handle and the buffers libcurl reads while it runs.
struct Slot {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  std::string answer;
  bool added = false;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* slot) {
  static_cast<Slot*>(slot)->answer.append(data, size * count);
  return size * count;
}

std::size_t take_header(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// One multi handle on the calling thread, with `connections` requests in flight.
class Client {
 public:
  Client(const Settings& settings, unsigned connections, unsigned index, Run& run)
      : url_(settings.url), index_(index), run_(run), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    multi_ = curl_multi_init();
    if (epoll_ < 0 || multi_ == nullptr) {
      throw std::runtime_error("cannot set up a multi handle on epoll");
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Client::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Client::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kPooledConnections);
    for (unsigned i = 0; i < connections; ++i) {
      slots_.push_back(std::make_unique<Slot>());
      configure(*slots_.back());
    }
  }

  ~Client() {
    for (auto& slot : slots_) {
      if (slot->added) {
        curl_multi_remove_handle(multi_, slot->easy);
      }
      curl_easy_cleanup(slot->easy);
      curl_slist_free_all(slot->headers);
    }
    curl_multi_cleanup(multi_);
    ::close(epoll_);
  }

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void run() {
    for (auto& slot : slots_) {
      start(*slot);
    }
    epoll_event events[kEventsPerWait];
    int running = 0;
    while (!run_.stopping()) {
      const int ready = ::epoll_wait(epoll_, events, kEventsPerWait, wait_ms());
      for (int i = 0; i < ready; ++i) {
        curl_multi_socket_action(multi_, events[i].data.fd, select_flags(events[i].events),
                                 &running);
      }
      if (deadline_ && Clock::now() >= *deadline_) {
        deadline_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      collect();
    }
  }

 private:
  // The options the engine gives every easy handle (src/platform/http/easy.cpp) and those
  // it sets for each POST (transfer.cpp) that do not change from one request to the next.
  void configure(Slot& slot) {
    CURL* easy = curl_easy_init();
    slot.easy = easy;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl's defaults, named so that the comparison does not rest on them silently.
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &slot);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &take_header);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &slot);
  }

  // A firing's creation: the body the API client writes for an interval timer and its three
  // headers, the Idempotency-Key new for each request as it is for each firing.
  void start(Slot& slot) {
    const unsigned long number = ++sent_;
    slot.body =
        fmt::format(R"({{"trigger_ref":"core.intervaltimer","payload":{{"execution_count":{},)"
                    R"("fired_at":"2025-01-01T00:00:00.000000+00:00","interval_seconds":1,)"
                    R"("sensor_ref":"core.interval_timer_sensor","type":"interval"}},)"
                    R"("trigger_instance_id":"floor_{}"}})",
                    number, index_);
    slot.answer.clear();
    curl_slist_free_all(slot.headers);
    slot.headers =
        curl_slist_append(nullptr, fmt::format("Authorization: Bearer {}", kToken).c_str());
    slot.headers = curl_slist_append(slot.headers, "Content-Type: application/json");
    slot.headers = curl_slist_append(
        slot.headers,
        fmt::format(R"(Idempotency-Key: "floor:{}:{}:{}")", ::getpid(), index_, number).c_str());
    curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, slot.headers);
    curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(slot.body.size()));
    curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDS, slot.body.data());
    slot.added = curl_multi_add_handle(multi_, slot.easy) == CURLM_OK;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      Slot* slot = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
      long status = 0;
      curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      run_.count(message->data.result == CURLE_OK && status == 201);
      curl_multi_remove_handle(multi_, slot->easy);
      slot->added = false;
      if (!run_.stopping()) {
        start(*slot);
      }
    }
  }

  int wait_ms() const {
    if (!deadline_) {
      return kIdleWaitMs;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
    return static_cast<int>(std::clamp<long>(left.count(), 0, kIdleWaitMs));
  }

  static int select_flags(std::uint32_t events) {
    int flags = 0;
    if ((events & (EPOLLIN | EPOLLHUP)) != 0) {
      flags |= CURL_CSELECT_IN;
    }
    if ((events & EPOLLOUT) != 0) {
      flags |= CURL_CSELECT_OUT;
    }
    if ((events & EPOLLERR) != 0) {
      flags |= CURL_CSELECT_ERR;
    }
    return flags;
  }

  // libcurl's socket callback: the socket's registration with epoll follows what it wants.
  // A non-null socketp marks a socket that epoll already holds.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void* socketp) {
    auto& client = *static_cast<Client*>(self);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(client.epoll_, EPOLL_CTL_DEL, fd, nullptr);
      curl_multi_assign(client.multi_, fd, nullptr);
      return 0;
    }
    epoll_event event{};
    event.data.fd = fd;
    event.events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    const bool known = socketp != nullptr;
    if (::epoll_ctl(client.epoll_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0 &&
        ::epoll_ctl(client.epoll_, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0) {
      return -1;
    }
    if (!known) {
      curl_multi_assign(client.multi_, fd, &client);
    }
    return 0;
  }

  // libcurl's timer callback; it must not call back into libcurl, so the loop acts on it.
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto& client = *static_cast<Client*>(self);
    if (timeout_ms < 0) {
      client.deadline_.reset();
    } else {
      client.deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  std::string url_;
  unsigned index_;
  Run& run_;
  int epoll_;
  CURLM* multi_ = nullptr;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::optional<Clock::time_point> deadline_;
  unsigned long sent_ = 0;
};

// Client `index`'s share of the connections; the remainder goes to the first ones, as the
// engine shares its requests among its loops.
unsigned share(unsigned total, unsigned clients, unsigned index) {
  return total / clients + (index < total % clients ? 1u : 0u);
}

// Every connection is a descriptor, on top of epoll's and the standard ones.
void raise_file_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct Figures {
  double seconds = 0;
  long requests = 0;
  long failed = 0;
  double per_second = 0;
  double cpu_us = 0;
  double user_us = 0;
  double system_us = 0;
};

Figures figures_of(const Snapshot& start, const Snapshot& end) {
  Figures figures;
  figures.seconds = std::chrono::duration<double>(end.wall - start.wall).count();
  figures.requests = end.completed - start.completed;
  figures.failed = end.failed - start.failed;
  if (figures.requests > 0 && figures.seconds > 0) {
    const auto requests = static_cast<double>(figures.requests);
    figures.per_second = requests / figures.seconds;
    figures.user_us = (end.user_seconds - start.user_seconds) * 1e6 / requests;
    figures.system_us = (end.system_seconds - start.system_seconds) * 1e6 / requests;
    figures.cpu_us = figures.user_us + figures.system_us;
  }
  return figures;
}

void write_figures(const std::string& path, const Settings& settings, const Figures& figures) {
  std::ofstream out(path);
  out << fmt::format(
      "threads {}\nconnections {}\nseconds {:.6f}\nrequests {}\nfailed {}\nper_second {:.3f}\n"
      "cpu_us_per_request {:.4f}\nuser_us_per_request {:.4f}\nsystem_us_per_request {:.4f}\n",
      settings.threads, settings.connections, figures.seconds, figures.requests, figures.failed,
      figures.per_second, figures.cpu_us, figures.user_us, figures.system_us);
}

int run(const Settings& settings) {
  raise_file_limit();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    fmt::print(stderr, "curl_floor: curl_global_init failed\n");
    return 1;
  }
  Run run;
  std::vector<std::unique_ptr<Client>> clients;
  for (unsigned index = 0; index < settings.threads; ++index) {
    clients.push_back(std::make_unique<Client>(
        settings, share(settings.connections, settings.threads, index), index, run));
  }
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&client] { client->run(); });
  }
  const auto [start, end] = run.measure(settings);
  for (std::thread& thread : threads) {
    thread.join();
  }
  clients.clear();
  curl_global_cleanup();
  const Figures figures = figures_of(start, end);
  fmt::print(
      "curl_floor: {} thread(s), {} connections, POST {}\n"
      "  {} requests in {:.3f} s ({} failed): {:.0f} requests/s, CPU {:.2f} us per request "
      "(user {:.2f}, system {:.2f})\n",
      settings.threads, settings.connections, settings.url, figures.requests, figures.seconds,
      figures.failed, figures.per_second, figures.cpu_us, figures.user_us, figures.system_us);
  if (!settings.figures_file.empty()) {
    write_figures(settings.figures_file, settings, figures);
  }
  return figures.requests > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("A bare libcurl multi client posting event creations: libcurl's own floor");
  Settings settings;
  app.add_option("--url", settings.url,
                 "The stand-in's event creation, e.g. "
                 "http://127.0.0.1:8080/api/v1/events")
      ->required();
  app.add_option("--threads", settings.threads, "Multi handles, each on a thread of its own")
      ->check(CLI::Range(1u, 256u))
      ->capture_default_str();
  app.add_option("--connections", settings.connections,
                 "Requests kept in flight, split among the threads")
      ->check(CLI::Range(1u, 100'000u))
      ->capture_default_str();
  app.add_option("--seconds", settings.seconds, "Longest measured span")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  app.add_option("--requests", settings.requests,
                 "End the measured span after this many creations; 0: only --seconds")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--warm-up-ms", settings.warm_up_ms, "Unmeasured start, as connections open")
      ->check(CLI::Range(0, 60'000))
      ->capture_default_str();
  app.add_option("--figures-file", settings.figures_file,
                 "Also write the figures as 'name value' lines to this file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }
  if (settings.connections < settings.threads) {
    fmt::print(stderr, "curl_floor: every thread needs a connection: --connections >= --threads\n");
    return 2;
  }
  try {
    return run(settings);
  } catch (const std::exception& error) {
    fmt::print(stderr, "curl_floor: {}\n", error.what());
    return 1;
  }
}
