"""The service against a broker that fails for real: the module's own RabbitMQ node has its
application stopped, is killed and started again, is frozen, or loses its connections or the
sensor's queue to an operator, while the platform stand-in records the events that keep coming.
The service must notice, keep its timers firing, reconnect, catch up with the rules it missed
and stop promptly whatever state the broker is in."""
import json
import re
import subprocess
import time

import pytest

from prometheus_server import free_port
from service import (Sensor, consuming as consuming_within, http_get as probe, interval_rule,
                     lifecycle, logged_at, token, unique)

INTERVAL = "core.intervaltimer"
ROUTING_KEYS = ["rule.created", "rule.deleted", "rule.disabled", "rule.enabled"]
MESSAGE_LIMIT = 1 << 20

LOST = "Connection to RabbitMQ lost: "
GAVE_UP = "Rule lifecycle listener stopped gracefully"
RECONNECTED = re.compile(r"Reconnected to RabbitMQ after (\d+) attempts \((\d+(?:\.\d+)?) s\)")
RESYNCHRONISED = "Resynchronised with the platform: "

# Generous on purpose: attempts back off up to 30 s with jitter, a restarted node takes a while
# to boot, and the suite also runs a sanitized build on two busy cores.
NOTICE_SECONDS = 30
RECONNECT_SECONDS = 120
START_SECONDS = 60


def set_rules(platform, rules):
    status, answer = platform.admin("POST", "/admin/rules", {INTERVAL: rules})
    assert status == 200, answer


@pytest.fixture
def start_sensor(private_broker, platform):
    """Starts the sensor on the module's node with its own exchange and queue, the stand-in
    listing `rules`; kills it at the end of the test."""
    started = []

    def start(rules=(), env=None, url=None):
        set_rules(platform, list(rules))
        sensor_ref, exchange = unique("sensor"), unique("exchange")
        sensor = Sensor(
            {
                "ONDREL_API_URL": platform.url,
                "ONDREL_API_TOKEN": token(),
                "ONDREL_SENSOR_REF": sensor_ref,
                "ONDREL_MQ_URL": url or private_broker.url,
                "ONDREL_MQ_EXCHANGE": exchange,
                **(env or {}),
            },
            ("-l", "info"),
        )
        sensor.queue = f"sensor.{sensor_ref}"
        sensor.exchange = exchange
        started.append(sensor)
        return sensor

    yield start
    for sensor in started:
        sensor.stop()


def consuming(sensor, since=0):
    return consuming_within(sensor, since, START_SECONDS)


def lost(sensor, since=0, timeout=NOTICE_SECONDS):
    """The lost-connection line and its reason; a listener that gives up instead fails at once."""
    line = sensor.wait_for(lambda m: m.startswith(LOST) or m == GAVE_UP, timeout=timeout, since=since)
    message = line["fields"]["message"]
    assert message != GAVE_UP, f"the listener stopped instead of reconnecting; log: {sensor.messages}"
    assert line["level"] == "WARN", line
    # Said once: no error line about the same loss before it.
    twice = [m for m in sensor.messages[since:sensor.position(line)] if m.startswith("Error receiving message")]
    assert twice == [], twice
    return line, message[len(LOST):]


def reconnected(sensor, since):
    """(line, attempts, seconds) of the reconnection after position `since`."""
    line = sensor.wait_for(lambda m: RECONNECTED.fullmatch(m) is not None or m == GAVE_UP,
                           timeout=RECONNECT_SECONDS, since=since)
    match = RECONNECTED.fullmatch(line["fields"]["message"])
    assert match, f"the listener stopped instead of reconnecting; log: {sensor.messages}"
    assert line["level"] == "INFO", line
    return line, int(match[1]), float(match[2])


def resynchronised(sensor, since, timeout=RECONNECT_SECONDS):
    line = sensor.wait_for(lambda m: m.startswith(RESYNCHRONISED), timeout=timeout, since=since)
    return line["fields"]["message"]


def summary(started, restarted, stopped, unchanged):
    return (f"{RESYNCHRONISED}{started} started, {restarted} restarted, {stopped} stopped, "
            f"{unchanged} unchanged")


def counts(platform, rule_id):
    return [line["body"]["payload"]["execution_count"] for line in platform.events(rule_id)]


