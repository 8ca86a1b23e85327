// Event creations per second, and the client's CPU time per creation, against the platform
// stand-in on loopback, with a fixed number of requests in flight. The engine is driven
// directly with the request the API client sends, and then through the API client itself.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "platform/http/engine.hpp"
#include "process_cpu.hpp"
#include "standin_process.hpp"
#include "wrk_anchor.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One creation; true when the platform answered 201 with a body.
using Sender = std::function<asio::awaitable<bool>()>;

// Lengths of the two parts of a run; completions in the first are left out of the rate.
struct Phases {
  std::chrono::milliseconds warm_up;
  std::chrono::milliseconds measured;
};

// Running totals at one instant. Only the difference between two snapshots means anything, since
// CPU time and completions also include what came before the measured span.
struct Snapshot {
  Clock::time_point wall;
  double cpu_seconds = 0;
  double server_cpu_seconds = 0;
  long completed = 0;
};

// What one run yields. `failed` counts the whole run, warm-up and wind-down included, while the
// other figures cover the measured span alone.
struct Figures {
  double per_second = 0;
  double cpu_us_per_request = 0;
  double server_cpu_us_per_request = 0;
  long failed = 0;
};

// Shared by all coroutines of a run without locks or atomics, which holds only because a single
// thread runs their io_context.
struct Counters {
  long completed = 0;
  long failed = 0;
  bool stop = false;
};

// One of these loops stands for one request in flight: the next creation starts only when the last
// has answered. `stop` is looked at between creations, so a request already sent is still awaited.
asio::awaitable<void> keep_sending(const Sender& send, Counters& counters) {
  while (!counters.stop) {
    const bool created = co_await send();
    if (created) {
      ++counters.completed;
    } else {
      ++counters.failed;
    }
  }
}

// Lets connections open during the warm-up, then measures over a fixed span and stops.
asio::awaitable<void> control(Counters& counters, const StandinProcess& standin, Phases phases,
                              Snapshot& start, Snapshot& end) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Reads the clock, both CPU totals and the completions together, with no suspension in between,
  // so that they describe the same moment.
  auto snapshot = [&] {
    return Snapshot{Clock::now(), process_cpu_seconds(), standin.cpu_seconds(), counters.completed};
  };
  timer.expires_after(phases.warm_up);
  co_await timer.async_wait(asio::use_awaitable);
  // Everything completed up to here, including requests slowed by opening connections, drops out
  // by subtraction.
  start = snapshot();
  timer.expires_after(phases.measured);
  co_await timer.async_wait(asio::use_awaitable);
  end = snapshot();
  // Set after the end snapshot, so the requests that finish while the loops wind down don't count
  // as completions of the span.
  counters.stop = true;
}

// The callers run on this thread, as one worker of the service's pool would.
Figures run_case(const Sender& send, int in_flight, const StandinProcess& standin, Phases phases) {
  asio::io_context callers(1);
  Counters counters;
  Snapshot start;
  Snapshot end;
  // Each coroutine holds references to `send` and `counters`, which stay valid because run() below
  // doesn't return before all of them have ended.
  for (int i = 0; i < in_flight; ++i) {
    asio::co_spawn(callers, keep_sending(send, counters), asio::detached);
  }
  asio::co_spawn(callers, control(counters, standin, phases, start, end), asio::detached);
  // Returns once control has finished and each sender has seen `stop` after its last answer, so a
  // run lasts somewhat longer than its two phases.
  callers.run();
  const long done = end.completed - start.completed;
  const double wall = std::chrono::duration<double>(end.wall - start.wall).count();
  // With nothing completed there is nothing to divide by. The rate stays 0, so best_of prefers any
  // run that got something done.
  if (done <= 0) {
    return {.failed = counters.failed};
  }
  // For example, 100,000 completions in 2 s with 1.5 s of CPU time give 50,000 per second and 15
  // us per request.
  return {
      .per_second = static_cast<double>(done) / wall,
      .cpu_us_per_request = (end.cpu_seconds - start.cpu_seconds) * 1e6 / static_cast<double>(done),
      .server_cpu_us_per_request =
          (end.server_cpu_seconds - start.server_cpu_seconds) * 1e6 / static_cast<double>(done),
      .failed = counters.failed};
}

// The body for the engine and wrk paths; api_client_sender builds the same values as a JSON
// payload, so the paths can be compared.
const char* const EVENT_BODY =
    R"({"trigger_ref":"core.intervaltimer","payload":{"execution_count":1,)"
    R"("fired_at":"2025-01-01T00:00:00+00:00","interval_seconds":60,)"
    R"("sensor_ref":"core.interval_timer_sensor","type":"interval"},)"
    R"("trigger_instance_id":"rule_1"})";
const char* const TOKEN =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJiZW5jaCIsImlhdCI6MCwiZXhwIjo0MTAyNDQ0ODAwfQ."
    "c2ln";

