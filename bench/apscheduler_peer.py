#!/usr/bin/python3
"""The timer benchmark's peer: interval jobs of 1 s on APScheduler's BackgroundScheduler with
its default thread pool executor, each firing POSTing one event of the sensor's body shape to
the platform stand-in.

The jobs start on a whole second, so every job is due at the same instants, as the sensor's
timers are. The measured window is the first --seconds due seconds; its end pauses the
scheduler and the shutdown then runs what is still queued. Standard output gets the report as
"name value" lines: window_first, window_end, cpu_seconds (from just before the window to the
end of the queue), rss_bytes (at the window's end), firings, missed (dropped past the grace
time) and skipped (dropped while the job's previous firing still ran).

Uses only Debian's python3 and python3-apscheduler: run it with /usr/bin/python3.
"""

import argparse
import datetime
import http.client
import itertools
import json
import logging
import math
import resource
import threading
import time
import urllib.parse

from apscheduler.events import EVENT_JOB_MAX_INSTANCES, EVENT_JOB_MISSED
from apscheduler.schedulers.background import BackgroundScheduler
from apscheduler.triggers.interval import IntervalTrigger

TOKEN = "timer-bench-token"
UTC = datetime.timezone.utc


class EventPoster:
    """One keep-alive connection per pool thread, as a service that reuses connections has."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.host = parts.hostname
        self.port = parts.port
        self.headers = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"}
        self.local = threading.local()

    def post(self, body):
        # A pooled connection the server has closed fails at once; one fresh try follows.
        for _ in range(2):
            connection = getattr(self.local, "connection", None)
            if connection is None:
                connection = http.client.HTTPConnection(self.host, self.port, timeout=30)
                self.local.connection = connection
            try:
                connection.request("POST", "/api/v1/events", body, self.headers)
                response = connection.getresponse()
                response.read()
                return response.status
            except (http.client.HTTPException, OSError):
                connection.close()
                self.local.connection = None
        return None


def make_firing(poster, rule, firings):
    count = 0

    def fire():
        nonlocal count  # one firing of a job at a time: max_instances is 1
        count += 1
        next(firings)
        payload = {
            "execution_count": count,
            "fired_at": datetime.datetime.now(UTC).isoformat(timespec="microseconds"),
            "interval_seconds": 1,
            "sensor_ref": "core.interval_timer_sensor",
            "type": "interval",
        }
        body = {
            "trigger_ref": "core.intervaltimer",
            "payload": payload,
            "trigger_instance_id": "rule_%d" % rule,
        }
        poster.post(json.dumps(body, separators=(",", ":")))

    return fire


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def sleep_until(unix_seconds):
    while True:
        left = unix_seconds - time.time()
        if left <= 0:
            return
        time.sleep(min(left, 0.2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", required=True, help="the stand-in's base URL")
    parser.add_argument("--jobs", type=int, required=True)
    parser.add_argument("--seconds", type=int, required=True, help="due seconds measured")
    parser.add_argument("--log", required=True, help="where APScheduler's warnings go")
    args = parser.parse_args()
    logging.basicConfig(filename=args.log, level=logging.WARNING)

    poster = EventPoster(args.url)
    firings = itertools.count()
    missed = itertools.count()
    skipped = itertools.count()
    scheduler = BackgroundScheduler(timezone=UTC)
    scheduler.add_listener(lambda event: next(missed), EVENT_JOB_MISSED)
    scheduler.add_listener(lambda event: next(skipped), EVENT_JOB_MAX_INSTANCES)
    # Room for adding the jobs and starting the scheduler before the first due second.
    first = math.floor(time.time()) + 2 + math.ceil(args.jobs / 10000)
    start_date = datetime.datetime.fromtimestamp(first, UTC)
    for rule in range(1, args.jobs + 1):
        scheduler.add_job(make_firing(poster, rule, firings),
                          IntervalTrigger(seconds=1, start_date=start_date, timezone=UTC),
                          id="rule_%d" % rule)
    scheduler.start()
    if time.time() > first - 0.5:
        raise SystemExit("the jobs were not added before their first due second")

    sleep_until(first - 0.5)
    cpu_before = cpu_seconds()
    sleep_until(first + args.seconds - 0.5)
    rss = resident_bytes()
    scheduler.pause()
    scheduler.shutdown(wait=True)
    cpu = cpu_seconds() - cpu_before

    report = {
        "window_first": first,
        "window_end": first + args.seconds,
        "cpu_seconds": cpu,
        "rss_bytes": rss,
        "firings": next(firings),
        "missed": next(missed),
        "skipped": next(skipped),
    }
    for name, value in report.items():
        print(name, value)


if __name__ == "__main__":
    main()