def assert_never_restarted(platform, rule_id):
    """A timer that ran on untouched counts its firings 1, 2, 3... without a break."""
    seen = counts(platform, rule_id)
    assert seen == list(range(1, len(seen) + 1)), seen


def create_rule(broker, sensor, rule_id, seconds=1):
    broker.publish(sensor.exchange, "rule.created",
                   lifecycle("RuleCreated", rule_id, enabled=True,
                             trigger_params={"interval": seconds, "unit": "seconds"}))


def assert_consuming_again(broker, sensor, platform, new_rule):
    """The queue, its four bindings and one consumer are there, and a lifecycle message
    published now takes effect and is acknowledged."""
    assert broker.bindings(sensor.queue, sensor.exchange) == ROUTING_KEYS
    broker.wait_for_queue(sensor.queue, lambda q: q is not None and q["consumers"] == 1)
    create_rule(broker, sensor, new_rule)
    platform.wait_for_events(new_rule, 2)
    broker.wait_for_queue(sensor.queue, lambda q: q["messages_ready"] == 0
                          and q["messages_unacknowledged"] == 0 and q["consumers"] == 1)


def failed_attempts(sensor, lost_line, reconnected_line):
    """The WARN and ERROR lines between the loss and the reconnection: one per failed attempt."""
    lines = sensor.lines[sensor.position(lost_line) + 1:sensor.position(reconnected_line)]
    return [line["fields"]["message"] for line in lines if line["level"] in ("WARN", "ERROR")]


def test_connections_closed_by_the_operator_are_reconnected(private_broker, platform, start_sensor):
    sensor = start_sensor([interval_rule(1)])
    consuming(sensor)
    platform.wait_for_events(1, 1)
    private_broker.close_all_connections("operator maintenance")
    line, reason = lost(sensor)
    assert "320" in reason or "CONNECTION_FORCED" in reason, reason
    assert "operator maintenance" in reason, reason
    since = sensor.position(line)
    reconnected(sensor, since)
    assert resynchronised(sensor, since) == summary(0, 0, 0, 1)
    assert_consuming_again(private_broker, sensor, platform, new_rule=2)
    assert_never_restarted(platform, 1)


OUTAGE_SECONDS = 10


def test_timers_fire_while_the_node_application_is_stopped(private_broker, platform, start_sensor):
    sensor = start_sensor([interval_rule(1)])
    consuming(sensor)
    platform.wait_for_events(1, 1)
    private_broker.stop_app()
    lost_line, _ = lost(sensor)
    stopped_at = time.time()
    # The outage's length is the scenario itself, not a wait for something to happen.
    time.sleep(OUTAGE_SECONDS)
    started_at = time.time()
    private_broker.start_app()
    line, attempts, seconds = reconnected(sensor, sensor.position(lost_line))

    during = [e for e in platform.events(1) if stopped_at < e["arrived_at"] < started_at]
    assert len(during) >= OUTAGE_SECONDS // 2, f"{len(during)} events during the outage"
    # Counted from the loss or from the first attempt, the outage lasted about as long.
    assert seconds >= OUTAGE_SECONDS - 2 and attempts >= 2, line
    # Refused connections fail at once: a loop without back-off would log hundreds.
    failures = failed_attempts(sensor, lost_line, line)
    assert 1 <= len(failures) <= 20, failures
    assert any("refused" in failure.lower() for failure in failures), failures
    assert resynchronised(sensor, sensor.position(lost_line)) == summary(0, 0, 0, 1)
    assert_consuming_again(private_broker, sensor, platform, new_rule=2)
    assert_never_restarted(platform, 1)


def test_node_killed_and_started_again_on_the_same_port(private_broker, platform, start_sensor):
    sensor = start_sensor([interval_rule(1)])
    consuming(sensor)
    platform.wait_for_events(1, 1)
    private_broker.kill()
    killed_at = time.time()
    lost_line, _ = lost(sensor)
    # The new node starts empty: the exchange, queue and bindings exist again only if the
    # reconnection declared them.
    private_broker.restart()
    restarted_at = time.time()
    reconnected(sensor, sensor.position(lost_line))
    during = [e for e in platform.events(1) if killed_at < e["arrived_at"] < restarted_at]
    assert len(during) >= 2, f"{len(during)} events in {restarted_at - killed_at:.1f} s without a node"
    assert {"name": sensor.queue, "durable": "true"} in private_broker.table("queues", "name", "durable")
    assert_consuming_again(private_broker, sensor, platform, new_rule=2)
    assert_never_restarted(platform, 1)


