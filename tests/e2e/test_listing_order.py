"""A listing describes the platform as it was when the listing was answered, so a lifecycle
message handled after the listing was asked for is newer and wins for its rule. Each test here
makes the platform answer a listing slowly and changes a rule by message while the listing is
on its way, then checks that the listing, once it came, left the message's effect alone."""
import time

import pytest

from service import Sensor, consuming, interval_rule, lifecycle, logged_at, token, unique, unix_time

INTERVAL = "core.intervaltimer"
LISTING_PATH = f"/api/v1/triggers/{INTERVAL}/rules"
RESYNCHRONISED = "Resynchronised with the platform: "

# Long enough that publishing a message and handling it fits in the wait many times over,
# even on a busy machine; the scenario is only what it claims when it does.
LISTING_DELAY_SECONDS = 4
# A rule that runs untouched throughout: its firings tell the seconds that went by.
CLOCK = 9


@pytest.fixture
def start_sensor(broker, platform):
    """Starts the sensor on the shared node with its own exchange, the stand-in listing
    `rules`; kills it at the end of the test."""
    started = []

    def start(rules, env=None):
        set_rules(platform, rules)
        exchange = unique("exchange")
        sensor = Sensor(
            {
                "ONDREL_API_URL": platform.url,
                "ONDREL_API_TOKEN": token(),
                "ONDREL_SENSOR_REF": unique("sensor"),
                "ONDREL_MQ_URL": broker.url,
                "ONDREL_MQ_EXCHANGE": exchange,
                **(env or {}),
            },
            ("-l", "info"),
        )
        sensor.exchange = exchange
        started.append(sensor)
        return sensor

    yield start
    for sensor in started:
        sensor.stop()


def set_rules(platform, rules):
    status, answer = platform.admin("POST", "/admin/rules", {INTERVAL: rules})
    assert status == 200, answer


def fired_at(event):
    return unix_time(event["body"]["payload"]["fired_at"])


def last_seq(platform):
    kept = platform.kept()
    return kept[-1]["seq"] if kept else 0


def listing_asked(platform, since_seq, timeout=30):
    """The first listing request the stand-in kept after record number `since_seq`."""
    deadline = time.monotonic() + timeout
    while True:
        asked = [line for line in platform.kept(since_seq) if line.get("path") == LISTING_PATH]
        if asked:
            return asked[0]
        assert time.monotonic() < deadline, "no listing was asked for"
        time.sleep(0.02)


def assert_handled_while_listing_on_its_way(line, asked):
    """The listing asked at `asked` was answered LISTING_DELAY_SECONDS later: a line logged
    after that would not test the order at all."""
    answered = asked["arrived_at"] + LISTING_DELAY_SECONDS
    assert logged_at(line) < answered, (
        f"{line['fields']['message']!r} logged {logged_at(line) - answered:.1f} s after the "
        "listing was answered: the machine was too slow for the scenario")


def test_a_rule_stopped_while_a_listing_is_on_its_way_is_not_started_again(
        broker, platform, start_sensor):
    deleted = 1
    sensor = start_sensor([interval_rule(deleted), interval_rule(CLOCK)],
                          env={"ONDREL_RESYNC_SECONDS": "3"})
    consuming(sensor)
    platform.wait_for_events(deleted, 1)
    since = last_seq(platform)
    # The stand-in takes the listing's body when the request comes in and sends it after the
    # delay: the listing still names the rule when it arrives.
    platform.script("rules", delay_ms=LISTING_DELAY_SECONDS * 1000)
    asked = listing_asked(platform, since)
    set_rules(platform, [interval_rule(CLOCK)])
    broker.publish(sensor.exchange, "rule.deleted", lifecycle("RuleDeleted", deleted))
    stop = sensor.wait_for(f"Stopped timer for rule {deleted}")
    assert_handled_while_listing_on_its_way(stop, asked)
    applied = sensor.wait_for(lambda m: m.startswith(RESYNCHRONISED), since=sensor.position(stop),
                              timeout=30)

    # Three firings of the untouched rule after the listing came: a timer it started again
    # would have fired meanwhile.
    platform.wait_for_events(CLOCK, 3, after=logged_at(applied))
    late = [fired_at(e) for e in platform.events(deleted) if fired_at(e) > logged_at(stop)]
    assert late == [], f"rule {deleted} fired {len(late)} times after its stop was handled"
    started_again = [m for m in sensor.messages[sensor.position(stop):]
                     if m.startswith(f"Timer started for rule {deleted} ")]
    assert started_again == []


def test_a_rule_created_while_a_retried_listing_is_on_its_way_keeps_running(
        broker, platform, start_sensor):
    created = 5
    platform.script("rules", statuses=[500])
    sensor = start_sensor([interval_rule(CLOCK)])
    sensor.wait_for(lambda m: m.startswith("Failed to fetch existing rules: "), timeout=30)
    consuming(sensor)
    since = last_seq(platform)
    # The retry (about 5 s later) succeeds, slowly, with the rules as they are when it is asked.
    platform.script("rules", delay_ms=LISTING_DELAY_SECONDS * 1000)
    asked = listing_asked(platform, since)
    set_rules(platform, [interval_rule(CLOCK), interval_rule(created)])
    broker.publish(sensor.exchange, "rule.created",
                   lifecycle("RuleCreated", created, enabled=True,
                             trigger_params={"interval": 1, "unit": "seconds"}))
    started = sensor.wait_for(f"Timer started successfully for rule {created}")
    assert_handled_while_listing_on_its_way(started, asked)
    applied = sensor.wait_for(lambda m: m.startswith(RESYNCHRONISED),
                              since=sensor.position(started), timeout=30)

    # Firings for seconds after the listing was applied: the timer the message started runs on.
    deadline = time.monotonic() + 15
    while True:
        later = [e for e in platform.events(created) if fired_at(e) > logged_at(applied) + 1]
        if len(later) >= 3:
            break
        assert time.monotonic() < deadline, (
            f"rule {created}: {len(later)} firings for seconds after the listing, not 3; "
            f"the listing's outcome: {applied['fields']['message']!r}")
        time.sleep(0.05)
