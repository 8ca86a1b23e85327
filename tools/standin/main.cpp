// A local stand-in of the platform API for the demo, the end-to-end tests and the benchmarks;
// `platform-standin --help` describes its routes, admin routes and record.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <fstream>

#include "admin_routes.hpp"
#include "http_server.hpp"
#include "options.hpp"
#include "platform_routes.hpp"
#include "record_line.hpp"
#include "standin.hpp"

namespace {

using standin::Settings;

// Joins the error and its chain of causes into one line, as in "outer: inner". It goes to standard
// error because standard output can carry the record.
void print_error(const ondrel::Error& error) {
  std::string text = error.message();
  for (const ondrel::Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    text += ": " + cause->message();
  }
  fmt::print(stderr, "platform-standin: {}\n", text);
}

ondrel::Result<standin::Recorder::Options> record_options(const Settings& settings) {
  standin::Recorder::Options options{.flush_every = std::chrono::milliseconds(settings.flush_ms)};
  // Quiet returns before keep and the descriptor are set, so both stay at the defaults of
  // Recorder::Options, and no record file is opened or created.
  if (settings.quiet) {
    return options;
  }
  options.keep = settings.keep;
  if (settings.record_file.empty()) {
    options.fd = STDOUT_FILENO;
    return options;
  }
  // Appends, so records from an earlier run stay in the file.
  options.fd =
      ::open(settings.record_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (options.fd < 0) {
    return ondrel::fail(fmt::format("cannot open {}", settings.record_file));
  }
  // Set only for a file opened here; standard output is left unowned.
  options.owns_fd = true;
  return options;
}

// Renamed into place, so a script polling for the file never reads half a number.
ondrel::Result<void> write_port_file(const std::string& path, unsigned short port) {
  const std::string partial = path + ".partial";
  {
    // The inner block closes the file before the rename. The explicit flush brings out write
    // errors that buffering would otherwise hide until the destructor, which reports none.
    std::ofstream file(partial);
    file << port << "\n";
    if (!file.flush()) {
      return ondrel::fail(fmt::format("cannot write {}", partial));
    }
  }
  // The partial file sits beside its target, so the rename stays within one directory and replaces
  // an older port file in one step.
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    return ondrel::fail(fmt::format("cannot rename {} to {}", partial, path));
  }
  return {};
}

// Both handlers hold a reference to the state and run on several loop threads at once, so the
// state must outlive the server.
standin::Handlers handlers_of(standin::Standin& state) {
  return {
      .answer = [&state](const standin::Request& request,
                         const standin::Exchange& exchange) -> standin::Response {
        // The slash is part of the prefix: "/admin/x" is an admin route, but a bare "/admin" goes
        // to the platform routes.
        if (request.path.starts_with("/admin/")) {
          return standin::admin_answer(state, request, exchange);
        }
        return standin::platform_answer(state, request, exchange);
      },
      .refused =
          [&state](const standin::Exchange& exchange, const standin::HeadError& error) {
            state.recorder.add(standin::refusal_members(exchange, error));
          },
  };
}

// Runs the server until a stop signal and returns the exit code. The rules and the record file are
// checked before the port is bound, so a bad setting fails early. The order of declarations
// matters: on each return the server is destroyed first, which joins its threads, then the state
// its handlers refer to, and then the recorder.
int serve(const Settings& settings) {
  auto rules = standin::RulesTable::from_file(settings.rules_file);
  if (!rules) {
    print_error(rules.error());
    return 1;
  }
  auto recording = record_options(settings);
  if (!recording) {
    print_error(recording.error());
    return 1;
  }
  standin::Recorder recorder(*recording);
  standin::Standin state{
      .scripts = standin::Scripts(settings.statuses),
      .rules = standin::RulesStore(std::move(*rules)),
      .tokens = standin::TokenIssuer(settings.token_subject, settings.token_lifetime),
      .recorder = recorder};
  auto server = standin::Server::listen({.host = settings.host,
                                         .port = static_cast<unsigned short>(settings.port),
                                         .threads = standin::loop_threads(settings),
                                         .limits = {.max_head_bytes = settings.max_head_bytes,
                                                    .max_body_bytes = settings.max_body_bytes}},
                                        handlers_of(state));
  if (!server) {
    print_error(server.error());
    return 1;
  }
  asio::io_context main_loop(1);
  // Registered before the port is announced, so a script that sends a signal as soon as it reads
  // the line below still gets an orderly stop.
  asio::signal_set stop_signals(main_loop, SIGINT, SIGTERM);
  // The handler is empty because its completion is enough: it is the loop's only work, so run
  // returns after the first signal.
  stop_signals.async_wait([](const asio::error_code&, int) {});

  // Told before serving, so no record line can come before the listening line; clients that
  // connect meanwhile wait in the listen queue.
  fmt::print("{{\"event\":\"listening\",\"port\":{},\"threads\":{}}}\n", (*server)->port(),
             (*server)->threads());
  // Output to a pipe or file is buffered, so without the flush a waiting reader might not see the
  // line.
  std::fflush(stdout);
  if (!settings.port_file.empty()) {
    auto written = write_port_file(settings.port_file, (*server)->port());
    if (!written) {
      print_error(written.error());
      // The server was never started here; its destructor copes with having no threads to join.
      return 1;
    }
  }
  (*server)->start();
  // This thread only waits for the signal, while requests are served on the server's own threads.
  main_loop.run();  // until a stop signal
  (*server)->stop();
  return 0;  // the recorder writes out the rest as it goes
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Local stand-in of the Ondrel platform API, on loopback");
  Settings settings;
  standin::define_options(app, settings);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // A request for help also arrives as a ParseError; exit prints the fitting text and gives 0
    // for help and another code for real errors.
    return app.exit(error);
  }
  // A reader of standard output that goes away must not end the server.
  ::signal(SIGPIPE, SIG_IGN);
  // Catches what is thrown on this thread only; an exception that escapes a loop thread would end
  // the process.
  try {
    return serve(settings);
  } catch (const std::exception& error) {
    fmt::print(stderr, "platform-standin: {}\n", error.what());
    return 1;
  }
}
