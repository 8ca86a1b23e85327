"""The service against a platform that does not keep up: many one-second interval rules while
event creation answers only after a delay, or never. For each shape it prints the sensor's
resident memory (peak and at the end), how late the events arrived, how many firings were
skipped, what stopping half the rules left behind, and what the interrupt logged.

An event's lateness runs from its due second (the whole second of its fired_at) to the moment
the stand-in had the whole request; a request that is never answered still arrives. After the
measured span half the rules are deleted through the broker: an event of one of them that
arrives more than a second after the sensor logged its stop is counted as late after stop.
Then the interrupt: the creations it cut short are dropped, and none may be retried.

Run through scripts/bench slow; --help lists the options."""
import argparse
import json
import os
import re
import shutil
import sys
import time
import urllib.request
import uuid

from bench_processes import Broker, Sensor, Standin, jwt, log_time, memory_kib, scratch
from service_load import DueSeconds, percentile
from startup_time import write_rules

CONSUMING = "Started consuming messages from queue"
STOPPED = re.compile(r"^Stopped timer for rule (\d+)$")
SKIPPED = re.compile(r"^Skipped (\d+) firings of (\d+) rules in the last (\d+) s: the platform is "
                     r"not keeping up \((\d+) requests in flight, (\d+) waiting\)$")
DROPPED = re.compile(r"^Dropped (\d+) waiting event creations at shutdown; (\d+) were already sent "
                     r"and may have been created$")
RETRY = "Event creation failed (attempt"
# Seconds the stand-in holds each event creation, by shape name; None never answers.
SHAPES = {"500ms": 0.5, "3s": 3.0, "never": None}
# Seconds to watch after the stop, and the longest the interrupt may take.
AFTER_STOP = 10
SHUTDOWN_LIMIT = 60


def script_events(standin, delay):
    script = {"route": "events", "silent": True} if delay is None else {
        "route": "events", "delay_ms": int(delay * 1000)}
    request = urllib.request.Request(f"{standin.url}/admin/script", data=json.dumps(script).encode(),
                                     method="POST")
    with urllib.request.urlopen(request, timeout=10) as answer:
        if answer.status != 200:
            raise RuntimeError(f"the stand-in refused the script: {answer.read()!r}")


def delete_rules(broker, exchange, rules):
    connection = broker.connection()
    try:
        channel = connection.channel()
        for rule in rules:
            channel.basic_publish(exchange, "rule.deleted", json.dumps({
                "event_type": "RuleDeleted", "rule_id": rule, "rule_ref": f"bench.rule_{rule}",
                "trigger_type": "core.intervaltimer", "timestamp": "2026-01-01T00:00:00Z"}))
    finally:
        connection.close()


def watch_memory(pid, seconds):
    """VmRSS each second for `seconds`, in KiB, and VmHWM at the end."""
    samples = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        samples.append(memory_kib(pid)["VmRSS"])
        time.sleep(min(1.0, max(0.0, end - time.monotonic())))
    return samples, memory_kib(pid)["VmHWM"]


def events_of(requests):
    """(rule id, due second, arrival) of each event creation the stand-in received."""
    due_second = DueSeconds()
    for request in requests:
        if request.get("path") == "/api/v1/events":
            body = request["body"]
            yield (int(body["trigger_instance_id"].removeprefix("rule_")),
                   due_second(body["payload"]["fired_at"]), request["arrived_at"])


