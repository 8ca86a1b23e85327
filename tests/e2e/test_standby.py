"""Instances that share a group, on the module's own node: one holds the lease of its shard and
creates the events while the others stand by; a standby takes over when the holder is killed or
cut off from the broker by a real partition, without the two ever creating events side by side
for long; and an instance runs only the rules of its shard. Each instance has a token of its
own, so the stand-in's record of the Authorization header tells whose event it was."""
import json
import os
import random
import re
import signal
import time

import pytest

from conftest import VALID_ENV
from ledger import EVENTS_PATH, KEY_HEADER, read_key
from partition import Partition
from prometheus_server import free_port
from service import (Sensor, consuming as consuming_within, http_get as probe, interval_rule,
                     jwt, lifecycle, unique)

INTERVAL = "core.intervaltimer"
HEARTBEAT = 2
SHARD = "1/1"
ACQUIRED = f"Acquired the lease for shard {SHARD}; creating events"
STANDING_BY = f"Standing by for shard {SHARD}: another instance holds the lease"
RELEASED = f"Released the lease for shard {SHARD}: "
STANDBY_FIRINGS = ("ondrel_firings_total", {"kind": "interval", "outcome": "standby"})
ACTIVE = ("ondrel_active", {"shard": SHARD})

# Generous on purpose: the suite also runs on two busy cores, and a sanitized build is slower.
START_SECONDS = 60
SLACK_SECONDS = 10
RECONNECT_SECONDS = 90
RULES = [1, 2, 3]


def set_rules(platform, rules):
    status, answer = platform.admin("POST", "/admin/rules", {INTERVAL: rules})
    assert status == 200, answer


@pytest.fixture
def start_sensor(private_broker, platform):
    """Starts an instance named `name` on the module's node (or at `url`), with its own token,
    queue and metrics listener and the test's exchange; kills them all at the end."""
    started = []
    exchange = unique("exchange")

    def start(name, env=None, url=None):
        now = int(time.time())
        sensor_token = jwt({"sub": name, "iat": now, "exp": now + 3600})
        port, sensor_ref = free_port(), unique(name)
        sensor = Sensor(
            {
                "ONDREL_API_URL": platform.url,
                "ONDREL_API_TOKEN": sensor_token,
                "ONDREL_SENSOR_REF": sensor_ref,
                "ONDREL_MQ_URL": url or private_broker.url,
                "ONDREL_MQ_EXCHANGE": exchange,
                "ONDREL_MQ_HEARTBEAT": str(HEARTBEAT),
                "ONDREL_METRICS_ADDR": f"127.0.0.1:{port}",
                **(env or {}),
            },
            ("-l", "info"),
        )
        sensor.name, sensor.token, sensor.port = name, sensor_token, port
        sensor.queue, sensor.exchange = f"sensor.{sensor_ref}", exchange
        started.append(sensor)
        return sensor

    yield start
    for sensor in started:
        sensor.stop()


def consuming(sensor, since=0):
    return consuming_within(sensor, since, START_SECONDS)


def records_of(platform, sensor, rule_id, after=0.0):
    bearer = f"Bearer {sensor.token}"
    return [e for e in platform.events(rule_id)
            if e["headers"].get("authorization") == bearer and e["arrived_at"] > after]


def events_of(platform, sensor, rule_id, after=0.0):
    """Arrival times of the rule's events that `sensor` created after Unix time `after`."""
    return [e["arrived_at"] for e in records_of(platform, sensor, rule_id, after)]


def wait_for_events_of(platform, sensor, rule_id, count, after=0.0, timeout=START_SECONDS):
    deadline = time.monotonic() + timeout
    while len(events := events_of(platform, sensor, rule_id, after)) < count:
        assert time.monotonic() < deadline, f"{sensor.name}, rule {rule_id}: {len(events)} events"
        time.sleep(0.05)
    return events