def test_queue_deleted_by_an_operator_is_declared_again(private_broker, platform, start_sensor):
    sensor = start_sensor([interval_rule(1)])
    consuming(sensor)
    private_broker.delete_queue(sensor.queue)
    lost_line, _ = lost(sensor)
    reconnected(sensor, sensor.position(lost_line))
    assert_consuming_again(private_broker, sensor, platform, new_rule=2)
    assert_never_restarted(platform, 1)


def test_rules_changed_while_the_broker_was_away_are_caught_up(private_broker, platform, start_sensor):
    kept, changed, removed, disabled, added = 1, 2, 3, 4, 5
    sensor = start_sensor([interval_rule(kept), interval_rule(changed), interval_rule(removed),
                           interval_rule(disabled)])
    consuming(sensor)
    for rule_id in (kept, changed, removed, disabled):
        platform.wait_for_events(rule_id, 1)

    private_broker.stop_app()
    lost_line, _ = lost(sensor)
    set_rules(platform, [interval_rule(kept), interval_rule(changed, seconds=2),
                         interval_rule(disabled, enabled=False), interval_rule(added)])
    private_broker.start_app()
    since = sensor.position(lost_line)
    reconnected(sensor, since)
    assert resynchronised(sensor, since) == summary(1, 1, 2, 1)
    caught_up = time.time()

    platform.wait_for_events(added, 2, after=caught_up)
    # A firing already under way when its timer stopped may still land shortly after.
    fresh = platform.wait_for_events(changed, 4, after=caught_up + 1)[:4]
    assert all(e["body"]["payload"]["interval_seconds"] == 2 for e in fresh), fresh
    span = fresh[-1]["arrived_at"] - fresh[0]["arrived_at"]
    assert span > 4.5, f"rule {changed}: 4 firings in {span:.1f} s, so not every 2 s"
    for rule_id in (removed, disabled):
        late = [e for e in platform.events(rule_id) if e["arrived_at"] > caught_up + 2]
        assert late == [], f"rule {rule_id} still fires"
    # The unchanged rule kept its timer: no start or stop for it, its count never reset.
    touched = [m for m in sensor.messages[since:]
               if re.search(rf"(?i)\b(start|stop)\w*\b.*\brule {kept}\b", m)
               and not m.startswith("Interval timer fired")]
    assert touched == []
    assert_never_restarted(platform, kept)


def test_a_frozen_broker_is_noticed_within_two_heartbeats(private_broker, platform, start_sensor):
    sensor = start_sensor([interval_rule(1)], env={"ONDREL_MQ_HEARTBEAT": "1"})
    consuming(sensor)
    private_broker.freeze()
    frozen_at = time.monotonic()
    lost_line, reason = lost(sensor)
    noticed = time.monotonic() - frozen_at
    # Two heartbeats are 2 s; the margin is for a loaded machine, not for the service.
    assert noticed < 15, f"noticed after {noticed:.1f} s"
    assert "heartbeat" in reason.lower(), reason
    platform.wait_for_events(1, 2, after=time.time())
    private_broker.thaw()
    reconnected(sensor, sensor.position(lost_line))
    assert_consuming_again(private_broker, sensor, platform, new_rule=2)


@pytest.mark.parametrize("setting, negotiated", [(None, "30"), ("1", "1"), ("7", "7")])
def test_heartbeat_interval_is_proposed_to_the_broker(private_broker, start_sensor, setting, negotiated):
    sensor = start_sensor(env={"ONDREL_MQ_HEARTBEAT": setting} if setting else {})
    consuming(sensor)
    # The broker proposes 60 s and takes the client's lower value.
    assert private_broker.wait_for_connections(["timeout"]) == [{"timeout": negotiated}]


def listing_requests(platform):
    return [line for line in platform.record()
            if line.get("path") == f"/api/v1/triggers/{INTERVAL}/rules"]


def wait_for_listings(platform, count, timeout):
    deadline = time.monotonic() + timeout
    while len(listing_requests(platform)) < count:
        assert time.monotonic() < deadline, f"{len(listing_requests(platform))} listings, not {count}"
        time.sleep(0.05)
    return listing_requests(platform)


@pytest.mark.parametrize("when", ["consuming", "broker frozen while consuming",
                                  "broker frozen during connect", "initial listing unanswered"])
