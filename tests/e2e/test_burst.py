"""A burst of ten thousand deliveries, most of them hostile, against the real binary and broker:
the service stays up, acknowledges everything, does what the valid messages say and gives the
memory back. The burst runs once; each test looks at one side of what it left."""
import mmap
import re
import shutil
import subprocess
import time
from types import SimpleNamespace

import pika
import pytest

from hostile import HANDLED, IGNORED, NOT_EVENT, NOT_JSON, OVERSIZED, Burst
from service import Sensor, interval_rule, token, unique
from standin import Standin

SEED = 20260101
COUNT = 10_000
BIG = 24
SLOW = list(range(1, 301))
FAST = list(range(1001, 1011))
SENTINEL = 424242
# What the burst may leave behind in resident memory, against the level before it.
RSS_SLACK = 0.10


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


def trimmed_resident_kib(pid):
    """Resident memory once the C allocator has handed its free pages back, which the sensor
    never asks for; None where no debugger can attach to ask in its place."""
    gdb = shutil.which("gdb")
    if not gdb:
        return None
    done = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "call (int)malloc_trim(0)"],
                          capture_output=True, text=True, timeout=60)
    if "$1 = " not in done.stdout:
        return None
    return resident_kib(pid)


def publish_all(url, exchange, deliveries):
    connection = pika.BlockingConnection(pika.URLParameters(url))
    try:
        channel = connection.channel()
        for delivery in deliveries:
            channel.basic_publish(exchange, delivery.routing_key, delivery.body)
    finally:
        connection.close()


def wait_until_drained(broker, queue, timeout=180):
    deadline = time.monotonic() + timeout
    while True:
        [row] = [r for r in broker.table("queues", "name", "messages", "messages_unacknowledged")
                 if r["name"] == queue]
        drained = row["messages"] == "0" and row["messages_unacknowledged"] == "0"
        if drained or time.monotonic() > deadline:
            return row
        time.sleep(0.2)


def posting_rules(platform, since):
    """The rules whose events arrived after `since` (Unix time)."""
    return {
        int(line["body"]["trigger_instance_id"].removeprefix("rule_"))
        for line in platform.record()
        if line.get("path") == "/api/v1/events" and line["arrived_at"] > since
    }


def build_burst():
    burst = Burst(SEED, SLOW, FAST)
    burst.build(COUNT, BIG)
    # The fast rules end half running, half stopped, so both can be seen in the record.
    for index, rule_id in enumerate(FAST):
        (burst.start if index % 2 else burst.stop)(rule_id)
    burst.stop(SENTINEL, "RuleDeleted")
    return burst


@pytest.fixture(scope="module")
def burst_run(broker, tmp_path_factory):
    """Runs the sensor through the burst and to its interrupt; returns what was seen."""
    burst = build_burst()
    platform = Standin(tmp_path_factory.mktemp("burst"))
    seen = SimpleNamespace(burst=burst, rss={})
    rules = {"core.intervaltimer": [interval_rule(rule_id) for rule_id in FAST]}
    status, answer = platform.admin("POST", "/admin/rules", rules)
    assert status == 200, answer
    exchange, sensor_ref = unique("exchange"), unique("sensor")
    sensor = Sensor(
        {
            "ONDREL_API_URL": platform.url,
            "ONDREL_API_TOKEN": token(),
            "ONDREL_SENSOR_REF": sensor_ref,
            "ONDREL_MQ_URL": broker.url,
            "ONDREL_MQ_EXCHANGE": exchange,
        },
        ("-l", "info"),
    )
    try:
        sensor.wait_for(lambda m: m.startswith("Started consuming messages from queue"))
        # Every fast rule has posted, so the connections and buffers of the steady state exist.
        deadline = time.monotonic() + 10
        while posting_rules(platform, 0) != set(FAST) and time.monotonic() < deadline:
            time.sleep(0.1)
        pid = sensor.process.pid
        seen.rss["before"] = resident_kib(pid)

        publish_all(broker.url, exchange, burst.deliveries)
        sensor.wait_for(f"Handling RuleDeleted: rule_id={SENTINEL}, ref=burst.rule_{SENTINEL}",
                        timeout=300)
        seen.queue = wait_until_drained(broker, f"sensor.{sensor_ref}")
        seen.alive = sensor.process.poll() is None
        settled = time.time()
        seen.rss["after"] = resident_kib(pid)
        seen.messages = list(sensor.messages)
        seen.errors = [line["fields"]["message"] for line in sensor.lines if line["level"] == "ERROR"]

        # Stopped fast rules post nothing more; running ones go on (a firing may have been on
        # its way when its rule was stopped, hence the half second).
        time.sleep(3)
        seen.posting = posting_rules(platform, settled + 0.5)
        seen.rss["after a wait"] = resident_kib(pid)
        seen.rss["after malloc_trim"] = trimmed_resident_kib(pid)

        sensor.interrupt()
        seen.status = sensor.wait(timeout=20)
        seen.stderr = sensor.stderr
        seen.final_messages = sensor.messages[len(seen.messages):]
        print("VmRSS KiB:", seen.rss)
        yield seen
    finally:
        sensor.stop()
        platform.stop()


