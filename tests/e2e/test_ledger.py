"""One event per rule and due second, counted end to end. Two hundred rules fire every second
for about a minute while the platform lists slowly and often, rules are deleted, disabled,
enabled, created and re-created with other parameters by message (the stand-in's rules kept in
line with each), the platform answers 500 to some creations it has already made, and an
operator closes the sensor's broker connection. The stand-in's record, read by each creation's
key, must then show no firing that made two events, none missing for the rules left alone, and
none for a rule after its stop was handled.

The module has a RabbitMQ node of its own, so closing connections disturbs no other test."""
import math
import random
import re
import time

import pytest

from ledger import Ledger
from service import Sensor, consuming, interval_rule, lifecycle, logged_at, token, unique

INTERVAL = "core.intervaltimer"
LISTING_PATH = f"/api/v1/triggers/{INTERVAL}/rules"
SEED = 20270104

LISTED = range(1, 201)  # listed at start, every second
TOUCHED = range(1, 41)  # of those, the ones messages change
CREATED = range(201, 221)  # unknown at start, created by messages
UNTOUCHED = range(41, 201)

# A listing is asked for every 2 s and takes 1.5 s to come: messages often arrive meanwhile.
RESYNC_SECONDS = 2
LISTING_DELAY_MS = 1500
# The mix: a change every STEP_SECONDS for MIX_SECONDS, the connection closed part way.
MIX_SECONDS = 45
STEP_SECONDS = 0.3
CLOSE_AFTER_SECONDS = 20
# About one creation in 40 is answered 500 after the event was made.
COMMITTED_FAILURES = 1 / 40
# Seconds at either end of the run whose firings are not expected of every rule: timers start
# one by one as the first listing is applied, and stop one by one at the interrupt.
EDGE_SECONDS = 2
START_SECONDS = 60

HANDLING = re.compile(r"Handling (RuleCreated|RuleEnabled|RuleDisabled|RuleDeleted): rule_id=(\d+), ")
STARTS = ("RuleCreated", "RuleEnabled")
ROUTING_KEYS = {"RuleCreated": "rule.created", "RuleEnabled": "rule.enabled",
                "RuleDisabled": "rule.disabled", "RuleDeleted": "rule.deleted"}


class RuleBook:
    """The platform's rules as the test changes them: each change goes to the stand-in's
    listing first and is then announced, as a platform commits a change and then publishes it.
    It remembers when each rule was listed enabled, to tell which listings may start it."""

    def __init__(self, platform, broker, exchange):
        self.platform = platform
        self.broker = broker
        self.exchange = exchange
        self.rules = {rule_id: interval_rule(rule_id) for rule_id in LISTED}
        # rule -> [from, until] Unix times it was possibly listed enabled; widened by the time
        # the stand-in's admin route took, so a listing asked meanwhile counts either way.
        self.enabled_spans = {rule_id: [[-math.inf, math.inf]] for rule_id in LISTED}
        self.published = 0
        self.post()

    def post(self):
        listing = {INTERVAL: list(self.rules.values())}
        status, answer = self.platform.admin("POST", "/admin/rules", listing)
        assert status == 200, answer

    def change(self, event_type, rule_id, rule):
        """Sets the rule (None: deleted) on the platform, then publishes the message."""
        was_enabled = self.rules.get(rule_id, {}).get("enabled", False)
        if rule is None:
            self.rules.pop(rule_id, None)
        else:
            self.rules[rule_id] = rule
        now_enabled = rule is not None and rule["enabled"]
        before = time.time()
        self.post()
        after = time.time()
        spans = self.enabled_spans.setdefault(rule_id, [])
        if now_enabled and not was_enabled:
            spans.append([before, math.inf])
        elif was_enabled and not now_enabled:
            spans[-1][1] = after
        fields = {}
        if event_type in STARTS:
            fields["trigger_params"] = rule["trigger_params"]
        if event_type == "RuleCreated":
            fields["enabled"] = True
        self.broker.publish(self.exchange, ROUTING_KEYS[event_type],
                            lifecycle(event_type, rule_id, **fields))
        self.published += 1

    def possibly_listed(self, rule_id, at):
        return any(start <= at <= end for start, end in self.enabled_spans.get(rule_id, []))


def one_change(book, rng):
    """A change a platform could make to one of the rules the mix plays with."""
    rule_id = rng.choice([*TOUCHED, *CREATED])
    rule = book.rules.get(rule_id)
    if rule is None:
        book.change("RuleCreated", rule_id, interval_rule(rule_id, seconds=rng.choice([1, 2])))
        return
    seconds = rule["trigger_params"]["interval"]
    if not rule["enabled"]:
        if rng.random() < 0.7:
            book.change("RuleEnabled", rule_id, interval_rule(rule_id, seconds))
        else:
            book.change("RuleDeleted", rule_id, None)
        return
    roll = rng.random()
    if roll < 0.4:
        book.change("RuleDisabled", rule_id, interval_rule(rule_id, seconds, enabled=False))
    elif roll < 0.7:
        book.change("RuleDeleted", rule_id, None)
    else:
        # Re-created with other parameters: the old rule goes, a new one of the same id comes.
        book.change("RuleDeleted", rule_id, None)
        book.change("RuleCreated", rule_id, interval_rule(rule_id, seconds=3 - seconds))


