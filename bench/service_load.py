"""The whole service under load: many one-second interval rules posting to the stand-in through
real HTTP, and its floor, the HTTP engine alone against the same kind of stand-in.

An event's due second is the whole second at or before its fired_at; its lateness is the time
from that second to the stand-in's arrival time of the request. Events due in the measured
span count; CPU and memory are the sensor's own, from /proc."""
import calendar
import os
import re
import socket
import subprocess
import threading
import time
import urllib.request
import uuid

from bench_processes import Sensor, Standin, cpu_seconds, jwt, memory_kib
from startup_time import write_rules


# How long after the measured span events due in it may still arrive and count.
GRACE = 2
# How long the interrupt may take to end the sensor before it is killed.
SHUTDOWN_LIMIT = 30
# A sensor that falls behind holds ever more requests; past this the run ends early, as the
# machine is shared.
RSS_LIMIT_KIB = 2 << 20


def watch_memory(pid, until):
    """Samples the sensor's memory each second until `until`, or until it passes the limit;
    the last sample."""
    while True:
        memory = memory_kib(pid)
        if memory["VmRSS"] > RSS_LIMIT_KIB or time.time() >= until:
            return memory
        time.sleep(min(1.0, max(0.0, until - time.time())))


class Scraper:
    """Scrapes the sensor's /metrics once a second, as a Prometheus with a 1 s interval would
    (15 s to 60 s is usual), until stopped."""

    def __init__(self, port):
        self.url = f"http://127.0.0.1:{port}/metrics"
        self.scrapes = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(1.0):
            try:
                with urllib.request.urlopen(self.url, timeout=5) as answer:
                    answer.read()
                self.scrapes += 1
            except OSError:
                pass

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        return self.scrapes


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def percentile(ordered, fraction):
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class DueSeconds:
    """Unix seconds of an RFC 3339 text's whole second, remembered per second."""

    def __init__(self):
        self.known = {}

    def __call__(self, text):
        second = text[:19]
        if second not in self.known:
            self.known[second] = calendar.timegm(time.strptime(second, "%Y-%m-%dT%H:%M:%S"))
        return self.known[second]


def events_of(requests):
    """(rule, execution count, due second, arrival) of each event request."""
    due_second = DueSeconds()
    for request in requests:
        if request.get("path") != "/api/v1/events":
            continue
        body = request["body"]
        payload = body["payload"]
        yield (body["trigger_instance_id"], payload["execution_count"], due_second(payload["fired_at"]),
               request["arrived_at"])


def gaps_and_duplicates(events):
    """Events missing below each rule's highest count, and events sent twice."""
    counts = {}
    for rule, count, _, _ in events:
        counts.setdefault(rule, []).append(count)
    lost = duplicated = 0
    for seen in counts.values():
        distinct = set(seen)
        duplicated += len(seen) - len(distinct)
        lost += max(distinct) - len(distinct)
    return lost, duplicated, len(counts)


def run_load(settings, broker, folder, rules, duration, warm_up, log_level, metrics=False):
    """With `metrics`, the sensor serves its metrics and is scraped every second throughout."""
    record = os.path.join(folder, f"load-{uuid.uuid4().hex[:8]}.jsonl")
    standin = Standin(settings.standin, folder, rules=write_rules(folder, rules, 1, False)[0], record=record,
                      threads=settings.standin_threads)
    env = {"ONDREL_API_URL": standin.url, "ONDREL_API_TOKEN": jwt(),
           "ONDREL_SENSOR_REF": f"bench-{uuid.uuid4().hex[:8]}", "ONDREL_MQ_URL": broker.url,
           "ONDREL_MQ_EXCHANGE": f"bench-{uuid.uuid4().hex[:8]}"}
    port = free_port() if metrics else None
    if metrics:
        env["ONDREL_METRICS_ADDR"] = f"127.0.0.1:{port}"
    sensor = Sensor(settings.sensor, folder, env, log_level)
    scraper = Scraper(port) if metrics else None
    scrapes = 0
    try:
        time.sleep(warm_up)
        if sensor.process.poll() is not None:
            raise RuntimeError(f"the sensor ended: {sensor.process.stderr.read().decode()}")
        start, cpu_start, scrapes_before = time.time(), cpu_seconds(sensor.pid), scraper.scrapes if scraper else 0
        memory = watch_memory(sensor.pid, start + duration)
        end, cpu_end = time.time(), cpu_seconds(sensor.pid)
        if scraper:
            scrapes = scraper.stop() - scrapes_before
        time.sleep(GRACE)  # the last due second's events arrive
        shutdown = sensor.interrupt(timeout=SHUTDOWN_LIMIT)
    finally:
        sensor.kill()
        standin.stop()
    events = list(events_of(standin.requests()))
    first, last = int(start) + 1, int(end)  # whole seconds inside the span
    measured = [e for e in events if first <= e[2] < last]
    arrived = sum(start <= e[3] < end for e in events)
    # Each rule is due once a second; an event that never arrived is infinitely late.
    expected = rules * (last - first)
    lateness = sorted(e[3] - e[2] for e in measured)
    lateness += [float("inf")] * max(0, expected - len(measured))
    per_second = {}
    for event in measured:
        per_second[event[2]] = per_second.get(event[2], 0) + 1
    lost, duplicated, posting = gaps_and_duplicates(events)
    return {
        "events_per_second": len(measured) / (last - first),
        "missing": max(0, expected - len(measured)),
        "shutdown": shutdown,
        "measured_seconds": last - first,
        "fewest_in_a_second": min(per_second.get(second, 0) for second in range(first, last)),
        "p50": percentile(lateness, 0.50),
        "p99": percentile(lateness, 0.99),
        "max": lateness[-1],
        "lost": lost,
        "duplicated": duplicated,
        "rules_posting": posting,
        "cpu_per_1000": (cpu_end - cpu_start) * 1000 / arrived,
        "scrapes": scrapes,
        "rss_kib": memory["VmRSS"],
        "hwm_kib": memory["VmHWM"],
    }


def sensor_handles():
    """The number of multi handles the sensor's engine chooses on this machine."""
    return min(2, max(1, os.cpu_count() // 2))


ROW = re.compile(r"^engine\s+(\d+)\s+(\d+)\s+(\d+)\s")


def engine_rate(settings, folder):
    """Creations per second of the HTTP engine alone, with the sensor's number of handles,
    against a stand-in that records every request as in the load run; the best of the
    in-flight counts tried."""
    record = os.path.join(folder, f"floor-{uuid.uuid4().hex[:8]}.jsonl")
    done = subprocess.run([settings.event_creation_bench, "--paths", "engine", "--handles", str(sensor_handles()),
                           "--in-flight", "64,512", "--measure-ms", "3000", "--standin-record", record,
                           "--standin-threads", str(settings.standin_threads)],
                          capture_output=True, text=True, timeout=300)
    os.remove(record)
    if done.returncode != 0:
        raise RuntimeError(f"event_creation_bench failed: {done.stderr}")
    rates = {int(m[2]): float(m[3]) for m in map(ROW.match, done.stdout.splitlines()) if m}
    return max(rates.values()), rates
