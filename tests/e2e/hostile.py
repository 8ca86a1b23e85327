"""A seeded burst of rule lifecycle deliveries, valid ones mixed with every kind of bad input a
broker can carry, and what the sensor must make of it: for each delivery the log outcome it
produces at info level, and for the valid ones their effect on the set of running timers."""
import json
import random

MIB = 1 << 20
DEEP = 100_000
INTERVAL = "core.intervaltimer"
TIMESTAMP = "2026-01-01T00:00:00Z"
I64_MAX = 2**63 - 1
I64_MIN = -(2**63)

# What one delivery leaves in an info-level log; "ignored" leaves nothing there.
NOT_JSON = "Failed to parse message as JSON: "
NOT_EVENT = "Failed to parse message as RuleLifecycleEvent: "
HANDLED = "Handling Rule"
IGNORED = "ignored"
# A body over the sensor's limit of one mebibyte is acknowledged unread.
OVERSIZED = "Message of "

ROUTING_KEYS = {
    "RuleCreated": "rule.created",
    "RuleEnabled": "rule.enabled",
    "RuleDisabled": "rule.disabled",
    "RuleDeleted": "rule.deleted",
}


class Delivery:
    def __init__(self, body, outcome, routing_key="rule.enabled"):
        self.body = body if isinstance(body, bytes) else body.encode()
        self.outcome = outcome
        self.routing_key = routing_key


def message(event_type, rule_id, **fields):
    value = {
        "event_type": event_type,
        "rule_id": rule_id,
        "rule_ref": f"burst.rule_{rule_id}",
        "trigger_type": INTERVAL,
        "timestamp": TIMESTAMP,
    }
    value.update(fields)
    return value


def without(value, name):
    return {key: member for key, member in value.items() if key != name}


