"""One group of six instances over a three-node cluster: three shards of 3,000 one-second
rules, each shard with its holder on one node and its standby on another. Every rule's events
come from one instance at a time, the one its shard's lease names. When the node behind a
shard's lease stops, the shard moves to its standby within the heartbeat's bound, without a
second of overlap, and the old holder stands by once its node is back. The run happens once;
each test looks at one side of what it left."""
import calendar
import json
import re
import time
from types import SimpleNamespace

import pytest

from prometheus_server import free_port
from service import Sensor, http_get as probe, interval_rule, jwt, logged_at, unique
from standin import Standin

INTERVAL = "core.intervaltimer"
SHARDS = 3
# Consecutive ids as platforms number them, and a few at the ends of the signed range, where
# the unsigned reading of an id matters.
RULE_IDS = [*range(1, 2995), -1, -2, -(2**40), 2**53 + 1, -(2**63), 2**63 - 1]
HEARTBEAT = 3
RUN_SECONDS = 60
STOP_AT = 20  # seconds into the run, the node behind shard 1's lease stops ...
RESTART_AT = 35  # ... and starts again
# Generous on purpose: a standby tries every 2 s, a holder gives up after a heartbeat of
# silence, and the suite also runs on two busy cores.
FAILOVER_SECONDS = 2 * HEARTBEAT + 2 + 5
START_SECONDS = 90

ACQUIRED = "Acquired the lease for shard {}/%d; creating events" % SHARDS
STANDING_BY = "Standing by for shard {}/%d: another instance holds the lease" % SHARDS
RELEASED = "Released the lease for shard {}/%d: " % SHARDS

MASK = (1 << 64) - 1


def splitmix64(value):
    z = (value + 0x9E3779B97F4A7C15) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def shard_of(rule_id, count=SHARDS):
    """The shard (from 1) that runs a rule: its id read as an unsigned 64-bit number, mixed."""
    return splitmix64(rule_id & MASK) % count + 1


def fired_at(text):
    """Unix seconds of an RFC 3339 time in UTC such as 2026-12-20T13:26:11.000474178+00:00."""
    match = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?(?:Z|\+00:00)", text)
    assert match, text
    return calendar.timegm((*map(int, match.groups()[:6]), 0, 0, 0)) + float(match[7] or 0)


def metric_values(port, name):
    """The samples of one metric on /metrics: {label text: value}."""
    _, text = probe(port, "/metrics")
    values = {}
    for line in text.splitlines():
        if line.startswith(name + "{") or line.startswith(name + " "):
            sample, value = line.rsplit(" ", 1)
            values[sample[len(name):]] = float(value)
    return values


class Instance:
    """One process of the group: shard `shard` on cluster member `node`, with a token of its
    own, so that the stand-in's record tells whose every event is."""

    def __init__(self, shard, node, url, platform, group, exchange):
        self.shard, self.node = shard, node
        self.name = f"shard{shard}-node{node + 1}"
        now = int(time.time())
        self.token = jwt({"sub": self.name, "iat": now, "exp": now + 3600})
        self.port = free_port()
        self.sensor = Sensor(
            {
                "ONDREL_API_URL": platform.url,
                "ONDREL_API_TOKEN": self.token,
                "ONDREL_SENSOR_REF": unique(self.name),
                "ONDREL_MQ_URL": url,
                "ONDREL_MQ_EXCHANGE": exchange,
                "ONDREL_MQ_HEARTBEAT": str(HEARTBEAT),
                "ONDREL_GROUP": group,
                "ONDREL_SHARD": f"{shard}/{SHARDS}",
                "ONDREL_METRICS_ADDR": f"127.0.0.1:{self.port}",
            },
            ("-l", "info"),
        )

    def wait_for(self, message, since=0, timeout=START_SECONDS):
        line = self.sensor.wait_for(message, timeout=timeout, since=since)
        return self.sensor.position(line)

    def probes(self):
        return {
            "readyz": probe(self.port, "/readyz"),
            "active": metric_values(self.port, "ondrel_active"),
            "firings": metric_values(self.port, "ondrel_firings_total"),
        }