def assert_only_from(platform, sensors):
    """Every recorded event carries the token of one of `sensors`."""
    bearers = {f"Bearer {sensor.token}" for sensor in sensors}
    strangers = [line for line in platform.record() if line.get("path") == "/api/v1/events"
                 and line["headers"].get("authorization") not in bearers]
    assert strangers == []


def sample(sensor, name, labels):
    """The value of one sample on the instance's /metrics, whatever the order of its labels."""
    status, text = probe(sensor.port, "/metrics")
    assert status == 200
    for line in text.splitlines():
        match = re.fullmatch(r"(\w+)(?:\{(.*)\})? (\S+)", line)
        if match and match[1] == name:
            found = dict(re.findall(r'(\w+)="([^"]*)"', match[2] or ""))
            if found == labels:
                return float(match[3])
    raise AssertionError(f"no {name}{labels} on /metrics")


def wait_until(check, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not (result := check()):
        assert time.monotonic() < deadline, what
        time.sleep(0.1)
    return result


def assert_role(sensor, role, active):
    """/readyz names the role, once the instance has reached it, and ondrel_active agrees."""
    wanted = (200, f"consuming; {role} for shard {SHARD}\n")
    wait_until(lambda: probe(sensor.port, "/readyz") == wanted,
               f"{sensor.name}: /readyz {probe(sensor.port, '/readyz')}, not {wanted}")
    assert sample(sensor, *ACTIVE) == active


def roles(sensors):
    """(holder, standby) by the line each logged first; fails unless there is one of each."""
    first = {}
    for sensor in sensors:
        line = sensor.wait_for(lambda m: m in (ACQUIRED, STANDING_BY), timeout=START_SECONDS)
        first[sensor.name] = line["fields"]["message"]
    holders = [s for s in sensors if first[s.name] == ACQUIRED]
    standbys = [s for s in sensors if first[s.name] == STANDING_BY]
    assert len(holders) == 1 and len(standbys) == 1, first
    return holders[0], standbys[0]


def group_env():
    return {"ONDREL_GROUP": unique("group")}


def test_one_instance_of_a_group_creates_the_events_and_the_other_stands_by(platform, start_sensor):
    set_rules(platform, [interval_rule(rule_id) for rule_id in RULES])
    env = group_env()
    # Started together, so that both race for the lease.
    sensors = [start_sensor("first", env), start_sensor("second", env)]
    holder, standby = roles(sensors)
    for sensor in sensors:
        consuming(sensor)
    for rule_id in RULES:
        wait_for_events_of(platform, holder, rule_id, 1)
    assert_role(holder, "active", 1)
    assert_role(standby, "standby", 0)

    started, standby_firings = time.time(), sample(standby, *STANDBY_FIRINGS)
    # The length of the watch is the scenario itself, not a wait for something to happen.
    time.sleep(5)
    ended = time.time()
    for rule_id in RULES:
        # About one a second, each firing counted once: none doubled, none skipped.
        watched = [e for e in records_of(platform, holder, rule_id, after=started) if e["arrived_at"] <= ended]
        assert 3 <= len(watched) <= 7, f"rule {rule_id}: {len(watched)} events in 5 s"
        counts = [e["body"]["payload"]["execution_count"] for e in watched]
        assert counts == list(range(counts[0], counts[0] + len(counts))), f"rule {rule_id}: {counts}"
        assert events_of(platform, standby, rule_id) == []
    assert_only_from(platform, sensors)
    grown = sample(standby, *STANDBY_FIRINGS) - standby_firings
    assert grown >= 2 * len(RULES), f"{grown} standby firings in 5 s"
    assert ACQUIRED not in standby.messages and STANDING_BY not in holder.messages


# The bench script repeats this one too, for the failover figure.
FAILOVER_RUNS = int(os.environ.get("ONDREL_FAILOVER_RUNS", "1"))


@pytest.mark.parametrize("run", range(FAILOVER_RUNS))
def test_a_standby_takes_over_soon_after_the_holder_is_killed(platform, start_sensor, run):
    set_rules(platform, [interval_rule(rule_id) for rule_id in RULES])
    env = group_env()
    holder = start_sensor("holder", env)
    holder.wait_for(ACQUIRED, timeout=START_SECONDS)
    standby = start_sensor("standby", env)
    standby.wait_for(STANDING_BY, timeout=START_SECONDS)
    consuming(standby)
    wait_for_events_of(platform, holder, RULES[0], 2)

    # At any point of the standby's 2 s between tries, so that repeated runs measure them all.
    time.sleep(random.uniform(0, 2))
    holder.process.kill()
    killed_at = time.time()
    holder.wait()
    first = min(wait_for_events_of(platform, standby, rule_id, 1)[0] for rule_id in RULES)
    failover = first - killed_at
    print(f"failover: first event of the standby {failover:.2f} s after SIGKILL "
          f"(promised within {2 * HEARTBEAT + 2} s)")
    assert failover <= 2 * HEARTBEAT + 2 + SLACK_SECONDS, f"failover took {failover:.1f} s"
    standby.wait_for(ACQUIRED, timeout=5)
    assert_role(standby, "active", 1)
    for rule_id in RULES:
        # The new holder starts from the next due time: no burst of firings it missed.
        arrivals = wait_for_events_of(platform, standby, rule_id, 3)[:3]
        assert arrivals[2] - arrivals[0] > 1, f"rule {rule_id}: caught up at {arrivals}"
    assert_only_from(platform, [holder, standby])


def holder_behind_and_standby(start_sensor, private_broker, partition):
    """(old, new) of one group: the holder reaches the broker through `partition`, the
    standby directly and consumes."""
    env = group_env()
    old = start_sensor("old", env, url=partition.url(private_broker.url))
    old.wait_for(ACQUIRED, timeout=START_SECONDS)
    new = start_sensor("new", env)
    new.wait_for(STANDING_BY, timeout=START_SECONDS)
    consuming(new)
    return old, new


def test_a_partitioned_holder_stops_before_the_standby_starts(private_broker, platform, start_sensor):
    set_rules(platform, [interval_rule(rule_id) for rule_id in RULES])
    with Partition(private_broker.port) as partition:
        old, new = holder_behind_and_standby(start_sensor, private_broker, partition)
        for rule_id in RULES:
            wait_for_events_of(platform, old, rule_id, 2)

        partition.cut()
        cut_at = time.time()
        released = old.wait_for(lambda m: m.startswith(RELEASED), timeout=START_SECONDS)
        new.wait_for(ACQUIRED, timeout=START_SECONDS)
        for rule_id in RULES:
            wait_for_events_of(platform, new, rule_id, 3)

        old_last = max(max(events_of(platform, old, rule_id)) for rule_id in RULES)
        new_first = min(min(events_of(platform, new, rule_id)) for rule_id in RULES)
        overlap = max(max(events_of(platform, old, rule_id)) - min(events_of(platform, new, rule_id))
                      for rule_id in RULES)
        doubled = max(len({int(t) for t in events_of(platform, old, rule_id)}
                          & {int(t) for t in events_of(platform, new, rule_id)}) for rule_id in RULES)
        print(f"partition: last event of the old holder {old_last - cut_at:.2f} s after the cut, "
              f"first of the new one {new_first - cut_at:.2f} s after it; overlap {overlap:.2f} s, "
              f"{doubled} seconds with events of both for one rule; released: "
              f"{released['fields']['message'][len(RELEASED):]!r}")
        # Both may have created an event in one second at the handover, never for longer.
        assert overlap <= HEARTBEAT, f"both created events for {overlap:.1f} s"
        assert doubled <= HEARTBEAT, f"{doubled} seconds with events of both for one rule"
        # Stopping takes one heartbeat of silence, by the promise; the rest is for a busy machine.
        assert old_last - cut_at <= HEARTBEAT + 1 + SLACK_SECONDS / 2

        partition.heal()
        healed_at = time.time()
        # A connection attempt made during the cut waits out its time-out (30 s) first.
        standing_by = old.wait_for(STANDING_BY, since=old.position(released), timeout=RECONNECT_SECONDS)
        print(f"partition: the old holder stood by {time.time() - healed_at:.1f} s after healing")
        old.wait_for(lambda m: m.startswith("Started consuming messages from queue"),
                     since=old.position(released), timeout=RECONNECT_SECONDS)
        assert_role(old, "standby", 0)
        assert_role(new, "active", 1)
        watched = time.time()
        time.sleep(3)  # a watch of the old holder standing by, not a wait for something
        assert [t for rule_id in RULES for t in events_of(platform, old, rule_id, after=old_last)] == []
        assert ACQUIRED not in old.messages[old.position(standing_by):]
        for rule_id in RULES:
            wait_for_events_of(platform, new, rule_id, 2, after=watched)
    assert_only_from(platform, [old, new])


def created_by_both(platform, first, second):
    """The (rule, due second) keys for which both instances' requests were answered with an
    event. The stand-in answers a key it knows with the event it made, as the platform does, so
    both being answered means both created it: a platform without keys would have two events."""
    creators = {}
    for line in platform.record():
        if line.get("path") == EVENTS_PATH and "event_id" in line and KEY_HEADER in line["headers"]:
            _, rule_id, due = read_key(line["headers"][KEY_HEADER])
            creators.setdefault((rule_id, due), set()).add(line["headers"].get("authorization"))
    both = {f"Bearer {first.token}", f"Bearer {second.token}"}
    return sorted(key for key, bearers in creators.items() if both <= bearers)


FREEZE_SECONDS = 10
# The bench script (bench/thaw_doubles.sh) repeats the scenario; CI runs it once per platform.
THAW_RUNS = int(os.environ.get("ONDREL_THAW_RUNS", "1"))


@pytest.mark.parametrize("run", range(THAW_RUNS))
@pytest.mark.parametrize("platform_delay_ms", [0, 1500], ids=["platform-quick", "platform-slow"])
def test_a_frozen_holder_that_thaws_creates_nothing(platform, start_sensor, platform_delay_ms, run):
    set_rules(platform, [interval_rule(rule_id) for rule_id in RULES])
    env = group_env()
    old = start_sensor("old", env)
    old.wait_for(ACQUIRED, timeout=START_SECONDS)
    new = start_sensor("new", env)
    new.wait_for(STANDING_BY, timeout=START_SECONDS)
    consuming(new)
    if platform_delay_ms:
        # Slow answers keep creations waiting for their turn and pausing before retries.
        platform.script("events", delay_ms=platform_delay_ms)
    for rule_id in RULES:
        wait_for_events_of(platform, old, rule_id, 2)

    old.process.send_signal(signal.SIGSTOP)
    stopped_at = time.time()
    try:
        new.wait_for(ACQUIRED, timeout=START_SECONDS)
        taken_over = time.time()
        time.sleep(max(0.0, stopped_at + FREEZE_SECONDS - time.time()))
    finally:
        old.process.send_signal(signal.SIGCONT)
    thawed_at = time.time()
    released = old.wait_for(lambda m: m.startswith(RELEASED), timeout=START_SECONDS)
    for rule_id in RULES:
        wait_for_events_of(platform, new, rule_id, 3, after=thawed_at)

    # Whatever the old holder had on the wire when it stopped may still land; nothing it sends
    # once it runs again may.
    late = [(round(e["arrived_at"] - thawed_at, 2), e["headers"].get(KEY_HEADER))
            for rule_id in RULES for e in records_of(platform, old, rule_id, after=thawed_at)]
    doubled = created_by_both(platform, old, new)
    print(f"thaw (platform delay {platform_delay_ms} ms, run {run}): new holder acquired "
          f"{taken_over - stopped_at:.2f} s after SIGSTOP; {len(late)} requests of the old holder "
          f"after SIGCONT; {len(doubled)} rule-seconds created by both; released: "
          f"{released['fields']['message'][len(RELEASED):]!r}")
    assert late == []
    assert doubled == []
    assert_only_from(platform, [old, new])


def splitmix64(x):
    mask = (1 << 64) - 1
    z = (x + 0x9E3779B97F4A7C15) & mask
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
    return z ^ (z >> 31)


def shard_of(rule_id, count):
    return splitmix64(rule_id & ((1 << 64) - 1)) % count + 1


def started_rules(sensor):
    return {int(m.split()[4]) for m in sensor.messages if m.startswith("Timer started for rule ")}


def test_without_a_group_a_shard_runs_only_its_own_rules(private_broker, platform, start_sensor):
    listed = list(range(-5, 25))  # negative ids too, read as unsigned for the hash
    mine = {rule_id for rule_id in listed if shard_of(rule_id, 3) == 2}
    assert 0 < len(mine) < len(listed)
    set_rules(platform, [interval_rule(rule_id) for rule_id in listed])
    sensor = start_sensor("shard", {"ONDREL_SHARD": "2/3"})
    consuming(sensor)
    assert probe(sensor.port, "/readyz") == (200, "consuming\n")
    assert started_rules(sensor) == mine

    other = next(r for r in range(100, 200) if shard_of(r, 3) != 2)
    own = next(r for r in range(100, 200) if shard_of(r, 3) == 2)
    for rule_id in (other, own):
        private_broker.publish(sensor.exchange, "rule.created", lifecycle(
            "RuleCreated", rule_id, enabled=True, trigger_params={"interval": 1, "unit": "seconds"}))
    # Deliveries are handled in turn: once the second has started its timer, the first is done.
    sensor.wait_for(lambda m: m.startswith(f"Timer started for rule {own} "), timeout=20)
    private_broker.wait_for_queue(sensor.queue, lambda q: q["messages_ready"] == 0
                                  and q["messages_unacknowledged"] == 0)
    status, body = probe(sensor.port, "/timers")
    assert status == 200
    assert {timer["rule_id"] for timer in json.loads(body)} == mine | {own}
    assert started_rules(sensor) == mine | {own}
    # Always active without a group: the rules of the shard create their events.
    wait_for_events_of(platform, sensor, own, 1)
    firing = {line["body"]["trigger_instance_id"] for line in platform.record()
              if line.get("path") == "/api/v1/events"}
    assert firing <= {f"rule_{rule_id}" for rule_id in mine | {own}}, firing


BAD_GROUP = "ONDREL_GROUP must be 1 to 64 letters, digits and the characters '_', '.' and '-', not "
BAD_SHARD = "ONDREL_SHARD must be k/n, shard k of n: "


@pytest.mark.parametrize("variable, value, report", [
    ("ONDREL_SHARD", "0/3", BAD_SHARD + "shard 0 is not one of 1 to 3"),
    ("ONDREL_SHARD", "4/3", BAD_SHARD + "shard 4 is not one of 1 to 3"),
    ("ONDREL_SHARD", "1/4097", BAD_SHARD + "the number of shards must be from 1 to 4096, not 4097"),
    ("ONDREL_SHARD", "x", BAD_SHARD + "'x' is not of the form k/n"),
    ("ONDREL_GROUP", "two words", BAD_GROUP + '"two words"'),
    ("ONDREL_GROUP", "g" * 65, BAD_GROUP + '"' + "g" * 65 + '"'),
], ids=["shard 0", "shard past n", "too many shards", "not k/n", "group with a space", "group of 65"])
def test_bad_group_or_shard_settings_end_the_start_with_status_1(run_sensor, variable, value, report):
    run = run_sensor(env={**VALID_ENV, variable: value})
    assert run.status == 1
    assert run.stderr == f"Error: {report}\n"
    assert not any(m.startswith("Configuration loaded successfully") for m in run.messages)
