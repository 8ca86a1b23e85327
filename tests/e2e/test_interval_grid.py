"""Interval rules on the epoch grid, in a group on the module's own node: every instance fires a
rule at the same seconds, whenever it started, so a standby that takes over keeps the rule's
rhythm and the keys of its firings name the seconds the holder's would have named."""
import json
import time

from ledger import KEY_HEADER, Ledger, read_key
from service import http_get as probe, interval_rule, unix_time
from test_standby import (ACQUIRED, INTERVAL, START_SECONDS, STANDING_BY, consuming, group_env,
                          records_of, set_rules, splitmix64, start_sensor, wait_for_events_of)

__all__ = ["start_sensor"]  # the fixture, taken over from the standby tests

PERIOD = 5
# A rule's phase of each period: distinct phases, so that a rhythm shifted by the failover
# shows in one rule or another.
RULES = [1, 2, 3, 4, 5, 6]
PHASE_SALT = 0x696E74657276616C  # "interval" in ASCII


def phase(rule_id, period):
    """The formula of docs/timers.md, reckoned apart from the service."""
    return splitmix64((rule_id & ((1 << 64) - 1)) ^ PHASE_SALT) % period


def next_due(sensor):
    """rule id -> next due Unix second, from the instance's /timers."""
    status, body = probe(sensor.port, "/timers")
    assert status == 200, body
    return {timer["rule_id"]: int(unix_time(timer["next_due"])) for timer in json.loads(body)}


def test_instances_started_apart_agree_on_each_rules_due_seconds(platform, start_sensor):
    assert len({phase(rule_id, PERIOD) for rule_id in RULES}) >= 3
    set_rules(platform, [interval_rule(rule_id, PERIOD) for rule_id in RULES])
    env = group_env()
    first = start_sensor("first", env)
    consuming(first)
    # Seconds apart, and not a whole number of periods apart: on the start grid they would
    # disagree on every rule.
    time.sleep(2)
    second = start_sensor("second", env)
    consuming(second)
    # Both listed within one period of each other, so both name the same next due second,
    # unless a due second passed between the two readings: then read both again.
    for _ in range(5):
        ours, theirs = next_due(first), next_due(second)
        if ours == theirs:
            break
    assert set(ours) == set(RULES)
    assert ours == theirs
    for rule_id, due in ours.items():
        assert due % PERIOD == phase(rule_id, PERIOD), f"rule {rule_id} due at {due}"


def test_a_failover_keeps_each_rules_seconds(platform, start_sensor):
    set_rules(platform, [interval_rule(rule_id, PERIOD) for rule_id in RULES])
    env = group_env()
    holder = start_sensor("holder", env)
    holder.wait_for(ACQUIRED, timeout=START_SECONDS)
    time.sleep(2)  # so that the standby's timers start at other seconds than the holder's
    standby = start_sensor("standby", env)
    standby.wait_for(STANDING_BY, timeout=START_SECONDS)
    consuming(standby)
    for rule_id in RULES:
        wait_for_events_of(platform, holder, rule_id, 2)

    holder.process.kill()
    holder.wait()
    standby.wait_for(ACQUIRED, timeout=START_SECONDS)
    for rule_id in RULES:
        wait_for_events_of(platform, standby, rule_id, 2)

    ledger = Ledger(platform.record(), INTERVAL)
    ledger.assert_every_creation_keyed()
    assert ledger.doubled() == {}
    for rule_id in RULES:
        seconds = sorted(ledger.seconds_with_event(rule_id))
        # Every key of both instances on the rule's seconds, and the standby going on from
        # the holder's last one by whole periods.
        off_grid = [s for s in seconds if s % PERIOD != phase(rule_id, PERIOD)]
        assert off_grid == [], f"rule {rule_id}: keys {seconds}, phase {phase(rule_id, PERIOD)}"
        holders, standbys = records_of(platform, holder, rule_id), records_of(platform, standby, rule_id)
        assert holders and standbys, f"rule {rule_id}: no events of one of the two"
        # Each event created for the firing it was due at, never before its second.
        for event in holders + standbys:
            due = read_key(event["headers"][KEY_HEADER])[2]
            assert due <= event["arrived_at"] < due + PERIOD, (rule_id, due, event["arrived_at"])