def test_interrupt_ends_the_service_within_5_s(private_broker, platform, start_sensor, when):
    if when == "initial listing unanswered":
        platform.script("rules", delay_ms=120_000)
    if when == "broker frozen during connect":
        private_broker.freeze()
    sensor = start_sensor([interval_rule(1)])
    if when.endswith("consuming"):
        consuming(sensor)
        platform.wait_for_events(1, 1)
    if when == "broker frozen while consuming":
        private_broker.freeze()
    if when == "broker frozen during connect":
        sensor.wait_for(lambda m: m.startswith("Connecting to RabbitMQ"), timeout=START_SECONDS)
    if when == "initial listing unanswered":
        wait_for_listings(platform, 1, START_SECONDS)

    interrupted = time.monotonic()
    sensor.interrupt()
    try:
        status = sensor.wait(timeout=15)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running 15 s after SIGINT; log: {sensor.messages}")
    elapsed = time.monotonic() - interrupted
    assert status == 0, sensor.stderr
    assert elapsed < 5, f"ended {elapsed:.1f} s after SIGINT"
    messages = sensor.messages
    if when.endswith("consuming"):
        assert messages[-1] == "Timer sensor has shut down gracefully"
        assert "Message consumer stopped" in messages
        # No delivery may start a timer the shutdown has already passed over.
        consumer, timers = messages.index("Message consumer stopped"), messages.index("Shutting down timer manager")
        assert consumer < timers, f"timers shut down (line {timers}) before consuming stopped (line {consumer})"
    if when == "broker frozen while consuming":
        # The stop gives up on the silent broker by design: said, but not as an error.
        assert [line for line in sensor.lines if line["level"] == "ERROR"] == []
        assert any(m.startswith("Stopped without the broker's confirmation: ") for m in messages), messages


def test_a_broker_down_at_start_still_ends_the_process_with_status_1(private_broker, start_sensor):
    # Retrying is for a connection that was up once; at start an operator must hear at once.
    private_broker.stop_app()
    sensor = start_sensor()
    assert sensor.wait(timeout=START_SECONDS) == 1
    assert sensor.stderr.startswith("Error: Failed to connect to RabbitMQ\n"), sensor.stderr


def metric(port, name):
    """The value of a sample without labels on /metrics."""
    _, text = probe(port, "/metrics")
    return next(float(line.split()[1]) for line in text.splitlines() if line.startswith(name + " "))


def test_readiness_names_the_broker_lost_and_comes_back(private_broker, platform, start_sensor):
    port = free_port()
    sensor = start_sensor([interval_rule(1)], env={"ONDREL_METRICS_ADDR": f"127.0.0.1:{port}"})
    consuming(sensor)
    assert probe(port, "/readyz") == (200, "consuming\n")
    private_broker.stop_app()
    lost(sensor)
    status, reason = probe(port, "/readyz")
    assert status == 503 and re.fullmatch(r"broker lost since \d{4}-\d\d-\d\dT[\d:.]+Z\n", reason), reason
    assert metric(port, "ondrel_broker_connected") == 0
    assert probe(port, "/healthz") == (200, "ok\n")
    private_broker.start_app()
    reconnected(sensor, 0)  # logged once it consumes again
    assert probe(port, "/readyz") == (200, "consuming\n")
    assert metric(port, "ondrel_broker_connected") == 1
    assert metric(port, "ondrel_broker_reconnects_total") == 1


def test_a_failing_listing_at_start_is_retried_until_it_answers(private_broker, platform, start_sensor):
    platform.script("rules", statuses=[503])
    port = free_port()
    sensor = start_sensor([interval_rule(1), interval_rule(2)],
                          env={"ONDREL_METRICS_ADDR": f"127.0.0.1:{port}"})
    warning = sensor.wait_for(lambda m: m.startswith("Failed to fetch existing rules: "),
                              timeout=START_SECONDS)
    assert warning["level"] == "WARN" and "503" in warning["fields"]["message"], warning
    consuming(sensor)
    assert probe(port, "/readyz") == (503, "listing failed\n")
    # Lifecycle messages work meanwhile; the platform lists the rule by the time it answers.
    create_rule(private_broker, sensor, 3)
    platform.wait_for_events(3, 1)
    set_rules(platform, [interval_rule(1), interval_rule(2), interval_rule(3)])
    first, second = wait_for_listings(platform, 2, 30)[:2]
    assert platform.events(1) == [] and platform.events(2) == []
    platform.script("rules", statuses=[200])

    assert resynchronised(sensor, 0, timeout=90) == summary(2, 0, 0, 1)
    assert probe(port, "/readyz") == (200, "consuming\n")
    platform.wait_for_events(1, 1)
    platform.wait_for_events(2, 1)
    third = listing_requests(platform)[2]
    # Lower bounds only: a busy machine makes the gaps longer, never shorter.
    assert second["arrived_at"] - first["arrived_at"] > 4, "no back-off before the first retry"
    assert third["arrived_at"] - second["arrived_at"] > 8, "the back-off did not double"
    assert_never_restarted(platform, 3)