def read_events(record_file, instances):
    """(rule id, instance name, fired at, arrived at) of every event creation recorded, with
    the instance told by the bearer token; read line by line, as the record is large."""
    by_bearer = {f"Bearer {instance.token}": instance.name for instance in instances}
    events = []
    with open(record_file) as record:
        for text in record:
            line = json.loads(text)
            if line.get("path") != "/api/v1/events":
                continue
            body = line["body"]
            events.append((int(body["trigger_instance_id"].removeprefix("rule_")),
                           by_bearer[line["headers"]["authorization"]],
                           fired_at(body["payload"]["fired_at"]), line["arrived_at"]))
    return events


def sleep_until(moment):
    time.sleep(max(0.0, moment - time.time()))


@pytest.fixture(scope="module")
def group_run(cluster, tmp_path_factory):
    """Runs the group for RUN_SECONDS with the failover in the middle; returns what was seen."""
    folder = tmp_path_factory.mktemp("shards")
    platform = Standin(folder)
    status, answer = platform.admin("POST", "/admin/rules",
                                    {INTERVAL: [interval_rule(rule_id) for rule_id in RULE_IDS]})
    assert status == 200, answer
    group, exchange = unique("group"), unique("exchange")
    urls = [node.url for node in cluster.nodes]
    seen = SimpleNamespace(instances={}, holders={}, standbys={})

    def start(shard, node):
        instance = Instance(shard, node, urls[node], platform, group, exchange)
        seen.instances[instance.name] = instance
        return instance

    try:
        # Holders first, shard k's on member k, so that each member starts with one; each
        # standby on the next member round.
        for shard in range(1, SHARDS + 1):
            holder = seen.holders[shard] = start(shard, (shard - 1) % len(urls))
            holder.wait_for(ACQUIRED.format(shard))
        for shard in range(1, SHARDS + 1):
            standby = seen.standbys[shard] = start(shard, shard % len(urls))
            standby.wait_for(STANDING_BY.format(shard))
        began = seen.began = time.time()
        seen.lease_nodes = {shard: cluster.node_of_queue(f"sensor.{group}.lease.{shard}-of-{SHARDS}")
                            for shard in range(1, SHARDS + 1)}
        seen.steady = {name: instance.probes() for name, instance in seen.instances.items()}

        sleep_until(began + STOP_AT)
        seen.stopped_node = cluster.node_of_queue(f"sensor.{group}.lease.1-of-{SHARDS}")
        seen.moved = [shard for shard, node in seen.lease_nodes.items() if node == seen.stopped_node]
        seen.stopping_at = time.time()
        cluster.stop_node(seen.stopped_node)
        seen.phases = {"node stop s": round(time.time() - seen.stopping_at, 1)}
        seen.acquired, released = {}, {}
        for shard in seen.moved:
            seen.acquired[shard] = seen.standbys[shard].wait_for(ACQUIRED.format(shard),
                                                                 timeout=FAILOVER_SECONDS)
            released[shard] = seen.holders[shard].wait_for(
                lambda m, shard=shard: m.startswith(RELEASED.format(shard)), timeout=10)

        sleep_until(began + RESTART_AT)
        starting_at = time.time()
        cluster.start_node(seen.stopped_node)
        seen.phases["node start s"] = round(time.time() - starting_at, 1)
        seen.running_again = cluster.running()
        # The old holder, its node back, finds the lease taken.
        for shard in seen.moved:
            seen.holders[shard].wait_for(STANDING_BY.format(shard), since=released[shard])

        sleep_until(began + RUN_SECONDS)
        seen.phases["run s"] = round(time.time() - began, 1)
        seen.final = {name: instance.probes() for name, instance in seen.instances.items()}
        seen.ended = time.time()
        for instance in seen.instances.values():
            instance.sensor.interrupt()
        seen.statuses = {name: instance.sensor.wait(timeout=30)
                         for name, instance in seen.instances.items()}
        platform.stop()
        seen.events = read_events(platform.record_file, seen.instances.values())
        print(f"\nthe run's phases: {json.dumps(seen.phases)}")
        # What each instance had to say of its lease and beyond the usual, for whoever reads a
        # failure.
        for name, instance in seen.instances.items():
            for line in instance.sensor.lines:
                message = line["fields"]["message"]
                if line.get("level") in ("WARN", "ERROR") or "lease" in message or "shard count" in message:
                    print(f"{name} {line.get('timestamp')} {line['level']} {line['fields']['message']}")
        yield seen
    finally:
        for instance in seen.instances.values():
            instance.sensor.stop()
        if platform.process.poll() is None:
            platform.stop()