def test_the_service_stays_up_and_acknowledges_every_delivery(burst_run):
    assert burst_run.alive, "the sensor ended during the burst"
    queue = burst_run.queue
    assert queue["messages"] == "0" and queue["messages_unacknowledged"] == "0", queue
    assert burst_run.status == 0, burst_run.stderr
    assert burst_run.stderr == ""


def test_each_delivery_is_handled_once_with_the_outcome_its_body_calls_for(burst_run):
    deliveries = burst_run.burst.deliveries
    outcomes = (NOT_JSON, NOT_EVENT, HANDLED, OVERSIZED)
    expected = {outcome: sum(d.outcome == outcome for d in deliveries) for outcome in outcomes}
    seen = {outcome: sum(m.startswith(outcome) for m in burst_run.messages) for outcome in outcomes}
    assert seen == expected
    assert sum(d.outcome == IGNORED for d in deliveries) > 0
    expected_errors = (NOT_JSON, "Failed to handle event: ")
    # Each refused start also names its rule and the reason on a line of its own.
    reasons = [m for m in burst_run.errors if re.match(r"Rule -?\d+: ", m)]
    failures = [m for m in burst_run.errors if m.startswith("Failed to handle event: ")]
    assert len(reasons) == len(failures)
    assert [m for m in burst_run.errors if not m.startswith(expected_errors) and m not in reasons] == []


STARTED = re.compile(r"Timer started for rule (-?\d+) with job UUID ")
STOPPED = re.compile(r"Stopped timer for rule (-?\d+)$")


def timers_from_log(messages):
    """The rules whose last word in the log is a started timer."""
    running = set()
    for message in messages:
        if started := STARTED.match(message):
            running.add(int(started[1]))
        elif stopped := STOPPED.match(message):
            running.discard(int(stopped[1]))
    return running


def test_the_timers_left_are_those_the_valid_messages_imply(burst_run):
    running = burst_run.burst.running
    assert timers_from_log(burst_run.messages) == running
    assert burst_run.posting == {rule_id for rule_id in FAST if rule_id in running}
    assert f"Stopped {len(running)} timers" in burst_run.final_messages


def sanitized():
    """A sanitizer's allocator keeps freed memory on purpose, so resident memory says nothing."""
    from service import BINARY

    with open(BINARY, "rb") as binary, mmap.mmap(binary.fileno(), 0, access=mmap.ACCESS_READ) as image:
        return image.find(b"__asan_init") >= 0 or image.find(b"__tsan_init") >= 0


def test_the_memory_the_burst_took_is_freed(burst_run):
    if sanitized():
        pytest.skip("a sanitizer build")
    rss = burst_run.rss
    if rss["after malloc_trim"] is None:
        pytest.skip("no debugger could attach to ask the allocator for its free pages")
    assert rss["after malloc_trim"] <= rss["before"] * (1 + RSS_SLACK), rss


def test_resident_memory_returns_by_itself(burst_run):
    if sanitized():
        pytest.skip("a sanitizer build")
    rss = burst_run.rss
    assert rss["after a wait"] <= rss["before"] * (1 + RSS_SLACK), rss
