"""The whole service: the real binary, the private broker and the platform stand-in."""
import datetime
import json
import re
import time

import pika
import pytest

from service import Sensor, full_rule, interval_rule, jwt, lifecycle, unique
from service import token as service_token

INTERVAL = "core.intervaltimer"
CRON = "core.crontimer"
DATETIME = "core.datetimetimer"
EVERY_KIND = f"{INTERVAL},{CRON},{DATETIME}"


@pytest.fixture
def start_sensor(broker, platform):
    """Starts the sensor with its own exchange and sensor reference; stops it afterwards."""
    started = []

    def start(rules=None, token=None, args=("-l", "debug"), exchange=None, sensor_ref=None, env=None):
        """`rules` are the interval rules the platform lists, or a table of rules by trigger."""
        if rules is not None:
            table = rules if isinstance(rules, dict) else {INTERVAL: rules}
            status, answer = platform.admin("POST", "/admin/rules", table)
            assert status == 200, answer
        sensor = Sensor(
            {
                "ONDREL_API_URL": platform.url,
                "ONDREL_API_TOKEN": token or service_token(),
                "ONDREL_SENSOR_REF": sensor_ref or unique("sensor"),
                "ONDREL_MQ_URL": broker.url,
                "ONDREL_MQ_EXCHANGE": exchange or unique("exchange"),
                **(env or {}),
            },
            args,
        )
        sensor.exchange = exchange
        started.append(sensor)
        return sensor

    yield start
    for sensor in started:
        sensor.stop()


def consuming(sensor):
    return sensor.wait_for(lambda m: m.startswith("Started consuming messages from queue"))


def events_for(platform, rule_id):
    return [
        line["body"]
        for line in platform.record()
        if line.get("path") == "/api/v1/events" and line["body"]["trigger_instance_id"] == f"rule_{rule_id}"
    ]