// The request exactly as the API client builds it for event creation.
Sender engine_sender(std::shared_ptr<ondrel::http::Engine> engine, std::string url) {
  // The coroutine reads `engine` and `url` from the closure itself, so the Sender must outlive
  // every call made through it. The callers of run_case keep it in a local variable for that long.
  return [engine = std::move(engine), url = std::move(url)]() -> asio::awaitable<bool> {
    // Built anew on each call because send takes it by move; that work is part of the measured CPU
    // time.
    ondrel::http::Request request{.method = "POST",
                                  .url = url,
                                  .headers = {{"Authorization", std::string("Bearer ") + TOKEN},
                                              {"Content-Type", "application/json"}},
                                  .body = EVENT_BODY};
    auto response = co_await engine->send(std::move(request));
    // Counts as created only with a status of 201 and a body containing an "id" key. The key is
    // found by a text search, so this check adds no JSON parsing to the engine path's cost.
    co_return response && response->status == 201 && response->body &&
        response->body->find("\"id\"") != std::string::npos;
  };
}

Sender api_client_sender(std::shared_ptr<ondrel::ApiClient> client) {
  ondrel::json::Value payload = {{"execution_count", 1},
                                 {"fired_at", "2025-01-01T00:00:00+00:00"},
                                 {"interval_seconds", 60},
                                 {"sensor_ref", "core.interval_timer_sensor"},
                                 {"type", "interval"}};
  return [client = std::move(client), payload = std::move(payload)]() -> asio::awaitable<bool> {
    // The captured payload is copied, not moved, since every later call needs it again. The copy
    // is part of this path's cost.
    ondrel::CreateEventRequest request("core.intervaltimer", payload, std::nullopt, "rule_1");
    auto id = co_await client->create_event(std::move(request));
    co_return id.has_value();
  };
}

// With the defaults, 2 paths, 4 handle counts and 3 numbers in flight make 24 cases of 2.5 s each,
// about a minute, before the wrk rows. `repeat` multiplies the time of the cases but not of wrk.
struct Settings {
  std::string standin = ONDREL_STANDIN_PATH;
  unsigned standin_threads = 0;
  std::string standin_record;
  std::vector<std::string> paths = {"engine", "api client"};
  std::vector<unsigned> handles = {1, 2, 4, 8};
  // wrk's event loops for the anchor rows; 0: the largest of `handles`.
  unsigned wrk_threads = 0;
  std::vector<int> in_flight = {1, 64, 512};
  unsigned max_concurrent = ondrel::http::DEFAULT_MAX_CONCURRENT_REQUESTS;
  int warm_up_ms = 500;
  int measured_ms = 2000;
  int repeat = 1;

  Phases phases() const {
    return {std::chrono::milliseconds(warm_up_ms), std::chrono::milliseconds(measured_ms)};
  }
};

void print_header() {
  fmt::print("{:<11} {:>7} {:>9} {:>12} {:>14} {:>16} {:>14} {:>7}\n", "path", "handles",
             "in flight", "creations/s", "CPU us/request", "CPU s/10k", "server us/req", "failed");
}

void print_row(const char* path, unsigned handles, int in_flight, const Figures& figures) {
  // CPU s/10k is the same figure in another unit: 25 us per request is 25 * 10000 / 1e6 = 0.25 s
  // per 10,000 creations.
  fmt::print("{:<11} {:>7} {:>9} {:>12.0f} {:>14.1f} {:>16.3f} {:>14.1f} {:>7}\n", path, handles,
             in_flight, figures.per_second, figures.cpu_us_per_request,
             figures.cpu_us_per_request * 10000 / 1e6, figures.server_cpu_us_per_request,
             figures.failed);
  // Shows each row as soon as its case is done, even when the output goes to a pipe or a file.
  std::fflush(stdout);
}

// Both paths take their options from here, so they differ only in the code above the engine. The
// pool of 1024 connections is larger than the highest default number in flight, 512.
ondrel::http::Options engine_options(const Settings& settings, unsigned handles) {
  return {.request_timeout = 10s,
          .handles = handles,
          .pooled_connections = 1024,
          .max_concurrent_requests = settings.max_concurrent};
}

// On a shared machine other work only ever slows a case down, so of several runs the fastest
// is the one least disturbed.
Figures best_of(int runs, const std::function<Figures()>& run_once) {
  // Always runs at least once. The winning run is kept whole, so its CPU figures and failures
  // belong to the rate shown, and a tie keeps the earlier run.
  Figures best = run_once();
  for (int run = 1; run < runs; ++run) {
    Figures next = run_once();
    if (next.per_second > best.per_second) {
      best = next;
    }
  }
  return best;
}

// Creates a new engine for each case, so no case inherits connections from another. The repeats
// within a case share that engine.
ondrel::Result<Figures> engine_case(const Settings& settings, const StandinProcess& standin,
                                    unsigned handles, int in_flight) {
  auto engine = ondrel::http::Engine::create(engine_options(settings, handles));
  if (!engine) {
    return std::unexpected(std::move(engine.error()));
  }
  const Sender send = engine_sender(*engine, standin.base_url() + "/api/v1/events");
  return best_of(settings.repeat,
                 [&] { return run_case(send, in_flight, standin, settings.phases()); });
}