def padded_rule_created(rule_id, size):
    """A valid RuleCreated of exactly `size` bytes: parsed, it would start a timer."""
    message = lifecycle("RuleCreated", rule_id, enabled=True,
                        trigger_params={"interval": 1, "unit": "seconds"}, padding="")
    short = len(json.dumps(message).encode())
    message["padding"] = "x" * (size - short)
    body = json.dumps(message).encode()
    assert len(body) == size
    return body


@pytest.mark.parametrize("size, parsed", [
    (MESSAGE_LIMIT, True),
    (MESSAGE_LIMIT + 1, False),
    (2 * MESSAGE_LIMIT, False),
])
def test_a_message_over_1_mib_is_acknowledged_unread(private_broker, platform, start_sensor, size, parsed):
    big, after = 50, 51
    sensor = start_sensor()
    consuming(sensor)
    private_broker.publish(sensor.exchange, "rule.created", padded_rule_created(big, size))
    create_rule(private_broker, sensor, after)
    # Deliveries are handled in turn: by the second firing of the rule created after it, a
    # timer started by the large one would have fired too.
    platform.wait_for_events(after, 2)
    warning = f"Message of {size} bytes is over the limit of {MESSAGE_LIMIT} bytes"
    if parsed:
        platform.wait_for_events(big, 1)
        assert warning not in sensor.messages
    else:
        assert platform.events(big) == []
        [line] = [line for line in sensor.lines if line["fields"]["message"] == warning]
        assert line["level"] == "WARN"
    private_broker.wait_for_queue(sensor.queue, lambda q: q["messages_ready"] == 0
                                  and q["messages_unacknowledged"] == 0)


def test_periodic_resynchronisation_picks_up_rules_without_a_message(private_broker, platform, start_sensor):
    sensor = start_sensor([interval_rule(1)], env={"ONDREL_RESYNC_SECONDS": "2"})
    consuming(sensor)
    # The first listing must have been read before the rules change, or it would list both.
    platform.wait_for_events(1, 1)
    set_rules(platform, [interval_rule(1), interval_rule(2)])
    sensor.wait_for(summary(1, 0, 0, 1), timeout=30)
    platform.wait_for_events(2, 2)
    assert not any(m.startswith(LOST) for m in sensor.messages)
    assert_never_restarted(platform, 1)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def client_certificate(folder, broker):
    """A client key and certificate signed by the node's own CA."""
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=ondrel-sensor-client",
            "-keyout", "client.key", "-out", "client.csr", cwd=folder)
    openssl("x509", "-req", "-in", "client.csr", "-CA", broker.ca_file, "-CAkey", broker.ca_key,
            "-CAcreateserial", "-CAserial", str(folder / "ca.srl"), "-days", "2", "-out", "client.pem",
            cwd=folder)
    return str(folder / "client.pem"), str(folder / "client.key")


@pytest.mark.parametrize("with_client_certificate", [False, True])
def test_amqps_trusts_the_named_ca_file(private_broker, platform, start_sensor, tmp_path,
                                        with_client_certificate):
    env = {"ONDREL_MQ_CA_FILE": private_broker.ca_file}
    subject = ""
    if with_client_certificate:
        certificate, key = client_certificate(tmp_path, private_broker)
        env.update({"ONDREL_MQ_CERT_FILE": certificate, "ONDREL_MQ_KEY_FILE": key})
        subject = "CN=ondrel-sensor-client"
    sensor = start_sensor([interval_rule(1)], env=env, url=private_broker.tls_url)
    consuming(sensor)
    platform.wait_for_events(1, 1)
    assert private_broker.wait_for_connections(["ssl", "peer_cert_subject"]) == [
        {"ssl": "true", "peer_cert_subject": subject}]


