"""Not collected by the suite (no test_ prefix): bench/slow_cut.sh runs it. A holder cut off
from the broker while the platform is slow, with hundreds of its creations waiting for a turn:
how many of its requests reach the platform after the standby's first event."""
import time

from test_standby import (ACQUIRED, RELEASED, START_SECONDS, events_of, holder_behind_and_standby,
                          set_rules, wait_for_events_of)
from test_standby import start_sensor  # noqa: F401  (the fixture)
from partition import Partition
from service import interval_rule

RULES = list(range(1, 301))
DELAY_MS = 3000


def test_a_cut_holder_sends_nothing_that_waited_once_the_standby_creates(private_broker, platform,
                                                                          start_sensor):
    set_rules(platform, [interval_rule(rule_id) for rule_id in RULES])
    platform.script("events", delay_ms=DELAY_MS)
    with Partition(private_broker.port) as partition:
        old, new = holder_behind_and_standby(start_sensor, private_broker, partition)
        wait_for_events_of(platform, old, RULES[-1], 3)
        partition.cut()
        cut_at = time.time()
        old.wait_for(lambda m: m.startswith(RELEASED), timeout=START_SECONDS)
        new.wait_for(ACQUIRED, timeout=START_SECONDS)
        wait_for_events_of(platform, new, RULES[-1], 3)
        new_first = min(min(events_of(platform, new, r)) for r in RULES if events_of(platform, new, r))
        late = sum(len([t for t in events_of(platform, old, r) if t >= new_first]) for r in RULES)
        old_last = max(max(events_of(platform, old, r)) for r in RULES)
        print(f"\nslow cut: {len(RULES)} rules, platform delay {DELAY_MS} ms: last request of the "
              f"old holder {old_last - cut_at:.2f} s after the cut, first event of the new "
              f"{new_first - cut_at:.2f} s after it; {late} requests of the old holder arrived "
              f"after the new holder's first")
        partition.heal()
