"""The real binary against a platform that does not keep up: the stand-in answers each event
creation only after two seconds, or never. Many one-second rules run against each for a little
over one request time-out; then half of them are deleted, and the service is interrupted. Both
runs share one span of time, and each test looks at one side of what they left."""
import calendar
import json
import re
import time
from types import SimpleNamespace

import pytest

from service import Sensor, interval_rule, lifecycle, token, unique
from standin import Standin
from test_burst import resident_kib, sanitized

RULES = 400
STOPPED = range(1, RULES // 2 + 1)
# Past one request time-out (30 s) from the first firing, so creations against the silent
# platform reach their end.
RUN_SECONDS = 36
REQUEST_TIMEOUT = 30
RETRY_DELAYS = 0.3
SLACK = 1.5
SKIP_REPORT = re.compile(r"Skipped (\d+) firings of (\d+) rules in the last (\d+) s: the platform is "
                         r"not keeping up \((\d+) requests in flight, (\d+) waiting\)")
DROPPED = re.compile(r"Dropped (\d+) waiting event creations at shutdown; (\d+) were already sent "
                     r"and may have been created")
RETRY = "Event creation failed (attempt"
# Resident memory the runs may reach, and how much it may still grow over their last 20
# seconds: well above what they take (some 45 MiB, levelling off), well below what firings
# waiting without a bound pile up in the same time (3 MiB more every second).
RSS_LIMIT_KIB = 150 << 10
RSS_LATE_GROWTH_KIB = 30 << 10


def unix_seconds(timestamp):
    """Unix time of a log line's timestamp, 2026-01-01T00:00:00.123456Z."""
    whole, fraction = timestamp.rstrip("Z").split(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + float(f"0.{fraction}")


def due_second(fired_at):
    return calendar.timegm(time.strptime(fired_at[:19], "%Y-%m-%dT%H:%M:%S"))


class Run:
    """One sensor against one stand-in scripted to answer event creation as given."""

    def __init__(self, broker, folder, **events_script):
        folder.mkdir()
        rules = folder / "rules.json"
        rules.write_text(json.dumps({"core.intervaltimer": [interval_rule(i) for i in range(1, RULES + 1)]}))
        self.platform = Standin(folder, "--rules", str(rules))
        self.platform.script("events", **events_script)
        self.exchange = unique("exchange")
        self.sensor = Sensor({
            "ONDREL_API_URL": self.platform.url,
            "ONDREL_API_TOKEN": token(),
            "ONDREL_SENSOR_REF": unique("sensor"),
            "ONDREL_MQ_URL": broker.url,
            "ONDREL_MQ_EXCHANGE": self.exchange,
        }, ("-l", "info"))
        self.rss = []
        self.status = None

    def result(self):
        lines = self.sensor.lines
        signal_at = next(unix_seconds(line["timestamp"]) for line in lines
                         if line["fields"]["message"] == "Shutdown signal received")
        stopped_at = {}
        for line in lines:
            if match := re.fullmatch(r"Stopped timer for rule (\d+)", line["fields"]["message"]):
                stopped_at[int(match[1])] = unix_seconds(line["timestamp"])
        events = [(int(r["body"]["trigger_instance_id"].removeprefix("rule_")),
                   due_second(r["body"]["payload"]["fired_at"]), r["arrived_at"])
                  for r in self.platform.record() if r.get("path") == "/api/v1/events"]
        return SimpleNamespace(lines=lines, signal_at=signal_at, stopped_at=stopped_at, events=events,
                               rss=self.rss, status=self.status, stderr=self.sensor.stderr)


@pytest.fixture(scope="module")
def overload(broker, tmp_path_factory):
    folder = tmp_path_factory.mktemp("slow-platform")
    runs = {"slow": Run(broker, folder / "slow", delay_ms=2000),
            "silent": Run(broker, folder / "silent", silent=True)}
    try:
        for run in runs.values():
            run.sensor.wait_for(lambda m: m.startswith("Started consuming messages from queue"), timeout=60)
        end = time.monotonic() + RUN_SECONDS
        while time.monotonic() < end:
            for run in runs.values():
                run.rss.append(resident_kib(run.sensor.process.pid))
            time.sleep(1)
        for run in runs.values():
            connection, channel = broker.channel()
            for rule in STOPPED:
                message = json.dumps(lifecycle("RuleDeleted", rule))
                channel.basic_publish(run.exchange, "rule.deleted", message)
            connection.close()
        for run in runs.values():
            deadline = time.monotonic() + 30
            while sum(m.startswith("Stopped timer for rule") for m in run.sensor.messages) < len(STOPPED):
                assert time.monotonic() < deadline, "the rules were not all stopped"
                time.sleep(0.1)
        time.sleep(3)
        for run in runs.values():
            run.sensor.interrupt()
        for run in runs.values():
            run.status = run.sensor.wait(timeout=30)
    finally:
        for run in runs.values():
            run.sensor.stop()
            run.platform.stop()
    yield {name: run.result() for name, run in runs.items()}


@pytest.fixture(params=["slow", "silent"])
def run(request, overload):
    return overload[request.param]


def test_the_service_ends_cleanly(run):
    assert run.status == 0, run.stderr
    assert run.stderr == ""


def test_resident_memory_stays_bounded(run):
    if sanitized():
        pytest.skip("a sanitizer build: its allocator keeps freed memory on purpose")
    assert max(run.rss) < RSS_LIMIT_KIB, run.rss
    assert run.rss[-1] - run.rss[-20] < RSS_LATE_GROWTH_KIB, run.rss


def test_no_event_arrives_later_than_one_time_out_after_its_due_second(run):
    assert run.events
    latest = max(arrival - due for _, due, arrival in run.events)
    assert latest <= REQUEST_TIMEOUT + RETRY_DELAYS + SLACK, latest


def test_lateness_does_not_grow_against_a_slow_platform(overload):
    """At most one firing per rule waits its turn, so how late events arrive levels off at
    about the time it takes to work through one firing per rule."""
    slow = overload["slow"]
    before_stop = min(slow.stopped_at.values())
    late = [arrival - due for _, due, arrival in slow.events if arrival < before_stop]
    # 400 rules through 256 requests at once of 2 s each, plus the 2 s: about 5 s.
    assert max(late) < 10, max(late)


def test_skipped_firings_are_reported_at_most_every_ten_seconds(run):
    reports = [(unix_seconds(line["timestamp"]), SKIP_REPORT.fullmatch(line["fields"]["message"]))
               for line in run.lines if line["level"] == "WARN"]
    reports = [(at, match) for at, match in reports if match]
    assert reports, [line["fields"]["message"] for line in run.lines if line["level"] == "WARN"][:20]
    for at, match in reports:
        firings, rules, span = int(match[1]), int(match[2]), int(match[3])
        assert 0 < rules <= RULES and firings >= rules and span >= 10
    gaps = [later - earlier for (earlier, _), (later, _) in zip(reports, reports[1:])]
    assert all(gap >= 9.9 for gap in gaps), gaps


def test_a_silent_platform_ends_each_creation_within_one_time_out_without_retrying(overload):
    silent = overload["silent"]
    first_due = min(due for _, due, _ in silent.events)
    errors = [line for line in silent.lines if line["level"] == "ERROR"]
    assert errors, "no creation ended"
    first = errors[0]
    # The creation ran out of time before an answer: the request could not be sent in time.
    assert re.fullmatch(r"Failed to create event for rule \d+ interval timer: "
                        r"Failed to send create event request", first["fields"]["message"]), first
    assert unix_seconds(first["timestamp"]) - first_due <= REQUEST_TIMEOUT + RETRY_DELAYS + SLACK
    assert not [line for line in silent.lines if line["fields"]["message"].startswith(RETRY)]


def test_a_stopped_rule_creates_no_event_a_second_after_its_stop(run):
    assert set(run.stopped_at) == set(STOPPED)
    late = [(rule, arrival - run.stopped_at[rule]) for rule, _, arrival in run.events
            if rule in run.stopped_at and arrival > run.stopped_at[rule] + 1]
    assert late == []


def test_the_rules_left_running_go_on_posting_after_the_others_stopped(overload):
    slow = overload["slow"]
    last_stop = max(slow.stopped_at.values())
    assert any(rule not in slow.stopped_at and arrival > last_stop + 1 for rule, _, arrival in slow.events)


def test_the_interrupt_drops_the_creations_under_way_without_retrying_them(run):
    after_signal = [line["fields"]["message"] for line in run.lines
                    if unix_seconds(line["timestamp"]) >= run.signal_at]
    dropped = [int(match[1]) + int(match[2]) for match in map(DROPPED.fullmatch, after_signal) if match]
    assert len(dropped) == 1 and dropped[0] > 0, after_signal[:20]
    assert not [m for m in after_signal if m.startswith(RETRY)]
