"""The events the stand-in recorded, by the key each creation carries: one entry per rule and
due second, holding the ids of the events created for it. A firing's attempts share one key, so
the platform creates at most one event for it however often it is tried; a second event for one
rule and second means two firings, or a key that changed between attempts."""
import datetime
from collections import defaultdict

KEY_HEADER = "idempotency-key"  # the record's header names are lower case
EVENTS_PATH = "/api/v1/events"


def unix_second(rfc3339):
    """The Unix second of an RFC 3339 time in UTC without fraction, as the key carries it."""
    assert rfc3339.endswith("Z") and "." not in rfc3339, f"not a whole second in UTC: {rfc3339!r}"
    moment = datetime.datetime.fromisoformat(rfc3339[:-1] + "+00:00")
    return int(moment.timestamp())


def read_key(value):
    """(trigger type, rule id, due Unix second) of a key: a Structured Field string, quotes
    included, of `<trigger type>:<rule id>:<due second in RFC 3339>`."""
    assert len(value) >= 2 and value[0] == value[-1] == '"', f"not a quoted string: {value!r}"
    inner = value[1:-1]
    assert '"' not in inner and "\\" not in inner, f"escapes in a key: {value!r}"
    trigger_type, rule_id, due = inner.split(":", 2)
    return trigger_type, int(rule_id), unix_second(due)


def rule_of(body):
    instance = body["trigger_instance_id"]
    assert instance.startswith("rule_"), instance
    return int(instance[len("rule_"):])


class Ledger:
    """Built from the record's lines; every event creation must carry a key that names the
    rule and trigger type its body names."""

    def __init__(self, record, trigger_type):
        self.events = defaultdict(set)  # (rule id, due second) -> ids of events created
        self.unkeyed = []
        self.attempts = 0
        for line in record:
            if line.get("event") != "request" or line.get("path") != EVENTS_PATH:
                continue
            self.attempts += 1
            key = line["headers"].get(KEY_HEADER)
            if key is None:
                self.unkeyed.append(line)
                continue
            keyed_type, rule_id, due = read_key(key)
            assert (keyed_type, rule_id) == (trigger_type, rule_of(line["body"])), (key, line["body"])
            if "event_id" in line:
                self.events[(rule_id, due)].add(line["event_id"])
            else:
                # No event came of this attempt, but its firing was due all the same.
                self.events.setdefault((rule_id, due), set())

    def assert_every_creation_keyed(self):
        assert self.attempts > 0, "no event creation was recorded"
        assert self.unkeyed == [], (
            f"{len(self.unkeyed)} of {self.attempts} event creations carry no {KEY_HEADER} "
            f"header; the first: {self.unkeyed[0]['headers']}")

    def doubled(self):
        """(rule, second) -> ids where more than one event was created for one firing."""
        return {entry: ids for entry, ids in self.events.items() if len(ids) > 1}

    def seconds_with_event(self, rule_id):
        return {second for (rule, second), ids in self.events.items() if rule == rule_id and ids}