def text(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Burst:
    """Builds the deliveries in order while tracking which rules must end with a timer.

    `slow` rules get hour-long intervals, so they never fire while the test runs; `fast` rules
    fire every second, so that whether their timer runs can be seen in the platform's record."""

    def __init__(self, seed, slow, fast):
        self.rng = random.Random(seed)
        self.slow = list(slow)
        self.fast = list(fast)
        self.running = set(self.fast)  # the fast rules start with the sensor
        self.deliveries = []

    # The valid messages and their effects.

    def params_for(self, rule_id):
        if rule_id in self.fast:
            return {"interval": 1, "unit": "seconds"}
        return self.rng.choice([
            {"interval": 3600},
            {"interval": 60, "unit": "minutes"},
            {"unit": {"hours": None}, "interval": 1},
            {"interval": 1, "unit": "days", "expression": "ignored here"},
            {"interval": 2**64 - 1},  # never due, but a timer all the same
        ])

    def add(self, value, outcome=HANDLED, key=None):
        """Adds a delivery of `value`, a JSON value or the body's own text."""
        if key is None:
            tag = value.get("event_type") if isinstance(value, dict) else None
            key = ROUTING_KEYS.get(tag, "rule.enabled")
        body = value if isinstance(value, (str, bytes)) else text(value)
        delivery = Delivery(body, outcome, key)
        assert (len(delivery.body) > MIB) == (outcome == OVERSIZED), (len(delivery.body), outcome)
        self.deliveries.append(delivery)

    def start(self, rule_id, event_type=None):
        event_type = event_type or self.rng.choice(["RuleCreated", "RuleEnabled"])
        fields = {"trigger_params": self.params_for(rule_id)}
        if event_type == "RuleCreated":
            fields["enabled"] = True
        self.add(message(event_type, rule_id, **fields))
        self.running.add(rule_id)

    def stop(self, rule_id, event_type=None):
        self.add(message(event_type or self.rng.choice(["RuleDisabled", "RuleDeleted"]), rule_id))
        self.running.discard(rule_id)

    def valid(self, rule_id):
        """One valid message for the rule, in one of the shapes a platform may send."""
        rng = self.rng
        shape = rng.randrange(12)
        if shape < 4:
            self.start(rule_id)
        elif shape < 7:
            self.stop(rule_id)
        elif shape == 7:
            # A created rule that is disabled starts nothing and leaves a running timer alone.
            params = self.params_for(rule_id)
            self.add(message("RuleCreated", rule_id, enabled=False, trigger_params=params))
        elif shape == 8:
            # The tag last, unknown members, and the alternative's foreign fields are skipped.
            value = message("RuleDisabled", rule_id, trigger_params={"interval": 5}, enabled=True,
                            extra=[1, {}])
            tag = value.pop("event_type")
            value["event_type"] = tag
            self.add(value)
            self.running.discard(rule_id)
        elif shape == 9:
            # The array form: the tag, then the fields in declared order.
            params = self.params_for(rule_id)
            self.add(["RuleEnabled", rule_id, f"burst.rule_{rule_id}", INTERVAL, params, TIMESTAMP])
            self.running.add(rule_id)
        elif shape == 10:
            # A member named twice keeps its last value: the first rule is left alone.
            other = rng.choice(self.slow)
            self.add(f'{{"event_type":"RuleDeleted","rule_id":{other},"rule_ref":"r",'
                     f'"trigger_type":"{INTERVAL}","timestamp":"{TIMESTAMP}","rule_id":{rule_id}}}',
                     key="rule.deleted")
            self.running.discard(rule_id)
        else:
            # Names in any script, written raw or escaped, surrogate pairs included.
            ref = rng.choice(["règle ✓ 🚀", "\\u00e9\\ud83d\\ude80", "tab\\tquote\\\"back\\\\"])
            self.add(f'{{"event_type":"RuleDeleted","rule_id":{rule_id},"rule_ref":"{ref}",'
                     f'"trigger_type":"{INTERVAL}","timestamp":"2026-01-01t12:30:00+02:00"}}',
                     key="rule.deleted")
            self.running.discard(rule_id)

    def handled_without_effect(self, rule_id):
        """Valid messages whose handling fails before the rule's timer is touched."""
        params = self.rng.choice([
            None,  # absent
            {"interval": "5"},
            {"interval": 5.0},
            {"interval": -1},
            {"interval": 123456789012345678901234567890},  # read as a float
            {"interval": 5, "unit": "Minutes"},
            {"interval": 5, "unit": None},
            [],
        ])
        fields = {} if params is None else {"trigger_params": params}
        self.add(message("RuleEnabled", rule_id, **fields))

    def refused_start(self, rule_id):
        """Parameters that pass the derivation and that the timer manager refuses: the rule's
        old timer is stopped first, so it is left with none."""
        params = self.rng.choice([
            {"interval": 0},
            {"interval": 0, "unit": "days"},
            {"interval": 2**64 - 1, "unit": "days"},  # too many seconds
        ])
        self.add(message("RuleEnabled", rule_id, trigger_params=params))
        self.running.discard(rule_id)

    def other_trigger(self, rule_id):
        trigger = self.rng.choice(
            ["core.crontimer", "core.datetimetimer", "core.timer", "Core.IntervalTimer"])
        event_type = self.rng.choice(["RuleEnabled", "RuleDisabled", "RuleDeleted"])
        fields = {"trigger_params": {"interval": 1}} if event_type == "RuleEnabled" else {}
        # "core.timer" passes the filter: its stops take effect, its starts fail as an unknown
        # timer kind.
        outcome = HANDLED if trigger == "core.timer" else IGNORED
        self.add(message(event_type, rule_id, trigger_type=trigger, **fields), outcome)
        if outcome == HANDLED and event_type != "RuleEnabled":
            self.running.discard(rule_id)

    # Bad input: bodies that are no JSON at all.

    def not_json(self):
        rng = self.rng
        good = text(message("RuleEnabled", rng.choice(self.slow), trigger_params={"interval": 3600}))
        choices = [
            lambda: bytes([rng.randrange(0x80, 0x100)]) + rng.randbytes(rng.randrange(0, 4096)),
            lambda: good[: rng.randrange(len(good) - 1)],
            lambda: good + rng.choice([" x", "}", "{}", "\x00"]),
            lambda: good.replace('"rule_id":', '"rule_id":1e999999,"x":', 1),
            lambda: good.replace("3600", "-1e999999"),
            lambda: "[" * DEEP + "]" * DEEP,
            lambda: '{"a":' * DEEP + "1" + "}" * DEEP,
            lambda: good.replace('{"interval":3600}', "[" * DEEP + "]" * DEEP),
            # Lone or mismatched surrogate escapes.
            lambda: good.replace("burst.rule", rng.choice(["\\ud800", "\\udc00x", "\\ud83d\\u0041"]),
                                 1),
            # Bytes that are no UTF-8: a stray byte, an overlong form, an encoded surrogate, a
            # truncated sequence, a lone continuation, a code point past U+10FFFF.
            lambda: good.encode().replace(b"burst.rule", rng.choice(
                [b"\xff", b"\xc0\xaf", b"\xed\xa0\x80", b"\xe2\x82", b"\x80", b"\xf4\x90\x80\x80"]), 1),
            lambda: rng.choice(["", " ", "NaN", "Infinity", "{'a': 1}", '{"a":1,}', "[1,]", "/*c*/{}",
                                "tru", '{"a" 1}', '"unterminated', "\ufeff{}", "01", "1.", "-", ".5",
                                '"\x01"']),
        ]
        return choices[rng.randrange(len(choices))]()

    # Bad input: JSON that is no lifecycle event.

    def not_event(self):
        rng = self.rng
        rule_id = rng.choice(self.slow)
        wrong_fields = [
            {"rule_id": str(rule_id)}, {"rule_id": float(rule_id)}, {"rule_id": True},
            {"rule_id": None}, {"rule_id": I64_MAX + 1}, {"rule_id": I64_MIN - 1},
            {"rule_id": 123456789012345678901234567890},
            {"event_type": 3}, {"event_type": "ruleEnabled"}, {"event_type": None}, {"rule_ref": 5},
            {"trigger_type": None}, {"timestamp": 0}, {"timestamp": "yesterday"},
            {"timestamp": "2026-01-01T00:00:00"}, {"timestamp": "2026-02-30T00:00:00Z"},
        ]
        choices = [
            lambda: {**message(rng.choice(list(ROUTING_KEYS)), rule_id,
                               trigger_params={"interval": 1}, enabled=True),
                     **rng.choice(wrong_fields)},
            lambda: without(message("RuleDeleted", rule_id), rng.choice(
                ["event_type", "rule_id", "rule_ref", "trigger_type", "timestamp"])),
            lambda: message("RuleCreated", rule_id, trigger_params={"interval": 1}),  # no "enabled"
            lambda: rng.choice(
                [None, True, 0, -1.5, "RuleEnabled", [], {}, [[]], [None], {"event_type": {}}]),
            lambda: ["RuleDeleted", rule_id, "r", INTERVAL],  # one element short
            lambda: ["RuleDeleted", rule_id, "r", INTERVAL, TIMESTAMP, "one more"],
            lambda: [[[[[[[[[[rule_id]]]]]]]]]],
        ]
        return choices[rng.randrange(len(choices))]()

    def add_hostile(self):
        if self.rng.random() < 0.55:
            self.add(self.not_json(), NOT_JSON)
        else:
            self.add(text(self.not_event()), NOT_EVENT)

    def add_big(self):
        """Bodies of about a mebibyte, on either side of the limit: noise, nesting, and valid
        messages carrying bulk."""
        rng = self.rng
        rule_id = rng.choice(self.slow)
        kind = rng.randrange(6)
        # Room for the rest of a message beside its bulk, so the whole stays within the limit.
        under = MIB - 1024
        if kind == 0:
            self.add(b"\xfe" + rng.randbytes(MIB), OVERSIZED)
        elif kind == 1:
            self.add("[" * MIB, NOT_JSON)
        elif kind == 2:
            body = text(message("RuleDeleted", rule_id, rule_ref="x" * under)).encode()
            self.add(body.replace(b"xxxx", b"x\xffxx", 1), NOT_JSON)
        elif kind == 3:
            self.add(text(message("RuleDeleted", rule_id, timestamp="t" * MIB)), OVERSIZED)
        elif kind == 4:
            self.add(message("RuleDisabled", rule_id, bulk=["y" * 1000] * 1000))
            self.running.discard(rule_id)
        else:
            params = self.params_for(rule_id)
            self.add(message("RuleEnabled", rule_id, rule_ref="z" * under, trigger_params=params))
            self.running.add(rule_id)

    def build(self, count, big):
        """`count` deliveries, `big` of them of a mebibyte or more, in a random order."""
        rng = self.rng
        ids = self.slow + self.fast + [I64_MAX, I64_MIN, 0, -1]
        big_at = set(rng.sample(range(count), big))
        for index in range(count):
            if index in big_at:
                self.add_big()
                continue
            roll = rng.random()
            rule_id = rng.choice(ids)
            if roll < 0.40:
                self.valid(rule_id)
            elif roll < 0.45:
                self.handled_without_effect(rule_id)
            elif roll < 0.47:
                if rule_id not in self.fast:
                    self.refused_start(rule_id)
                else:
                    self.valid(rule_id)
            elif roll < 0.52:
                self.other_trigger(rule_id)
            else:
                self.add_hostile()
        return self.deliveries
