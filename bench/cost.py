"""The cost of one event beside libcurl's own floor, in one run against one stand-in.

wrk and a bare libcurl multi client (bench/curl_floor.cpp) post what a firing posts; the timer
benchmark's cases then measure the service's parts against the same stand-in process: CPU per
event and arrival at 10,000 one-second timers, the engine's rate at 256 in flight, firing
precision, and 1,000,000 timers started and idle. Each line holds the figure, its goal and
whether it was met.

Run through scripts/bench cost [--cores LIST] [--quick]. With --cores, every client (the
service's parts and the anchors alike) runs under taskset on those cores and the stand-in on
the others, and the goals of CPU per event and arrival widen to 1.5 x their floors and 100 ms."""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile

from allocators import VARIANTS
from bench_processes import Standin

SERVICE_ALLOCATOR = dict(VARIANTS)["jemalloc, service"]

TOKEN = ("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJiZW5jaCIsImlhdCI6MCwiZXhwIjo0MTAyNDQ0ODAwfQ."
         "c2ln")
# The creation an interval firing posts; wrk sends it without an Idempotency-Key, as one fixed
# key would only be answered as a repeat.
BODY = ('{"trigger_ref":"core.intervaltimer","payload":{"execution_count":1,'
        '"fired_at":"2025-01-01T00:00:00.000000+00:00","interval_seconds":1,'
        '"sensor_ref":"core.interval_timer_sensor","type":"interval"},"trigger_instance_id":"floor_0"}')
WRK = "/usr/bin/wrk"
RULES = 10_000
START_TIMERS = 1_000_000
RATE_REQUESTS = 100_000
FLOOR_RUNS = 3


def load_average():
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def cpu_set(text):
    """The cores of a taskset list such as 0,1 or 0-3,8."""
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def cpu_list(cores):
    return ",".join(str(core) for core in sorted(cores))


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class Verdicts:
    """The lines of the report: measure, figure, goal, and met, missed or unmeasured."""

    def __init__(self):
        self.rows = []

    def add(self, what, figure, goal="", met=None):
        verdict = "" if met is None else ("met" if met else "missed")
        self.rows.append((what, figure, goal, verdict))

    def unmeasured(self, what, goal, why):
        self.rows.append((what, f"unmeasured ({why})", goal, "unmeasured"))

    def print(self):
        header = ("measure", "figure", "goal", "verdict")
        widths = [max(len(row[i]) for row in [header, *self.rows]) for i in range(len(header))]
        for row in [header, tuple("-" * width for width in widths), *self.rows]:
            print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
        sys.stdout.flush()


class Session:
    """The stand-in of the run, its record, and how every client is started."""

    def __init__(self, settings, folder):
        self.settings = settings
        self.folder = folder
        self.record = os.path.join(folder, "standin.record")
        self.client_prefix = ["taskset", "-c", cpu_list(settings.cores)] if settings.cores else []
        others = os.sched_getaffinity(0) - settings.cores if settings.cores else set()
        standin_prefix = ["taskset", "-c", cpu_list(others)] if others else []
        self.standin_cores = cpu_list(others) if others else "any"
        self.standin = Standin(settings.standin, folder, record=self.record, prefix=standin_prefix)
        self.events_url = self.standin.url + "/api/v1/events"

    def clear_record(self):
        """Drops what the record holds so far: it grows by about 1 kB a request, and only the
        delivery case reads it (the stand-in appends, so it goes on at the new end)."""
        os.truncate(self.record, 0)

    def run(self, command, log_name, env=None):
        """Runs a client to its end, its output into a log of the run; the exit status."""
        self.clear_record()
        with open(os.path.join(self.folder, log_name), "w") as log:
            done = subprocess.run([*self.client_prefix, *command], stdout=log, stderr=subprocess.STDOUT,
                                  env={**os.environ, **(env or {})})
        return done.returncode

    def log(self, log_name):
        with open(os.path.join(self.folder, log_name)) as log:
            return log.read()