def events_by(events, key):
    grouped = {}
    for event in events:
        grouped.setdefault(key(event), []).append(event)
    return grouped


def creators_by_second(events):
    """{(rule id, second of arrival): the instances that created its events then}."""
    creators = {}
    for rule, name, _, arrived in events:
        creators.setdefault((rule, int(arrived)), set()).add(name)
    return creators


def handover(run, shard):
    """The arrival times of the shard's last event from its first holder and of the first from
    its standby, or None for a shard that did not move."""
    if shard not in run.moved:
        return None
    holder, standby = run.holders[shard].name, run.standbys[shard].name
    mine = [(name, arrived) for rule, name, _, arrived in run.events if shard_of(rule) == shard]
    return (max(arrived for name, arrived in mine if name == holder),
            min(arrived for name, arrived in mine if name == standby))


def test_every_rule_belongs_to_one_shard_and_the_split_is_even(group_run):
    per_shard = events_by(RULE_IDS, shard_of)
    assert sorted(per_shard) == list(range(1, SHARDS + 1))
    even = len(RULE_IDS) / SHARDS
    assert all(abs(len(rules) - even) < 0.1 * even for rules in per_shard.values()), \
        {shard: len(rules) for shard, rules in per_shard.items()}
    # Each instance created events for the rules of its own shard only, and the shards
    # together cover the listing.
    shard_of_instance = {name: instance.shard for name, instance in group_run.instances.items()}
    strays = [event for event in group_run.events if shard_of(event[0]) != shard_of_instance[event[1]]]
    assert strays[:5] == [], f"{len(strays)} events for rules of another shard"
    assert {event[0] for event in group_run.events} == set(RULE_IDS)


def test_the_holders_and_standbys_say_what_they_are(group_run):
    for name, instance in group_run.instances.items():
        steady = group_run.steady[name]
        role = "active" if group_run.holders[instance.shard] is instance else "standby"
        label = f"{instance.shard}/{SHARDS}"
        assert steady["readyz"] == (200, f"consuming; {role} for shard {label}\n"), name
        assert steady["active"] == {f'{{shard="{label}"}}': 1.0 if role == "active" else 0.0}, name
    # A standby keeps its timers: they fire and are counted, and create nothing.
    for standby in group_run.standbys.values():
        firings = group_run.final[standby.name]["firings"]
        assert firings.get('{kind="interval",outcome="standby"}', 0) > 0, firings
    for shard, holder in group_run.holders.items():
        # Each lease lives on the member its holder is connected to.
        assert group_run.lease_nodes[shard] == holder.node
    assert group_run.statuses == {name: 0 for name in group_run.instances}


def test_the_shard_behind_the_stopped_node_moves_to_its_standby(group_run, record_property):
    assert group_run.moved == [1], group_run.lease_nodes
    assert group_run.running_again == set(range(SHARDS))
    creators = creators_by_second(group_run.events)
    figures = {}
    for shard in range(1, SHARDS + 1):
        standby = group_run.standbys[shard].name
        moved = handover(group_run, shard)
        if moved is None:
            by_standby = [event for event in group_run.events if event[1] == standby]
            assert by_standby == [], f"shard {shard}: its standby created {len(by_standby)} events"
            continue
        last_of_holder, first_of_standby = moved
        shared = {second for (rule, second), names in creators.items()
                  if len(names) > 1 and shard_of(rule) == shard}
        figures[shard] = {
            "failover gap s": round(first_of_standby - last_of_holder, 3),
            # The time during which both created events: the old holder's last after the new one's first.
            "overlap s": round(max(0.0, last_of_holder - first_of_standby), 3),
            # A hand-over inside one second puts both in it without any firing done twice.
            "seconds with events of both": len(shared),
            "node stop to the standby's first event s": round(first_of_standby - group_run.stopping_at, 3),
        }
        record_property(f"shard {shard} failover", json.dumps(figures[shard]))
        assert last_of_holder < first_of_standby, figures[shard]
        assert first_of_standby - last_of_holder < FAILOVER_SECONDS, figures[shard]
        # Its timers ran all along, so the listing it reads on taking over changes nothing.
        resync = group_run.standbys[shard].sensor.wait_for(
            lambda m: m.startswith("Resynchronised with the platform: "),
            since=group_run.acquired[shard], timeout=0)
        rules = sum(shard_of(rule_id) == shard for rule_id in RULE_IDS)
        assert resync["fields"]["message"].endswith(
            f": 0 started, 0 restarted, 0 stopped, {rules} unchanged"), resync
    print(f"\nfailover in a group of {len(group_run.instances)}, heartbeat {HEARTBEAT} s: "
          f"{json.dumps(figures)}")