def close_sensor_connection(broker):
    """Closes the sensor's connection alone, as an operator would, leaving the test's own
    publishing connection to pika be."""
    rows = broker.table("connections", "pid", "client_properties")
    mine = [row["pid"] for row in rows if "rabbitmq-c" in row["client_properties"]]
    assert len(mine) == 1, rows
    broker.ctl("close_connection", mine[0], "ledger test closes")


def committed_failures_script(rng, creations):
    """Statuses for the events route, taken in turn: mostly 201, now and then 500."""
    statuses = [500 if rng.random() < COMMITTED_FAILURES else 201 for _ in range(creations)]
    return statuses + [201]


@pytest.fixture
def start_sensor(private_broker, platform):
    """Starts the sensor on the module's node, with a listing asked for every RESYNC_SECONDS;
    kills it at the end of the test if it still runs."""
    started = []

    def start(exchange):
        sensor = Sensor(
            {
                "ONDREL_API_URL": platform.url,
                "ONDREL_API_TOKEN": token(),
                "ONDREL_SENSOR_REF": unique("sensor"),
                "ONDREL_MQ_URL": private_broker.url,
                "ONDREL_MQ_EXCHANGE": exchange,
                "ONDREL_RESYNC_SECONDS": str(RESYNC_SECONDS),
            },
            ("-l", "info"),
        )
        started.append(sensor)
        return sensor

    yield start
    for sensor in started:
        sensor.stop()


def wait_for_handled(sensor, count, timeout):
    """The position after the `count`-th handled lifecycle message."""
    position = 0
    for _ in range(count):
        line = sensor.wait_for(lambda m: HANDLING.match(m) is not None, since=position, timeout=timeout)
        position = sensor.position(line) + 1
    return position


def whole_record(platform):
    """The record once every line the stand-in has added is written out."""
    kept = platform.kept()
    last = kept[-1]["seq"] if kept else 0
    deadline = time.monotonic() + 10
    while True:
        record = platform.record()
        if record and record[-1]["seq"] >= last:
            return record
        assert time.monotonic() < deadline, f"the record stops at {record[-1]['seq'] if record else 0}"
        time.sleep(0.05)


STEPPED = re.compile(r"Clock stepped forward by ((?:\d+[dhms] ?)+): ")
SPAN_UNITS = {"d": 86400, "h": 3600, "m": 60, "s": 1}


def seconds_the_scheduler_missed(lines):
    """Due seconds the scheduler says it could not keep: a loop kept from running (a machine
    too busy, a suspended process) makes each repeating job fire once for the seconds it
    missed, and logs how far behind it was. Those are the machine's, not the event path's."""
    missed = set()
    for line in lines:
        stepped = STEPPED.match(line["fields"]["message"])
        if stepped:
            behind = sum(int(part[:-1]) * SPAN_UNITS[part[-1]] for part in stepped[1].split())
            now = math.floor(logged_at(line))
            missed.update(range(now - behind - 1, now + 1))
    return missed


SKIPPED = re.compile(r"Skipped (\d+) firings of \d+ rules in the last \d+ s")


def skipped_firings(lines):
    """How many firings the service reported skipping, across the run."""
    return sum(int(match[1]) for match in
               (SKIPPED.match(line["fields"]["message"]) for line in lines) if match)


def stops_and_starts(lines):
    """(stops, starts) handled from lifecycle messages, as {rule: [Unix time, ...]}.

    A stop is handled at the line "Stopped timer for rule N" that follows its message's
    "Handling RuleDeleted/RuleDisabled" line (messages are handled one at a time, so before the
    next "Handling" line); when no timer ran, no such line comes and the "Handling" line itself
    marks the moment. A start is handled at its "Handling RuleCreated/RuleEnabled" line."""
    stops, starts = {}, {}
    pending = None  # (rule, time) of a stop message waiting for its "Stopped timer" line

    def settle():
        if pending is not None:
            stops.setdefault(pending[0], []).append(pending[1])

    for line in lines:
        message = line["fields"]["message"]
        handling = HANDLING.match(message)
        if handling:
            settle()
            pending = None
            kind, rule_id = handling[1], int(handling[2])
            if kind in STARTS:
                starts.setdefault(rule_id, []).append(logged_at(line))
            else:
                pending = (rule_id, logged_at(line))
        elif pending is not None and message == f"Stopped timer for rule {pending[0]}":
            pending = (pending[0], logged_at(line))
            settle()
            pending = None
    settle()
    return stops, starts