def read_figures(path):
    """A figures file, lines of words ending in a number, as {(the words before it): number};
    empty when the program wrote none."""
    values = {}
    if os.path.exists(path):
        for line in open(path):
            *words, number = line.split()
            values[tuple(words)] = float(number)
    return values


def wrk(session, threads, connections, seconds):
    """wrk's requests per second and CPU per request, from the kernel's account of the child."""
    if not os.path.exists(WRK):
        return None
    script = os.path.join(session.folder, "post.lua")
    with open(script, "w") as lua:
        lua.write(f'wrk.method = "POST"\nwrk.body = [[{BODY}]]\n'
                  'wrk.headers["Content-Type"] = "application/json"\n'
                  f'wrk.headers["Authorization"] = "Bearer {TOKEN}"\n')
    before = children_cpu_seconds()
    session.run([WRK, f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "-s", script, session.events_url],
                "wrk.log")
    cpu = children_cpu_seconds() - before
    words = session.log("wrk.log").split()
    if "Requests/sec:" not in words or "requests" not in words:
        return None
    total = float(words[words.index("requests") - 1])
    return {"per_second": float(words[words.index("Requests/sec:") + 1]), "cpu_us": cpu * 1e6 / total,
            "non_2xx": "Non-2xx" in words}


def floor(session, threads, seconds, requests=0):
    """One run of the bare libcurl client; its figures, none when it failed."""
    figures = os.path.join(session.folder, "floor.figures")
    command = [session.settings.curl_floor, "--url", session.events_url, "--threads", str(threads),
               "--connections", str(session.settings.connections), "--seconds", str(seconds),
               "--requests", str(requests), "--figures-file", figures]
    if os.path.exists(figures):
        os.remove(figures)
    if session.run(command, f"floor_{threads}.log") != 0:
        return None
    return {name: value for (name,), value in read_figures(figures).items()}


def best_floor(session, threads, seconds, requests=0):
    """The fastest of a few runs: other work on the machine only ever slows one down, and a
    disturbed floor would make the goals set against it easier."""
    runs = [floor(session, threads, seconds, requests) for _ in range(FLOOR_RUNS)]
    runs = [run for run in runs if run]
    return max(runs, key=lambda run: run["per_second"]) if runs else None


def timer_bench(session, log_name, arguments, shared_standin):
    """Runs timer_bench with `arguments`; its figures as {(case, name): value}."""
    settings = session.settings
    figures = os.path.join(session.folder, log_name + ".figures")
    command = [settings.timer_bench, "--figures-file", figures, "--work-dir",
               os.path.join(session.folder, log_name), *arguments]
    if shared_standin:
        command += ["--standin-url", session.standin.url, "--standin-record", session.record]
    # With the allocator and settings the service links, as its CPU and memory are what the
    # figures stand for; the benchmark binary itself links glibc's, which the allocator
    # comparison (bench/allocators.py) needs.
    session.run(command, log_name + ".log", env=SERVICE_ALLOCATOR)
    return read_figures(figures)


def anchors(session, table):
    settings = session.settings
    measured = wrk(session, 1, settings.connections, settings.anchor_seconds)
    what = f"wrk, 1 thread, {settings.connections} conns"
    if measured:
        note = ", some answers not 2xx" if measured["non_2xx"] else ""
        table.add(what, f"{measured['per_second']:,.0f} req/s, {measured['cpu_us']:.1f} us CPU/req{note}",
                  "anchor")
    else:
        table.add(what, "not run: wrk is not installed or printed no rate", "anchor")
    bare = best_floor(session, 1, settings.anchor_seconds)
    what = f"libcurl floor (curl_floor), 1 thread, {settings.connections} conns, best of {FLOOR_RUNS}"
    if not bare:
        table.unmeasured(what, "anchor", "curl_floor failed")
        return None
    table.add(what, f"{bare['per_second']:,.0f} req/s, {bare['cpu_us_per_request']:.1f} us CPU/req "
                    f"(user {bare['user_us_per_request']:.1f}, sys {bare['system_us_per_request']:.1f})",
              "anchor")
    return bare["cpu_us_per_request"]


