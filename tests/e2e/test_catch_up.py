"""Catching up with ONDREL_CATCHUP_SECONDS, on the module's own node: the cron due times that
fall into a failover gap are owed by the instance that wins the lease, which sends the last of
them once, keyed by its due second; and a lone instance restarted within the window sends a
one-shot whose time passed while it was down, where without the setting it would refuse it.
Events are counted by key in the stand-in's record."""
import datetime
import signal
import time

import pytest

from ledger import Ledger, read_key, KEY_HEADER
from prometheus_server import free_port
from service import Sensor, consuming, jwt, logged_at, unique, unix_time

CRON = "core.crontimer"
DATETIME = "core.datetimetimer"
HEARTBEAT = 2
WINDOW = 60
ACQUIRED = "Acquired the lease for shard 1/1; creating events"
STANDING_BY = "Standing by for shard 1/1: another instance holds the lease"
START_SECONDS = 60


def caught_up(message):
    return message.startswith("Caught up ") and "that this instance had not sent" in message


@pytest.fixture
def start_sensor(private_broker, platform):
    """Starts an instance with its own token and the test's exchange; kills them all at the end."""
    started = []
    exchange = unique("exchange")

    def start(name, env, sensor_ref=None):
        now = int(time.time())
        sensor_token = jwt({"sub": name, "iat": now, "exp": now + 3600})
        sensor = Sensor(
            {
                "ONDREL_API_URL": platform.url,
                "ONDREL_API_TOKEN": sensor_token,
                "ONDREL_SENSOR_REF": sensor_ref or unique(name),
                "ONDREL_MQ_URL": private_broker.url,
                "ONDREL_MQ_EXCHANGE": exchange,
                "ONDREL_MQ_HEARTBEAT": str(HEARTBEAT),
                "ONDREL_METRICS_ADDR": f"127.0.0.1:{free_port()}",
                "ONDREL_CATCHUP_SECONDS": str(WINDOW),
                **env,
            },
            ("-l", "info"),
        )
        sensor.name, sensor.token = name, sensor_token
        started.append(sensor)
        return sensor

    yield start
    for sensor in started:
        if sensor.process.poll() is None:
            sensor.process.send_signal(signal.SIGCONT)
        sensor.stop()


def keyed_events(platform, rule_id):
    """(due second, record line) of each of the rule's creations that made or found an event."""
    return [(read_key(line["headers"][KEY_HEADER])[2], line) for line in platform.events(rule_id)
            if "event_id" in line]


def wait_for(check, what, timeout=START_SECONDS):
    deadline = time.monotonic() + timeout
    while not (result := check()):
        assert time.monotonic() < deadline, what
        time.sleep(0.1)
    return result


