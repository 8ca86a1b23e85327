#include "options.hpp"

#include <algorithm>
#include <thread>

namespace standin {
namespace {

constexpr unsigned kUsualThreads = 4;

constexpr const char* kFooter = R"(Routes (the platform API):
  GET  /health                       200 "OK" (text/plain)
  GET  /api/v1/triggers/{ref}/rules  200 {"data": [the rules of that ref]}; [] for an unknown ref
  POST /api/v1/events                201 {"data": {"id": N}}, N counting up from 1; with an
                                     Idempotency-Key header seen before, the same status and
                                     the id the key's first event got, no new event
  POST /api/v1/auth/refresh          200 {"token": JWT, "expires_at": RFC 3339 of exp}
A JWT has the claims sub (--token-subject), iat (now), exp (iat + --token-lifetime) and a
jti that makes each one new; segments are base64url without padding, the signature unchecked.
Other paths answer 404, other methods 405, both as {"error": text}.

Rules file (--rules, POST /admin/rules): {"core.intervaltimer": [rule, ...], ...}; or one
array, served for every ref. Rules are served as given, unchecked.

Scripted answers: a route answers its statuses in turn and repeats the last one. A 2xx has
the route's usual body, any other status {"error": "stand-in answered N"}, unless the script
gives a body.

Admin routes (loopback clients only; not recorded):
  POST /admin/script    {"route": "health"|"rules"|"events"|"refresh",
                         "statuses": [500, 500, 201], optional, default the usual status,
                         "body": text or JSON, for every answer, or
                         "bodies": [text, JSON or null (usual body), ...] answer by answer,
                         "content_type": "...", "delay_ms": N before each answer,
                         "silent": true never to answer (the connection is held until the
                         client closes it; the record shows status 0),
                         "commit": true (events only) to create the event, its key
                         remembered, and still answer the scripted status, e.g. 500}
                        or an array of these; the route starts over with the new script
  POST /admin/rules     replaces the rules (the --rules file's form)
  GET  /admin/rules     the rules served now
  GET  /admin/requests  the kept record lines as a JSON array; ?since=N: seq above N
  GET  /admin/events    {"created": N, "keys": K, "repeats": R}: events created, keys
                        remembered, creations answered with a key's first event
Answers: {"ok": true}, or 400 {"error": text} (then nothing changed).

Record: the first line on standard output is {"event":"listening","port":N,"threads":T}.
Each request then adds one JSON line (to --record FILE, else standard output):
  {"seq":1,"event":"request","arrived_at":1734700000.123456,"connection":1,
   "method":"POST","path":"/api/v1/events","query":"","headers":{"authorization":"..."},
   "body":<the body as JSON if it is JSON, else its text>,"status":201,
   "event_id":1,"repeat":false}
event_id is the event an event creation created or answered with (absent when none);
repeat, present when the request had an Idempotency-Key, whether that key had created an
event before.
arrived_at is Unix time once the whole request was in; connection numbers the connections
in accepted order; header names are lower case, repeated ones joined with ", ". A request
that cannot be read adds {"seq":..,"event":"refused","arrived_at":..,"connection":..,
"status":400,"error":"..."} and is answered with that status and the connection closed.
Lines are written at least every --flush-ms and on exit (SIGINT or SIGTERM end the server).)";

// The delimiter splits one argument into elements and the check runs on each: 500,500,201 gives
// three statuses, while 500,100 fails the parse. The range is the one is_final_status applies to
// scripts in JSON form, so both ways in accept the same statuses.
void add_status_option(CLI::App& app, const char* name, std::vector<int>& target,
                       const char* what) {
  app.add_option(name, target, std::string("Statuses for ") + what + ", e.g. 500,500,201")
      ->delimiter(',')
      ->check(CLI::Range(200, 599));
}

}  // namespace

// capture_default_str reads the bound field at the moment of the call, so settings must already
// hold its defaults here; a field changed later would still work but the help would show the old
// value.
void define_options(CLI::App& app, Settings& settings) {
  app.footer(kFooter);
  app.add_option("--host", settings.host, "IP address to listen on")->capture_default_str();
  // 0 has to stay inside the range because it is also the default; the port file and the listening
  // line then tell which port was taken.
  app.add_option("--port", settings.port, "Port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--port-file", settings.port_file,
                 "Write the port to this file once listening (renamed into place)");
  app.add_option("--rules", settings.rules_file, "JSON file of the rules to list (below)");
  app.add_option("--record", settings.record_file,
                 "Append the record to this file, not standard output");
  app.add_flag("--quiet", settings.quiet, "Record nothing, keep nothing");
  // The limit counts lines, not bytes. A kept line includes the request's body, so the memory used
  // also depends on --max-body-bytes.
  app.add_option("--keep", settings.keep,
                 "Record lines kept in memory for GET /admin/requests; 0: none")
      ->capture_default_str();
  // The range starts at 1 because Recorder::run_writer, given a flush_every of zero, would loop
  // without ever sleeping.
  app.add_option("--flush-ms", settings.flush_ms, "Longest wait before record lines are written")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  app.add_option("--threads", settings.threads,
                 "Event loop threads; 0: min(4, cores); more than the cores: the cores")
      ->capture_default_str();
  app.add_option("--token-lifetime", settings.token_lifetime, "Seconds a refreshed token lives")
      ->capture_default_str();
  app.add_option("--token-subject", settings.token_subject, "The sub claim of refreshed tokens")
      ->capture_default_str();
  // Both bounds are spelled as size_t because Range deduces a single type from its two arguments;
  // a bare 256 beside a size_t would not compile.
  app.add_option("--max-head-bytes", settings.max_head_bytes,
                 "Longest request head; longer ones are answered 431")
      ->check(CLI::Range(std::size_t{256}, std::size_t{1} << 24))
      ->capture_default_str();
  app.add_option("--max-body-bytes", settings.max_body_bytes,
                 "Longest request body; longer ones are answered 413")
      ->check(CLI::Range(std::size_t{0}, std::size_t{1} << 30))
      ->capture_default_str();
  // The indexes follow the order of the Route enum, since the Scripts constructor picks its
  // element by the enum's value. Swapping two would compile and script the wrong route. A list
  // left empty means the route's usual status.
  add_status_option(app, "--status-health", settings.statuses[0], "/health");
  add_status_option(app, "--status-rules", settings.statuses[1], "the rule listing");
  add_status_option(app, "--status-events", settings.statuses[2], "event creation");
  add_status_option(app, "--status-refresh", settings.statuses[3], "token refresh");
}

unsigned loop_threads(const Settings& settings) {
  // hardware_concurrency may return 0 when the count is unknown, and the max turns that into one
  // core so the result is never 0. On 8 cores, 0 gives 4 and 16 gives 8; on 2 cores, 0 gives 2.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned wanted = settings.threads == 0 ? kUsualThreads : settings.threads;
  return std::min(wanted, cores);
}

}  // namespace standin