def delivery(session, table, floor_us):
    settings = session.settings
    values = timer_bench(session, "delivery", [
        "--cases", "delivery", "--delivery-timers", str(RULES), "--wide-timers", str(RULES), "--wide-period", "1",
        "--seconds", str(settings.seconds)], shared_standin=True)
    figure = lambda name: values.get((f"delivery_{RULES}x1s", name))
    cpu_what = f"CPU per event, whole process, {RULES:,} 1-s timers, {settings.seconds} s"
    cpu_goal = f"<= {settings.cpu_factor} x floor, <= 35 us"
    arrival_what = f"arrival p99 after the due second, {RULES:,} 1-s rules"
    arrival_goal = f"< {settings.arrival_ms} ms, <= {settings.arrival_factor} x engine floor"
    if figure("cpu_per_1000") is None:
        table.unmeasured(cpu_what, cpu_goal, "the delivery case failed; see its log")
        table.unmeasured(arrival_what, arrival_goal, "the delivery case failed")
        return
    per_event = figure("cpu_per_1000") * 1e3
    if floor_us:
        limit = min(settings.cpu_factor * floor_us, 35)
        table.add(cpu_what, f"{per_event:.1f} us ({per_event / floor_us:.2f} x floor)",
                  f"{cpu_goal}: <= {limit:.1f} us", per_event <= limit)
    else:
        table.add(cpu_what, f"{per_event:.1f} us", f"{cpu_goal}: no floor measured", None)
    table.add("  events delivered / due, lost, doubled",
              f"{figure('delivery_delivered'):,.0f} / {figure('delivery_expected'):,.0f}, "
              f"{figure('delivery_lost'):,.0f}, {figure('delivery_duplicated'):,.0f}", "every one, once",
              figure("delivery_lost") == 0 and figure("delivery_duplicated") == 0)
    p99, engine_floor = figure("delivery_p99_ms"), figure("floor_ms")
    met = p99 < settings.arrival_ms and p99 <= settings.arrival_factor * engine_floor
    limit = min(settings.arrival_ms, settings.arrival_factor * engine_floor)
    table.add(arrival_what, f"{p99:.1f} ms ({p99 / engine_floor:.2f} x engine floor)",
              f"{arrival_goal}: < {limit:.1f} ms", met)
    table.add("  engine floor: due events / burst rate, 64 in flight",
              f"{engine_floor:.1f} ms = {RULES:,} / {figure('burst_64_per_second'):,.0f}/s")


def rate(session, table):
    values = timer_bench(session, "rate", ["--cases", "rate", "--rate-requests", str(RATE_REQUESTS)],
                         shared_standin=True)
    figure = lambda name: values.get(("rate", name))
    what = "engine rate, 256 in flight, through the API client"
    goal = ">= 0.9 x bare libcurl, threads = loops"
    if figure("rate_per_second") is None:
        table.unmeasured(what, goal, "the rate case failed; see its log")
        return
    loops = int(figure("rate_http_loops"))
    bare = best_floor(session, loops, 10, RATE_REQUESTS)
    engine = figure("rate_per_second")
    what = f"engine rate, {loops} HTTP loops, 256 in flight, via the API client"
    engine_text = f"{engine:,.0f}/s, {figure('rate_cpu_us_per_request'):.1f} us CPU/req"
    if not bare:
        table.unmeasured(what, goal, f"{engine_text}; curl_floor failed")
        return
    table.add(what, f"{engine_text} ({engine / bare['per_second']:.2f} x bare)",
              f">= 0.9 x bare: >= {0.9 * bare['per_second']:,.0f}/s", engine >= 0.9 * bare["per_second"])
    table.add(f"  bare libcurl, {loops} threads, {session.settings.connections} conns",
              f"{bare['per_second']:,.0f}/s, {bare['cpu_us_per_request']:.1f} us CPU/req", f"best of {FLOOR_RUNS}")