def test_each_firing_creates_one_event_from_one_instance(group_run):
    events = group_run.events
    # Per rule and second of arrival, one creator; two only in the second of a hand-over.
    handovers = {shard: handover(group_run, shard) for shard in group_run.moved}
    doubled = {}
    for (rule, second), names in creators_by_second(events).items():
        moved = handovers.get(shard_of(rule))
        if len(names) > 1 and not (moved and int(moved[0]) <= second <= int(moved[1])):
            doubled[(rule, second)] = names
    assert list(doubled.items())[:5] == [], f"{len(doubled)} rule-seconds with events of two instances"

    # Within each creator's run of a rule, one event a second: the count matches the span of
    # its firing times, less the firings the sensors themselves report skipped (a platform
    # that does not keep up), and never more. A firing is never early but may be late: when a
    # run's first and last firings are late by amounts more than half a second apart, as on a
    # busy machine, its span is a second off. One second a run is let pass either way; a gap
    # of two or more is not.
    skipped = sum(final["firings"].get('{kind="interval",outcome="skipped"}', 0)
                  for final in group_run.final.values())
    off = {"missing": 0, "extra": 0, "missing beyond lateness": 0, "extra beyond lateness": 0}
    for own in events_by(events, lambda event: (event[0], event[1])).values():
        times = sorted(fired for _, _, fired, _ in own)
        expected = round(times[-1] - times[0]) + 1
        off["missing"] += max(0, expected - len(times))
        off["extra"] += max(0, len(times) - expected)
        off["missing beyond lateness"] += max(0, expected - len(times) - 1)
        off["extra beyond lateness"] += max(0, len(times) - expected - 1)
    print(f"\nevents: {len(events)} from {len(group_run.instances)} instances over "
          f"{group_run.ended - group_run.began:.0f} s; {json.dumps(off)}, skipped by the sensors "
          f"{skipped:.0f}")
    assert off["extra beyond lateness"] == 0, off
    assert off["missing beyond lateness"] <= skipped, (off, skipped)
    # And every rule was still firing at the end of the run.
    last = {}
    for rule, _, fired, _ in events:
        last[rule] = max(last.get(rule, fired), fired)
    late = [rule for rule in RULE_IDS if last[rule] < group_run.ended - 5]
    assert late[:5] == [], f"{len(late)} rules stopped firing before the end"


# Every instance below is given the whole cluster, as ONDREL_MQ_URL lists it.
LISTED_RULES = list(range(1, 21))
# The standby takes over at its next try, every 2 s, after the holder is killed; the rest is
# room for two busy cores. The nodes stay down longer than that, so a standby that could reach
# none of the running ones would miss every second until they came back.
LISTED_FAILOVER_SECONDS = 2 + 5
NODES_DOWN_SECONDS = 3 * LISTED_FAILOVER_SECONDS


def missing_seconds(ledger, rules):
    """{rule: the due seconds between its first and last event that have no event}."""
    missing = {}
    for rule in rules:
        seconds = ledger.seconds_with_event(rule)
        assert seconds, f"no event for rule {rule}"
        missing[rule] = max(seconds) - min(seconds) + 1 - len(seconds)
    return missing