def wait_for_events(platform, rule_id, count, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        events = events_for(platform, rule_id)
        if len(events) >= count:
            return events
        time.sleep(0.05)
    raise AssertionError(f"rule {rule_id}: {len(events_for(platform, rule_id))} events, not {count}")


def test_topology_and_initial_synchronisation(broker, platform, start_sensor):
    sensor_ref, exchange = unique("sensor"), unique("exchange")
    sensor = start_sensor(
        rules=[interval_rule(1), interval_rule(2, enabled=False), interval_rule(3, seconds=3600)],
        exchange=exchange,
        sensor_ref=sensor_ref,
    )
    consuming(sensor)
    queue = f"sensor.{sensor_ref}"
    assert {"name": exchange, "type": "topic", "durable": "true", "auto_delete": "false",
            "internal": "false"} in broker.table("exchanges", "name", "type", "durable", "auto_delete", "internal")
    assert {"name": queue, "durable": "true", "exclusive": "false", "auto_delete": "false"} in broker.table(
        "queues", "name", "durable", "exclusive", "auto_delete")
    keys = [row["routing_key"] for row in broker.table("bindings", "source_name", "destination_name", "routing_key")
            if row["source_name"] == exchange and row["destination_name"] == queue]
    assert sorted(keys) == ["rule.created", "rule.deleted", "rule.disabled", "rule.enabled"]
    assert {"queue_name": queue, "consumer_tag": "sensor-timer-consumer", "ack_required": "true"} in broker.table(
        "consumers", "queue_name", "consumer_tag", "ack_required")

    assert "Found 3 existing rules" in sensor.messages
    [first] = wait_for_events(platform, 1, 1)[:1]
    # Byte for byte, bar the firing time: members in their declared and sorted orders.
    fired_at = first["payload"]["fired_at"]
    assert json.dumps(first, separators=(",", ":")) == (
        '{"trigger_ref":"core.intervaltimer","payload":{"execution_count":1,'
        f'"fired_at":"{fired_at}","interval_seconds":1,"sensor_ref":"core.interval_timer_sensor",'
        '"type":"interval"},"trigger_instance_id":"rule_1"}'
    )
    assert fired_at.endswith("+00:00")
    assert events_for(platform, 2) == [] and events_for(platform, 3) == []
    bindings = [m for m in sensor.messages if m.startswith("Bound queue")]
    assert bindings == [
        f"Bound queue '{queue}' to exchange '{exchange}' with routing key '{key}'"
        for key in ("rule.created", "rule.enabled", "rule.disabled", "rule.deleted")
    ]


def in_seconds(seconds):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return moment.isoformat(timespec="seconds")


def rules_of_every_kind(fire_in):
    """Rule 1 every second, rule 2 cron every second in Kathmandu, rule 5 cron disabled, rule 3
    once in `fire_in` seconds."""
    return {
        INTERVAL: [interval_rule(1)],
        CRON: [{"id": 2, "trigger_params": {"expression": "* * * * * *", "timezone": "Asia/Kathmandu"},
                "enabled": True},
               {"id": 5, "trigger_params": {"expression": "* * * * * *"}, "enabled": False}],
        DATETIME: [{"id": 3, "trigger_params": {"fire_at": in_seconds(fire_in)}, "enabled": True}],
    }


def listings_asked(platform):
    return [line["path"] for line in platform.kept() if line.get("path", "").endswith("/rules")]


def test_with_every_kind_turned_on_all_three_fire_in_one_run(broker, platform, start_sensor):
    exchange = unique("exchange")
    sensor = start_sensor(rules=rules_of_every_kind(fire_in=5), exchange=exchange,
                          env={"ONDREL_TRIGGER_TYPES": EVERY_KIND})
    consuming(sensor)
    # One listing per type, in the order of the setting, each started before the next.
    assert listings_asked(platform) == [f"/api/v1/triggers/{kind}/rules" for kind in (INTERVAL, CRON, DATETIME)]
    fetching = [m for m in sensor.messages if m.startswith("Fetching existing active rules")]
    assert fetching == [f"Fetching existing active rules for trigger '{kind}'" for kind in (INTERVAL, CRON, DATETIME)]
    assert [m for m in sensor.messages if m.startswith("Found ")] == [
        "Found 1 existing rules", "Found 2 existing rules", "Found 1 existing rules"]

    # Lifecycle messages of every kind take effect too; a zone nobody knows is refused.
    params = {"expression": "*/1 * * * * *", "timezone": "Europe/Berlin"}
    broker.publish(exchange, "rule.created", lifecycle("RuleCreated", 4, trigger_type=CRON, trigger_params=params,
                                                       enabled=True))
    broker.publish(exchange, "rule.created", lifecycle("RuleCreated", 6, trigger_type=DATETIME,
                                                       trigger_params={"fire_at": in_seconds(3)}, enabled=True))
    broker.publish(exchange, "rule.enabled", lifecycle("RuleEnabled", 7, trigger_type=CRON,
                                                       trigger_params={"expression": "* * * * * *",
                                                                       "timezone": "Mars/Olympus"}))
    sensor.wait_for("Failed to handle event: Failed to start timer")

    [interval] = wait_for_events(platform, 1, 1)[:1]
    assert interval["trigger_ref"] == INTERVAL
    cron = wait_for_events(platform, 2, 2)
    assert [event["payload"]["execution_count"] for event in cron[:2]] == [1, 2]
    assert {(event["trigger_ref"], event["payload"]["type"], event["payload"]["timezone"]) for event in cron} == {
        (CRON, "cron", "Asia/Kathmandu")}
    [berlin] = wait_for_events(platform, 4, 1)[:1]
    assert (berlin["payload"]["timezone"], berlin["payload"]["expression"]) == ("Europe/Berlin", "*/1 * * * * *")
    for rule in (3, 6):
        [once] = wait_for_events(platform, rule, 1, timeout=20)
        assert (once["trigger_ref"], once["payload"]["type"], once["payload"]["timezone"]) == (
            DATETIME, "one_shot", "UTC")
    assert events_for(platform, 5) == [] and events_for(platform, 7) == []


def test_by_default_only_interval_rules_are_listed_and_run(broker, platform, start_sensor):
    exchange = unique("exchange")
    sensor = start_sensor(rules=rules_of_every_kind(fire_in=2), exchange=exchange)
    consuming(sensor)
    assert listings_asked(platform) == [f"/api/v1/triggers/{INTERVAL}/rules"]
    broker.publish(exchange, "rule.created", lifecycle("RuleCreated", 4, trigger_type=CRON,
                                                       trigger_params={"expression": "* * * * * *"}, enabled=True))
    broker.publish(exchange, "rule.created", lifecycle("RuleCreated", 6, trigger_type=DATETIME,
                                                       trigger_params={"fire_at": in_seconds(1)}, enabled=True))
    sensor.wait_for("Ignoring event for trigger type 'core.crontimer'")
    sensor.wait_for("Ignoring event for trigger type 'core.datetimetimer'")
    # Long enough for every rule above to have fired, had it run.
    wait_for_events(platform, 1, 4)
    assert [rule for rule in (2, 3, 4, 5, 6) if events_for(platform, rule)] == []


def test_a_listing_of_full_records_far_over_6_mib_starts_every_enabled_timer(platform, start_sensor):
    """Full records are 500 to 700 bytes: 12,500 of them are over the 6 MiB that every other
    answer is held to, and the sensor once refused such a listing whole and ran no timer."""
    rules = [full_rule(1), full_rule(2, enabled=False)]
    rules += [full_rule(rule_id, seconds=3600, enabled=rule_id % 7 != 0) for rule_id in range(3, 12_501)]
    listing = json.dumps({"data": rules}, ensure_ascii=False, separators=(",", ":")).encode()
    assert len(listing) > 6 * 1024 * 1024
    sensor = start_sensor(rules=rules, args=("-l", "info"))
    consuming(sensor)
    assert "Found 12500 existing rules" in sensor.messages
    started = [m for m in sensor.messages if m.startswith("Timer started for rule ")]
    assert len(started) == sum(rule["enabled"] for rule in rules)
    assert not [m for m in sensor.messages if m.startswith("Failed to fetch existing rules")]
    wait_for_events(platform, 1, 2)
    assert events_for(platform, 2) == []


def test_each_lifecycle_message_takes_effect(broker, platform, start_sensor):
    exchange = unique("exchange")
    sensor = start_sensor(rules=[], exchange=exchange)
    consuming(sensor)
    params = {"interval": 1, "unit": "seconds"}
    broker.publish(exchange, "rule.created", lifecycle("RuleCreated", 10, trigger_params=params, enabled=True))
    wait_for_events(platform, 10, 2)
    broker.publish(exchange, "rule.created", lifecycle("RuleCreated", 11, trigger_params=params, enabled=False))
    sensor.wait_for("Rule 11 is disabled, not starting timer")
    # Rule 10, every second like rule 11, fires twice more meanwhile: a timer of rule 11
    # would have fired by then, so its silence is not for want of time.
    wait_for_events(platform, 10, len(events_for(platform, 10)) + 2)
    assert events_for(platform, 11) == []
    broker.publish(exchange, "rule.disabled", lifecycle("RuleDisabled", 10))
    sensor.wait_for("Stopped timer for rule 10")
    broker.publish(exchange, "rule.enabled", lifecycle("RuleEnabled", 12, trigger_params=params))
    wait_for_events(platform, 12, 1)
    broker.publish(exchange, "rule.deleted", lifecycle("RuleDeleted", 12))
    sensor.wait_for("Stopped timer for rule 12")
    broker.publish(exchange, "rule.deleted", lifecycle("RuleDeleted", 99))
    sensor.wait_for("No timer found for rule 99")
    # A cron rule arrives through the same procedure when its trigger passes the filter.
    broker.publish(exchange, "rule.enabled", lifecycle("RuleEnabled", 13, trigger_type="core.timer",
                                                       trigger_params=params))
    sensor.wait_for(lambda m: m.startswith("Failed to handle event: Failed to parse trigger_params"))

    settled = len(events_for(platform, 10)) + len(events_for(platform, 12))
    time.sleep(2.5)
    assert len(events_for(platform, 10)) + len(events_for(platform, 12)) == settled
    assert events_for(platform, 11) == []
    counts = [event["payload"]["execution_count"] for event in events_for(platform, 10)]
    assert counts == list(range(1, len(counts) + 1))


def test_malformed_bodies_are_logged_and_acknowledged(broker, platform, start_sensor):
    exchange, sensor_ref = unique("exchange"), unique("sensor")
    sensor = start_sensor(rules=[], exchange=exchange, sensor_ref=sensor_ref)
    consuming(sensor)
    for body in (b"not json", b"\xff\xfe{", b'{"event_type": "RuleFrozen"}', b"[]",
                 json.dumps(lifecycle("RuleEnabled", 5, trigger_type="core.crontimer",
                                      trigger_params={"expression": "* * * * * *"})).encode(),
                 json.dumps(lifecycle("RuleEnabled", 6)).encode()):
        broker.publish(exchange, "rule.enabled", body)
    sensor.wait_for(lambda m: m.startswith("Failed to parse message as JSON: ") and "line 1 column" in m)
    sensor.wait_for("Received message: \ufffd\ufffd{")
    sensor.wait_for(lambda m: m.startswith("Failed to parse message as RuleLifecycleEvent: "))
    sensor.wait_for("Ignoring event for trigger type 'core.crontimer'")
    sensor.wait_for("Failed to handle event: Timer trigger requires trigger_params but none provided")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        [row] = [r for r in broker.table("queues", "name", "messages") if r["name"] == f"sensor.{sensor_ref}"]
        if row["messages"] == "0":
            break
        time.sleep(0.2)
    assert row["messages"] == "0"


def test_retries_and_a_refusal_seen_end_to_end(platform, start_sensor):
    platform.script("events", statuses=[500, 500, 201, 403])
    sensor = start_sensor(rules=[interval_rule(1)], args=("-l", "info"))
    sensor.wait_for("Event creation failed (attempt 1/3), retrying in 100ms")
    sensor.wait_for("Event creation failed (attempt 2/3), retrying in 200ms")
    sensor.wait_for(lambda m: m.startswith("Interval timer fired for rule 1 (count: 1), created event"))
    sensor.wait_for(lambda m: m.startswith("Failed to create event for rule 1 interval timer: Insufficient permissions"))


def test_a_token_past_its_refresh_point_is_refreshed_at_start(platform, start_sensor):
    now = int(time.time())
    old = jwt({"iat": now - 3000, "exp": now + 600})
    sensor = start_sensor(rules=[interval_rule(1)], token=old)
    sensor.wait_for("Token refresh successful")
    wait_for_events(platform, 1, 1)
    requests = platform.record()
    refresh = [r for r in requests if r.get("path") == "/api/v1/auth/refresh"]
    assert refresh and refresh[0]["headers"]["authorization"] == f"Bearer {old}"
    later = [r for r in requests if r.get("path") == "/api/v1/events"][-1]
    assert later["headers"]["authorization"] != f"Bearer {old}"


def test_interrupt_stops_everything_and_exits_0(broker, platform, start_sensor):
    sensor = start_sensor(rules=[interval_rule(1), interval_rule(2)], args=("-l", "info"))
    consuming(sensor)
    wait_for_events(platform, 1, 1)
    sensor.interrupt()
    assert sensor.wait(timeout=10) == 0, sensor.stderr
    messages = sensor.messages
    tail = messages[messages.index("Shutdown signal received"):]
    # Consuming ends before the timers go, so no message is handled against timers gone. A
    # firing may be on its way to the platform when the timers go: it is dropped, unretried.
    assert re.fullmatch(r"Dropped [012] waiting event creations at shutdown; [012] were already sent "
                        r"and may have been created", tail[5]), tail
    assert not any(m.startswith("Event creation failed") for m in tail)
    tail[5] = "Dropped event creations"
    assert tail == [
        "Shutdown signal received",
        "Message consumer stopped",
        "Rule lifecycle listener stopped gracefully",
        "Shutting down timer manager",
        "Stopped 2 timers",
        "Dropped event creations",
        "Timer sensor has shut down gracefully",
    ]
    assert sensor.stderr == ""


def test_broker_closing_the_connection_is_a_loss_the_service_recovers_from(
        broker, platform, start_sensor):
    sensor = start_sensor(rules=[interval_rule(1)], args=("-l", "info"))
    consuming(sensor)
    broker.ctl("close_all_connections", "test closes")
    lost = sensor.wait_for(lambda m: m.startswith("Connection to RabbitMQ lost: "))
    assert "test closes" in lost["fields"]["message"]
    sensor.wait_for(lambda m: m.startswith("Reconnected to RabbitMQ after "), timeout=60)
    seen = len(events_for(platform, 1))
    wait_for_events(platform, 1, seen + 2)
    sensor.interrupt()
    assert sensor.wait(timeout=10) == 0, sensor.stderr
    assert sensor.messages[-1] == "Timer sensor has shut down gracefully"
    assert sensor.messages.count("Shutting down timer manager") == 1


@pytest.mark.parametrize("prepare, message", [
    ("unreachable", "Failed to connect to RabbitMQ"),
    ("direct exchange", "Failed to declare exchange"),
    ("transient queue", "Failed to declare queue"),
])
def test_broker_set_up_failures_end_with_status_1(broker, platform, prepare, message):
    exchange, sensor_ref = unique("exchange"), unique("sensor")
    url = broker.url
    if prepare == "unreachable":
        url = "amqp://guest:guest@127.0.0.1:9/%2f"
    connection, channel = broker.channel()
    if prepare == "direct exchange":
        channel.exchange_declare(exchange, "direct", durable=True)
    if prepare == "transient queue":
        channel.queue_declare(f"sensor.{sensor_ref}", durable=False)
    connection.close()
    sensor = Sensor({
        "ONDREL_API_URL": platform.url,
        "ONDREL_API_TOKEN": "token",
        "ONDREL_SENSOR_REF": sensor_ref,
        "ONDREL_MQ_URL": url,
        "ONDREL_MQ_EXCHANGE": exchange,
    })
    assert sensor.wait(timeout=60) == 1
    assert sensor.stderr.startswith(f"Error: {message}\n"), sensor.stderr
    # The token refresher runs beside the listener and may log after its end.
    own = [m for m in sensor.messages if "token refresh" not in m.lower()]
    assert own[-1] == f"Rule lifecycle listener error: {message}"


def test_a_second_start_with_an_expired_token_goes_on_with_the_kept_one(platform, start_sensor, tmp_path):
    now = int(time.time())
    folder = tmp_path / "state"
    folder.mkdir(mode=0o700)
    state = {"ONDREL_STATE_DIR": str(folder)}
    first = start_sensor(rules=[interval_rule(1)], token=jwt({"iat": now - 3000, "exp": now + 600}), env=state)
    first.wait_for("Token refresh successful")
    first.interrupt()
    assert first.wait(timeout=10) == 0, first.stderr
    kept_file = folder / "api-token"
    assert kept_file.stat().st_mode & 0o777 == 0o600
    kept = kept_file.read_text()
    assert [p.name for p in folder.iterdir()] == ["api-token"]

    expired = jwt({"iat": now - 7200, "exp": now - 3600})
    second = start_sensor(rules=[interval_rule(1)], token=expired, env=state)
    second.wait_for(f"Starting with the API token kept in {kept_file}: it expires later than the configured one")
    consuming(second)
    since = len(events_for(platform, 1))
    wait_for_events(platform, 1, since + 1)
    events = [r for r in platform.record() if r.get("path") == "/api/v1/events"]
    assert events[-1]["headers"]["authorization"] == f"Bearer {kept}"
    assert not any(r["headers"].get("authorization") == f"Bearer {expired}" for r in platform.record()
                   if "headers" in r)
    assert not any(kept in m for m in first.messages + second.messages)