def test_a_cron_due_time_in_a_failover_gap_is_sent_once_by_the_new_holder(platform, start_sensor):
    rule_id = 1
    status, answer = platform.admin("POST", "/admin/rules", {CRON: [
        {"id": rule_id, "trigger_params": {"expression": "*/2 * * * * *"}, "enabled": True}]})
    assert status == 200, answer
    env = {"ONDREL_GROUP": unique("group"), "ONDREL_TRIGGER_TYPES": CRON}
    old = start_sensor("old", env)
    old.wait_for(ACQUIRED, timeout=START_SECONDS)
    new = start_sensor("new", env)
    new.wait_for(STANDING_BY, timeout=START_SECONDS)
    consuming(new, timeout=START_SECONDS)
    wait_for(lambda: keyed_events(platform, rule_id), "no event from the holder")

    # Frozen, the holder keeps its lease until the broker gives up on it, some heartbeats
    # later: a gap of several seconds, holding two due times or more, that nobody sends.
    old.process.send_signal(signal.SIGSTOP)
    frozen_at = time.time()
    acquired_at = logged_at(new.wait_for(ACQUIRED, timeout=START_SECONDS))
    line = new.wait_for(caught_up, timeout=START_SECONDS)
    caught_up_at = logged_at(line)
    old.process.kill()
    bearer = f"Bearer {new.token}"
    wait_for(lambda: len([e for _, e in keyed_events(platform, rule_id)
                          if e["headers"].get("authorization") == bearer]) >= 3,
             "the new holder sent fewer than 3 events")

    ledger = Ledger(platform.record(), CRON)
    ledger.assert_every_creation_keyed()
    assert ledger.doubled() == {}
    events = keyed_events(platform, rule_id)
    gap = sorted(due for due, _ in events if frozen_at + 1 < due <= acquired_at)
    print(f"gap: frozen at {frozen_at:.1f}, lease won at {acquired_at:.1f}, caught up at "
          f"{caught_up_at:.1f}; sent in it: {gap}")
    mine = sorted(d for d, e in events if e["headers"].get("authorization") == bearer)
    assert len(set(mine)) == len(mine), mine
    # The due times are the even seconds. One that came between the won lease and the catch-up
    # (the listing between them takes some milliseconds) was sent by the scheduler, and the
    # catch-up, which owes the last due time alone, rightly owes nothing then.
    if any(second % 2 == 0 for second in range(int(acquired_at) + 1, int(caught_up_at) + 1)):
        assert line["fields"]["message"].startswith("Caught up 0 firings"), line
        assert gap == [], gap
        return
    assert line["fields"]["message"].startswith("Caught up 1 firings"), line
    # The due times of the gap: only the last is sent, and only by the new holder.
    assert len(gap) == 1, gap
    due, caught = next((d, e) for d, e in events if d == gap[0])
    assert caught["headers"].get("authorization") == bearer
    assert acquired_at - due < 2, (due, acquired_at)
    payload = caught["body"]["payload"]
    assert unix_time(payload["scheduled_at"]) == due
    assert unix_time(payload["fired_at"]) >= acquired_at - 0.5
    # The holder's own events follow from the next due time on.
    assert mine[0] == due and mine[1] - due <= 4, mine


def whole_second_in(seconds):
    moment = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return moment + datetime.timedelta(seconds=seconds)


def test_a_one_shot_that_passed_while_a_lone_instance_was_down_is_sent_at_its_restart(
        platform, start_sensor):
    rule_id = 7
    fire_at = whole_second_in(4)
    status, answer = platform.admin("POST", "/admin/rules", {DATETIME: [
        {"id": rule_id, "trigger_params": {"fire_at": fire_at.isoformat()}, "enabled": True}]})
    assert status == 200, answer
    env = {"ONDREL_TRIGGER_TYPES": DATETIME}
    first = start_sensor("first", env)
    consuming(first, timeout=START_SECONDS)
    first.process.kill()
    first.wait()
    assert keyed_events(platform, rule_id) == []
    # Down while the time passes; the length of the outage is the scenario itself.
    time.sleep(max(0.0, fire_at.timestamp() + 2 - time.time()))

    second = start_sensor("second", env)
    events = wait_for(lambda: keyed_events(platform, rule_id), "no event after the restart")
    assert [due for due, _ in events] == [int(fire_at.timestamp())]
    assert events[0][1]["body"]["payload"]["delay_ms"] >= 2000
    second.wait_for(caught_up, timeout=START_SECONDS)
    assert not any("must be in the future" in m for m in second.messages)

    # Restarted again within the window, it cannot know the first restart sent it: it sends it
    # again with the same key, and a platform that honours the key keeps one event.
    second.process.kill()
    second.wait()
    third = start_sensor("third", env)
    wait_for(lambda: len(keyed_events(platform, rule_id)) == 2, "no second send")
    consuming(third, timeout=START_SECONDS)
    ledger = Ledger(platform.record(), DATETIME)
    assert ledger.doubled() == {}
    assert ledger.events[(rule_id, int(fire_at.timestamp()))] != set()
    assert [e["repeat"] for _, e in keyed_events(platform, rule_id)] == [False, True]