@pytest.fixture(scope="module")
def listed_run(cluster, tmp_path_factory):
    """After the group run: a holder and a standby of one shard, and a lone instance, each
    with the three addresses. Every node but the one behind the lease stops, so whichever the
    standby was using is gone, the holder is then killed, and the nodes come back after
    NODES_DOWN_SECONDS."""
    from ledger import Ledger

    assert cluster.running() == set(range(len(cluster.nodes)))
    urls = [node.url for node in cluster.nodes]
    folder = tmp_path_factory.mktemp("listed")
    platforms = {}
    for side in ("group", "lone"):
        (folder / side).mkdir()
        platforms[side] = Standin(folder / side)
        status, answer = platforms[side].admin(
            "POST", "/admin/rules", {INTERVAL: [interval_rule(rule) for rule in LISTED_RULES]})
        assert status == 200, answer
    group, exchange = unique("group"), unique("exchange")

    def start(name, side, grouped):
        env = {
            "ONDREL_API_URL": platforms[side].url,
            "ONDREL_API_TOKEN": jwt({"iat": int(time.time()), "exp": int(time.time()) + 3600}),
            "ONDREL_SENSOR_REF": unique(name),
            "ONDREL_MQ_URL": ",".join(urls),
            "ONDREL_MQ_EXCHANGE": exchange,
            "ONDREL_MQ_HEARTBEAT": str(HEARTBEAT),
        }
        if grouped:
            env["ONDREL_GROUP"] = group
        return Sensor(env, ("-l", "debug"))

    seen = SimpleNamespace(figures={})
    sensors = {}
    try:
        sensors["holder"] = start("holder", "group", True)
        sensors["holder"].wait_for("Acquired the lease for shard 1/1; creating events", timeout=60)
        sensors["standby"] = start("standby", "group", True)
        sensors["standby"].wait_for("Standing by for shard 1/1: another instance holds the lease",
                                    timeout=60)
        sensors["lone"] = start("lone", "lone", False)
        sensors["lone"].wait_for(lambda m: m.startswith("Started consuming messages"), timeout=60)
        time.sleep(3)

        lease_node = cluster.node_of_queue(f"sensor.{group}.lease.1-of-1")
        stopping_at = time.time()
        for node in range(len(urls)):
            if node != lease_node:
                cluster.stop_node(node)
        seen.figures["nodes stop s"] = round(time.time() - stopping_at, 1)
        time.sleep(2.5)  # past the standby's next try, which goes to the node left if it must

        sensors["holder"].process.kill()
        killed_at = time.time()
        acquired = sensors["standby"].wait_for("Acquired the lease for shard 1/1; creating events",
                                               timeout=NODES_DOWN_SECONDS)
        seen.figures["kill to acquired s"] = round(logged_at(acquired) - killed_at, 2)
        seen.figures["standby's lease moved"] = any(
            m.startswith("Lease connection for shard 1/1 to ") for m in sensors["standby"].messages)

        sleep_until(killed_at + NODES_DOWN_SECONDS)
        for node in range(len(urls)):
            if node != lease_node:
                cluster.start_node(node)
        seen.figures["nodes down s"] = round(time.time() - stopping_at, 1)
        # A lone instance whose node stopped connects again once its queue's node is back.
        if any(m.startswith("Connection to RabbitMQ lost") for m in sensors["lone"].messages):
            sensors["lone"].wait_for(lambda m: m.startswith("Reconnected to RabbitMQ after "),
                                     timeout=60)
        time.sleep(3)
        for name in ("standby", "lone"):
            sensors[name].interrupt()
        seen.statuses = {name: sensors[name].wait(timeout=30) for name in ("standby", "lone")}
        seen.logs = {name: sensor.messages for name, sensor in sensors.items()}
        for platform in platforms.values():
            platform.stop()
        seen.ledgers = {side: Ledger(platform.record(), INTERVAL)
                        for side, platform in platforms.items()}
        yield seen
    finally:
        for sensor in sensors.values():
            sensor.stop()
        for platform in platforms.values():
            if platform.process.poll() is None:
                platform.stop()


def test_with_every_address_the_standby_takes_over_while_its_node_is_down(listed_run):
    figures = dict(listed_run.figures)
    ledger = listed_run.ledgers["group"]
    ledger.assert_every_creation_keyed()
    missing = missing_seconds(ledger, LISTED_RULES)
    figures["missing seconds per rule"] = sorted(set(missing.values()))
    print(f"\na standby with the cluster's addresses, its node stopped and the holder killed: "
          f"{json.dumps(figures)}")
    assert ledger.doubled() == {}
    assert figures["kill to acquired s"] < LISTED_FAILOVER_SECONDS, figures
    # No catch-up: the seconds from the kill to the standby's first firing have no event,
    # and no more than those.
    assert max(missing.values()) < LISTED_FAILOVER_SECONDS, figures
    assert listed_run.statuses["standby"] == 0


def test_a_lone_instance_with_every_address_misses_no_second(listed_run):
    ledger = listed_run.ledgers["lone"]
    ledger.assert_every_creation_keyed()
    missing = missing_seconds(ledger, LISTED_RULES)
    assert ledger.doubled() == {}
    assert set(missing.values()) == {0}, missing
    assert listed_run.statuses["lone"] == 0