@pytest.mark.parametrize("trust", ["another CA", "the system store"])
def test_amqps_with_an_untrusted_certificate_fails_at_start(private_broker, start_sensor, tmp_path, trust):
    env = {}
    if trust == "another CA":
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=not the node's CA", "-keyout", "other.key", "-out", "other.pem",
                cwd=tmp_path)
        env["ONDREL_MQ_CA_FILE"] = str(tmp_path / "other.pem")
    sensor = start_sensor(env=env, url=private_broker.tls_url)
    assert sensor.wait(timeout=START_SECONDS) == 1
    assert "certificate verify failed" in sensor.stderr, sensor.stderr


def test_while_no_broker_answers_a_lone_instance_creates_events_and_a_group_none(
        private_broker, platform, start_sensor, tmp_path):
    """With the whole broker down nobody can prove being the only holder, so a group creates
    nothing from the loss until it is back and the lease won again; a lone instance needs no
    proof and goes on. Counted per rule by the event key."""
    from ledger import Ledger
    from standin import Standin

    rules = [interval_rule(rule) for rule in range(1, 6)]
    lone = start_sensor(rules, env={"ONDREL_MQ_HEARTBEAT": "2"})
    (tmp_path / "group").mkdir()
    group_platform = Standin(tmp_path / "group")
    try:
        set_rules(group_platform, rules)
        grouped = Sensor({
            "ONDREL_API_URL": group_platform.url,
            "ONDREL_API_TOKEN": token(),
            "ONDREL_SENSOR_REF": unique("grouped"),
            "ONDREL_MQ_URL": private_broker.url,
            "ONDREL_MQ_EXCHANGE": unique("exchange"),
            "ONDREL_MQ_HEARTBEAT": "2",
            "ONDREL_GROUP": unique("group"),
        }, ("-l", "info"))
        try:
            grouped.wait_for("Acquired the lease for shard 1/1; creating events", timeout=START_SECONDS)
            consuming(lone)
            time.sleep(3)
            stopped_at = time.time()
            private_broker.stop_app()
            # The outage begins for the instances when the broker closes their connections,
            # which stop_app does some time into its run.
            released = grouped.wait_for(lambda m: m.startswith("Released the lease for shard 1/1"))
            time.sleep(OUTAGE_SECONDS)
            started_at = time.time()
            private_broker.start_app()
            won = grouped.wait_for("Acquired the lease for shard 1/1; creating events",
                                   since=grouped.position(released), timeout=RECONNECT_SECONDS)
            time.sleep(3)
            ended_at = time.time()
        finally:
            grouped.stop()
            group_platform.stop()
        ledgers = {"lone": Ledger(platform.record(), INTERVAL),
                   "group": Ledger(group_platform.record(), INTERVAL)}
    finally:
        if group_platform.process.poll() is None:
            group_platform.stop()

    lost_at = logged_at(released)
    window = range(int(lost_at) + 1, int(started_at))
    figures = {"outage s": round(started_at - lost_at, 1),
               "stop_app to the loss s": round(lost_at - stopped_at, 1),
               "start to lease won s": round(logged_at(won) - started_at, 1)}
    for side, ledger in ledgers.items():
        assert ledger.doubled() == {}, side
        for rule in range(1, 6):
            seconds = ledger.seconds_with_event(rule)
            figures.setdefault(f"{side}: seconds of the outage with events", set()).add(
                sum(second in seconds for second in window))
            figures.setdefault(f"{side}: missing seconds", set()).add(
                max(seconds) - min(seconds) + 1 - len(seconds))
    figures = {key: sorted(value) if isinstance(value, set) else value
               for key, value in figures.items()}
    print(f"\na broker outage: {json.dumps(figures)}")
    assert figures["lone: missing seconds"] == [0], figures
    # Every second of the outage, counted from the loss as the group's are.
    assert figures["lone: seconds of the outage with events"] == [len(window)], figures
    assert figures["group: seconds of the outage with events"] == [0], figures
    # It creates again once the lease is won, and only the outage and the seconds until the
    # win are missing.
    assert all(max(ledgers["group"].seconds_with_event(rule)) >= int(ended_at) - 2
               for rule in range(1, 6))