def precision(session, table):
    settings = session.settings
    values = timer_bench(session, "precision", [
        "--cases", "precision", "--precision-sizes", "10000,100000", "--seconds", str(settings.seconds)],
        shared_standin=False)
    checks = [(10_000, "p50", 2), (10_000, "p99", 5), (10_000, "max", 10), (100_000, "p99", 50)]
    for jobs, name, limit in checks:
        value = values.get((f"precision_{jobs}", f"precision_{name}_ms"))
        what = f"precision, {jobs:,} due in one second: {name}"
        if value is None:
            table.unmeasured(what, f"< {limit} ms", "the precision case failed")
        else:
            table.add(what, f"{value:.2f} ms", f"< {limit} ms", value < limit)


def timers_at_scale(session, table):
    settings = session.settings
    values = timer_bench(session, "start", [
        "--cases", "start,idle", "--timers", str(START_TIMERS), "--idle-seconds", str(settings.idle_seconds)],
        shared_standin=False)
    figure = lambda name: values.get(("start", name))
    lines = [(f"{START_TIMERS:,} timers: time to start them", "start_seconds", "{:.2f} s", "< 3 s", lambda v: v < 3),
             ("  memory per timer", "start_bytes_per_timer", "{:,.0f} B", "<= 400 B", lambda v: v <= 400),
             (f"  idle CPU over {settings.idle_seconds} s, share of one core", "idle_core_percent", "{:.3f} %",
              "< 0.1 %", lambda v: v < 0.1)]
    for what, name, form, goal, met in lines:
        value = figure(name)
        if value is None:
            table.unmeasured(what, goal, "the start case failed")
        else:
            table.add(what, form.format(value), goal, met(value))


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build directory of the binaries")
    parser.add_argument("--cores", type=cpu_set, default=set(),
                        help="run every client under taskset -c on these cores, e.g. 0,1; the stand-in on the rest")
    parser.add_argument("--quick", action="store_true", help="a short run: 10 s windows, 2 s anchors, 5 s idle")
    parser.add_argument("--connections", type=int, default=256, help="connections of the anchors")
    settings = parser.parse_args(argv)
    settings.seconds, settings.anchor_seconds, settings.idle_seconds = (10, 2, 5) if settings.quick else (30, 5, 20)
    settings.cpu_factor, settings.arrival_factor, settings.arrival_ms = \
        (1.5, 1.5, 100) if settings.cores else (1.3, 1.25, 50)
    bench = os.path.join(settings.build, "bench")
    settings.curl_floor = os.path.join(bench, "curl_floor")
    settings.timer_bench = os.path.join(bench, "timer_bench")
    settings.standin = os.path.join(settings.build, "tools", "platform-standin")
    return settings


def print_machine(session, when):
    cores = session.settings.cores
    pinned = f", clients on cores {cpu_list(cores)} (nproc there: {len(cores)})" if cores else ""
    print(f"nproc: {os.cpu_count()}{pinned}, stand-in on cores {session.standin_cores}, "
          f"load average {when}: {load_average()}")
    sys.stdout.flush()


def progress(what):
    print(f"cost: {what} ...", file=sys.stderr, flush=True)


def main(argv):
    settings = parse(argv)
    folder = tempfile.mkdtemp(prefix="ondrel-cost-bench-")
    session = Session(settings, folder)
    table = Verdicts()
    print_machine(session, "before")
    try:
        progress("anchors")
        floor_us = anchors(session, table)
        progress("delivery")
        delivery(session, table, floor_us)
        progress("engine rate")
        rate(session, table)
        progress("precision")
        precision(session, table)
        progress("start and idle")
        timers_at_scale(session, table)
    finally:
        session.standin.stop()
    table.print()
    print_machine(session, "after")
    if any(row[3] == "unmeasured" for row in table.rows):
        print(f"logs: {folder}")
    else:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