def run_shape(settings, broker, folder, name, delay):
    record = os.path.join(folder, f"slow-{name}-{uuid.uuid4().hex[:8]}.jsonl")
    standin = Standin(settings.standin, folder, rules=write_rules(folder, settings.rules, 1, False)[0],
                      record=record, threads=settings.standin_threads)
    exchange = f"bench-{uuid.uuid4().hex[:8]}"
    figures = {"shape": name}
    sensor = None
    try:
        script_events(standin, delay)
        sensor = Sensor(settings.sensor, folder, {
            "ONDREL_API_URL": standin.url, "ONDREL_API_TOKEN": jwt(),
            "ONDREL_SENSOR_REF": f"bench-{uuid.uuid4().hex[:8]}", "ONDREL_MQ_URL": broker.url,
            "ONDREL_MQ_EXCHANGE": exchange}, "info")
        sensor.wait_for_log(CONSUMING, timeout=120)
        started = time.time()
        samples, peak = watch_memory(sensor.pid, settings.duration)
        figures.update(rss_samples=samples, rss_peak=peak, measured=time.time() - started)
        stopped_rules = list(range(1, settings.rules // 2 + 1))
        delete_rules(broker, exchange, stopped_rules)
        sensor.wait_for_log("Stopped timer for rule", timeout=120, count=len(stopped_rules))
        time.sleep(AFTER_STOP)
        interrupted = time.time()
        figures["shutdown_seconds"] = sensor.interrupt(timeout=SHUTDOWN_LIMIT)
    finally:
        if sensor:
            sensor.kill()
        standin.stop()
    figures.update(analyse(sensor.lines(), list(events_of(standin.requests())), started, interrupted))
    return figures


def analyse(lines, events, started, interrupted):
    stop_at, skipped, reports, dropped, errors, retries_after_signal = {}, 0, 0, None, 0, 0
    for line in lines:
        message, at = line["fields"]["message"], log_time(line["timestamp"])
        if match := STOPPED.match(message):
            stop_at[int(match[1])] = at
        elif match := SKIPPED.match(message):
            skipped, reports = skipped + int(match[1]), reports + 1
        elif match := DROPPED.match(message):
            dropped = int(match[1]) + int(match[2])
        elif message.startswith(RETRY) and at >= interrupted:
            retries_after_signal += 1
        errors += line["level"] == "ERROR"
    lateness = sorted(arrival - due for _, due, arrival in events if started <= arrival < interrupted)
    after_stop = [arrival - stop_at[rule] for rule, _, arrival in events if rule in stop_at
                  and arrival > stop_at[rule]]
    return {
        "events": len(lateness),
        "events_per_second": len(lateness) / max(1.0, interrupted - started),
        "p50": percentile(lateness, 0.5) if lateness else None,
        "p99": percentile(lateness, 0.99) if lateness else None,
        "max": lateness[-1] if lateness else None,
        "skipped": skipped,
        "reports": reports,
        "errors": errors,
        "late_after_stop": sum(gap > 1.0 for gap in after_stop),
        "latest_after_stop": max(after_stop, default=None),
        "dropped": dropped,
        "retries_after_signal": retries_after_signal,
    }


def seconds(value):
    return "-" if value is None else f"{value:.3f} s"


def print_figures(settings, figures):
    mib = lambda kib: f"{kib / 1024:.1f} MiB"
    print(f"\n{settings.rules} one-second rules, event creation answering after {figures['shape']}, "
          f"{figures['measured']:.0f} s measured")
    rows = [
        ("VmRSS every 10 s, MiB", " ".join(f"{kib / 1024:.0f}" for kib in figures["rss_samples"][::10])),
        ("VmRSS at the end of the span", mib(figures["rss_samples"][-1])),
        ("VmHWM (peak)", mib(figures["rss_peak"])),
        ("events arrived in the span", f"{figures['events']} ({figures['events_per_second']:.0f}/s)"),
        ("lateness p50 / p99 / max", " / ".join(seconds(figures[k]) for k in ("p50", "p99", "max"))),
        ("firings skipped (WARN reports)", f"{figures['skipped']} ({figures['reports']})"),
        ("ERROR lines", f"{figures['errors']}"),
        (f"after stopping {settings.rules // 2} rules: events > 1 s after their stop",
         f"{figures['late_after_stop']} (latest {seconds(figures['latest_after_stop'])} after)"),
        ("interrupt to exit", seconds(figures["shutdown_seconds"])),
        ("dropped at shutdown / retry WARNs after the signal",
         f"{figures['dropped']} / {figures['retries_after_signal']}"),
    ]
    width = max(len(what) for what, _ in rows)
    for what, value in rows:
        print(f"  {what.ljust(width)}  {value}")
    sys.stdout.flush()


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build directory of the binaries")
    parser.add_argument("--shapes", default=",".join(SHAPES), help=f"of {', '.join(SHAPES)}")
    parser.add_argument("--rules", type=int, default=2000, help="one-second interval rules")
    parser.add_argument("--duration", type=int, default=600, help="measured seconds of each shape")
    parser.add_argument("--standin-threads", type=int, default=0, help="stand-in event loops; 0: its default")
    parser.add_argument("--broker", help="the folder of a node scripts/broker started; default: a node of its own")
    parser.add_argument("--keep", action="store_true", help="keep the logs and records, and say where")
    settings = parser.parse_args(argv)
    settings.shapes = settings.shapes.split(",")
    if unknown := [shape for shape in settings.shapes if shape not in SHAPES]:
        parser.error(f"unknown shapes: {', '.join(unknown)}")
    settings.sensor = os.path.join(settings.build, "ondrel-core-timer-sensor")
    settings.standin = os.path.join(settings.build, "tools", "platform-standin")
    return settings


def main(argv):
    settings = parse(argv)
    with open("/proc/loadavg") as loadavg:
        print(f"cores: {os.cpu_count()}, load average before: {' '.join(loadavg.read().split()[:3])}")
    folder = scratch()
    broker = Broker(settings.broker, running=True) if settings.broker else Broker(os.path.join(folder, "broker"))
    try:
        for name in settings.shapes:
            print_figures(settings, run_shape(settings, broker, folder, name, SHAPES[name]))
    finally:
        broker.stop()
        if settings.keep:
            print(f"logs and records kept in {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
    with open("/proc/loadavg") as loadavg:
        print(f"\nload average after: {' '.join(loadavg.read().split()[:3])}")


if __name__ == "__main__":
    main(sys.argv[1:])