// The counterpart of engine_case, with the same signature so that run can call either through one
// function pointer. What it costs beyond engine_case is the API client's own work.
ondrel::Result<Figures> api_client_case(const Settings& settings, const StandinProcess& standin,
                                        unsigned handles, int in_flight) {
  auto client =
      ondrel::ApiClient::create(standin.base_url(), TOKEN, engine_options(settings, handles));
  if (!client) {
    return std::unexpected(std::move(client.error()));
  }
  const Sender send = api_client_sender(*client);
  return best_of(settings.repeat,
                 [&] { return run_case(send, in_flight, standin, settings.phases()); });
}

// The same creation posted by wrk, at each number in flight, on as many loops as the most
// handles tried (never more than the connections).
void print_wrk_rows(const Settings& settings, const StandinProcess& standin) {
  // Needs at least one handle count, as the largest element of an empty list can't be read.
  const unsigned most_handles = *std::max_element(settings.handles.begin(), settings.handles.end());
  const unsigned threads = settings.wrk_threads != 0 ? settings.wrk_threads : most_handles;
  // wrk gets both phases as one span in whole seconds: 500 + 2000 ms becomes 2 s, and anything
  // under a second is raised to 1.
  const int seconds = std::max(1, (settings.warm_up_ms + settings.measured_ms) / 1000);
  for (int in_flight : settings.in_flight) {
    // With 8 threads, one connection gets 1 loop and 64 connections get all 8.
    const int loops = std::min<int>(static_cast<int>(threads), in_flight);
    const auto wrk = bench::run_wrk(standin.base_url() + "/api/v1/events", in_flight, loops,
                                    seconds, EVENT_BODY, TOKEN);
    // The anchor is optional: without wrk the remaining rows are dropped after one note, and the
    // benchmark still succeeds.
    if (!wrk) {
      fmt::print("{:<11} wrk is not installed or printed no rate\n", "wrk");
      return;
    }
    // The server CPU and failure columns are left at 0 here, which means not measured rather than
    // none. The handles column holds wrk's loops.
    print_row(
        "wrk", static_cast<unsigned>(loops), in_flight,
        Figures{.per_second = wrk->per_second, .cpu_us_per_request = wrk->cpu_us_per_request});
  }
}

int run(const Settings& settings) {
  StandinProcess standin(settings.standin, settings.standin_threads, settings.standin_record);
  fmt::print(
      "hardware threads: {}, stand-in threads: {}\n", std::thread::hardware_concurrency(),
      settings.standin_threads == 0 ? "its default" : std::to_string(settings.standin_threads));
  print_header();
  using Case = ondrel::Result<Figures> (*)(const Settings&, const StandinProcess&, unsigned, int);
  // The name is both the row's label and what `--paths` is matched against, so it must stay equal
  // to the names that option accepts in main.
  for (auto [path, run_one] : {std::pair<const char*, Case>{"engine", &engine_case},
                               std::pair<const char*, Case>{"api client", &api_client_case}}) {
    if (std::find(settings.paths.begin(), settings.paths.end(), path) == settings.paths.end()) {
      continue;
    }
    for (unsigned handles : settings.handles) {
      for (int in_flight : settings.in_flight) {
        auto figures = run_one(settings, standin, handles, in_flight);
        // A case that can't be set up ends the whole benchmark; rows already printed remain.
        // Failed requests don't come this way, they only show in the `failed` column.
        if (!figures) {
          std::cerr << figures.error().message() << "\n";
          return 1;
        }
        print_row(path, handles, in_flight, *figures);
      }
    }
  }
  print_wrk_rows(settings, standin);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Event creation benchmark against the platform stand-in on 127.0.0.1");
  Settings settings;
  app.add_option("--standin", settings.standin, "Path of the platform-standin program");
  app.add_option("--standin-threads", settings.standin_threads,
                 "Event loop threads of the stand-in; 0: its default");
  app.add_option("--standin-record", settings.standin_record,
                 "Have the stand-in record every request to this file; by default it records "
                 "nothing");
  app.add_option("--paths", settings.paths, "Paths to measure: engine, api client")
      ->delimiter(',')
      ->check(CLI::IsMember({"engine", "api client"}));
  app.add_option("--handles", settings.handles, "Multi handle counts to try")->delimiter(',');
  app.add_option("--wrk-threads", settings.wrk_threads,
                 "wrk's event loops for the anchor rows; 0: the most handles tried");
  app.add_option("--in-flight", settings.in_flight, "Requests in flight to try")->delimiter(',');
  app.add_option("--max-concurrent", settings.max_concurrent,
                 "Requests the engine runs at once; the rest wait their turn");
  app.add_option("--warm-up-ms", settings.warm_up_ms, "Warm-up per case");
  app.add_option("--measure-ms", settings.measured_ms, "Measured span per case");
  // The lower bound matches best_of, which runs a case once even when asked for none.
  app.add_option("--repeat", settings.repeat, "Runs per case; the fastest is shown")
      ->check(CLI::Range(1, 10));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }
  try {
    return run(settings);
  } catch (const std::exception& error) {
    std::cerr << "event_creation_bench: " << error.what() << "\n";
    return 1;
  }
}