def silent_spans(book, stops, starts, listings_asked):
    """{rule: [(from, until)]}: the stretches in which the rule must create no event for a due
    second, from a stop handled (exclusive) to the next moment something may start the rule
    again (inclusive): a start message handled, or a listing asked for after the stop while the
    platform listed the rule enabled, since such a listing is newer than the stop. The rules
    created by message start out stopped."""
    spans = {}
    for rule_id in [*TOUCHED, *CREATED]:
        moments = stops.get(rule_id, [])
        if rule_id in CREATED:
            moments = [-math.inf, *moments]
        for stopped in moments:
            ends = [t for t in starts.get(rule_id, []) if t > stopped]
            ends += [at for at in listings_asked if at > stopped and book.possibly_listed(rule_id, at)]
            spans.setdefault(rule_id, []).append((stopped, min(ends, default=math.inf)))
    return spans


def test_each_firing_makes_one_event_through_listings_failures_and_a_closed_connection(
        private_broker, platform, start_sensor):
    rng = random.Random(SEED)
    # Enough turns for every creation and retry of the run; the last one repeats.
    platform.script("events", statuses=committed_failures_script(rng, 40_000), commit=True)
    platform.script("rules", delay_ms=LISTING_DELAY_MS)
    book = RuleBook(platform, private_broker, unique("exchange"))
    sensor = start_sensor(book.exchange)
    began = logged_at(consuming(sensor, timeout=START_SECONDS))
    platform.wait_for_events(LISTED[-1], 1)

    mix_start = time.monotonic()
    closed = False
    while time.monotonic() - mix_start < MIX_SECONDS:
        if not closed and time.monotonic() - mix_start > CLOSE_AFTER_SECONDS:
            close_sensor_connection(private_broker)
            closed = True
        one_change(book, rng)
        # The pace of the platform's changes is the scenario itself, not a wait for an event.
        time.sleep(STEP_SECONDS)
    sensor.wait_for(lambda m: m.startswith("Reconnected to RabbitMQ after "), timeout=START_SECONDS)
    handled = wait_for_handled(sensor, book.published, timeout=START_SECONDS)
    # A few more seconds, so a rule wrongly started again by a late listing has time to fire.
    platform.wait_for_events(UNTOUCHED[-1], 3, after=logged_at(sensor.lines[handled - 1]))
    sensor.interrupt()
    assert sensor.wait(timeout=30) == 0, sensor.stderr
    ended = logged_at(sensor.wait_for("Shutdown signal received"))

    record = whole_record(platform)
    ledger = Ledger(record, INTERVAL)
    ledger.assert_every_creation_keyed()
    committed = [line for line in record if line.get("path") == "/api/v1/events"
                 and line["status"] == 500 and "event_id" in line]
    assert committed, "the platform made no event it then answered 500 for"

    assert ledger.doubled() == {}

    # Running throughout: listed enabled by the platform from before the sensor started to
    # after it ended and named by no lifecycle message, so nothing gave its timer a reason to
    # stop or start again. Each of its due seconds from EDGE_SECONDS after the sensor began
    # consuming (the first listing applied) to EDGE_SECONDS before the interrupt has an event,
    # since the platform made an event for every creation it received, 500 or not.
    expected = set(range(math.ceil(began) + EDGE_SECONDS, math.floor(ended) - EDGE_SECONDS + 1))
    expected -= seconds_the_scheduler_missed(sensor.lines)
    missing = {rule_id: sorted(expected - ledger.seconds_with_event(rule_id))
               for rule_id in UNTOUCHED}
    missing = {rule_id: seconds for rule_id, seconds in missing.items() if seconds}
    # A firing skipped because its rule's previous one still waited for its turn is the
    # service's answer to a platform (or a machine) that did not keep up, and is reported; only
    # that many seconds may be missing.
    skipped = skipped_firings(sensor.lines)
    assert sum(map(len, missing.values())) <= skipped, (
        f"{len(missing)} rules miss seconds, {skipped} firings were skipped; "
        f"the first: {next(iter(missing.items()))}")

    stops, starts = stops_and_starts(sensor.lines)
    assert sum(map(len, stops.values())) > 10, "the mix stopped too few rules to tell anything"
    listings_asked = [line["arrived_at"] for line in record if line.get("path") == LISTING_PATH]
    late = {}
    for rule_id, spans in silent_spans(book, stops, starts, listings_asked).items():
        seconds = sorted(second for second in ledger.seconds_with_event(rule_id)
                         if any(begin < second <= end for begin, end in spans))
        if seconds:
            late[rule_id] = seconds
    assert late == {}, f"events after a handled stop, by rule and due second: {late}"
