"""One shard count per group, on the module's own node: an instance started with a count other
than its group's refuses to create events, says why in its log and on /readyz, and the rules
it would have doubled get one event a second; once the whole group is stopped, it starts again
with a new count. Each instance has a token of its own, so the stand-in's record tells whose
event it was."""
import time

from ledger import Ledger
from service import http_get as probe, interval_rule, logged_at
from test_standby import (INTERVAL, START_SECONDS, assert_only_from, consuming, group_env,
                          records_of, sample, set_rules, shard_of, start_sensor, wait_until)

__all__ = ["start_sensor"]  # the fixture, shared with the standby tests

RULES = list(range(1, 31))
DETECT_SECONDS = 10


def acquired(shard):
    return f"Acquired the lease for shard {shard}; creating events"


def start_group(start_sensor, env, shards):
    sensors = [start_sensor(shard.replace("/", "-of-"), {**env, "ONDREL_SHARD": shard})
               for shard in shards]
    for sensor, shard in zip(sensors, shards):
        consuming(sensor)
        sensor.wait_for(acquired(shard), timeout=START_SECONDS)
    return sensors


def stop_all(sensors):
    for sensor in sensors:
        sensor.interrupt()
    for sensor in sensors:
        assert sensor.wait(timeout=30) == 0, sensor.stderr


def assert_each_second_once(platform, rules, start, end):
    """Every rule had one event for each due second in [start, end], and no second had two."""
    ledger = Ledger(platform.record(), INTERVAL)
    ledger.assert_every_creation_keyed()
    assert ledger.doubled() == {}
    for rule_id in rules:
        seconds = ledger.seconds_with_event(rule_id)
        missing = [s for s in range(int(start), int(end)) if s not in seconds]
        assert missing == [], f"rule {rule_id}: no event for {missing}"


def test_an_instance_of_another_count_refuses_and_the_group_re_shards_after_a_full_stop(
        platform, start_sensor):
    set_rules(platform, [interval_rule(rule_id) for rule_id in RULES])
    env = group_env()
    group = env["ONDREL_GROUP"]
    halves = start_group(start_sensor, env, ["1/2", "2/2"])

    wrong = start_sensor("wrong", {**env, "ONDREL_SHARD": "1/3"})
    mismatch = f"Group {group} runs 2 shards; this instance was started with 3"
    refusal = wrong.wait_for(mismatch, timeout=START_SECONDS)
    assert refusal["level"] == "ERROR"
    assert logged_at(refusal) - logged_at(wrong.lines[0]) <= DETECT_SECONDS
    consuming(wrong)
    wait_until(lambda: probe(wrong.port, "/readyz") == (503, mismatch + "\n"),
               f"/readyz {probe(wrong.port, '/readyz')}")
    assert sample(wrong, "ondrel_active", {"shard": "1/3"}) == 0

    # Its shard's rules, each also in one of the halves' shards, would fire twice a second.
    watched_from = time.time()
    time.sleep(5)
    watched_to = time.time()
    assert any(shard_of(rule_id, 3) == 1 for rule_id in RULES)
    assert_each_second_once(platform, RULES, watched_from + 1, watched_to - 1)
    assert all(records_of(platform, wrong, rule_id) == [] for rule_id in RULES)
    assert wrong.messages.count(mismatch) == 1
    assert acquired("1/3") not in wrong.messages
    stop_all(halves + [wrong])

    thirds = start_group(start_sensor, env, ["1/3", "2/3", "3/3"])
    for sensor, shard in zip(thirds, ["1/3", "2/3", "3/3"]):
        assert not any(m.startswith(f"Group {group} runs") for m in sensor.messages)
        wait_until(lambda: probe(sensor.port, "/readyz") == (200, f"consuming; active for shard {shard}\n"),
                   f"{sensor.name}: /readyz {probe(sensor.port, '/readyz')}")
    started_at = time.time()
    time.sleep(4)
    assert_each_second_once(platform, RULES, started_at + 1, time.time() - 1)
    assert_only_from(platform, halves + thirds)
