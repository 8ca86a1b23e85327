#!/usr/bin/env bash
# Repeats the group's fault scenarios of tests/e2e/test_standby.py and sums up their figures:
# a holder frozen with SIGSTOP for 10 s and thawed, with a quick and a slow platform (how many
# requests it sent once thawed, and how many rule-seconds both instances created), and a
# holder killed with SIGKILL (how long until the standby's first event).
#
#   bench/standby_faults.sh [BUILD_DIR] [THAW_RUNS] [FAILOVER_RUNS]   defaults: build 20 20
#
# Each thaw run takes about 20 s, each failover run about 10 s, on a private broker node.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
export ONDREL_THAW_RUNS="${2:-20}" ONDREL_FAILOVER_RUNS="${3:-20}"
export ONDREL_BINARY="$build/ondrel-core-timer-sensor" ONDREL_STANDIN="$build/tools/platform-standin"
export ONDREL_CRON_PREVIEW="$build/tools/cron-preview" ONDREL_BUILD_DIR="$build"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

/usr/bin/python3 -m pytest -q -s -p no:cacheprovider "$here/tests/e2e/test_standby.py" \
  -k 'frozen_holder or holder_is_killed' | tee "$log" | grep -E '^\.?(thaw|failover)' || true

python3 - "$log" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
for delay in ("0", "1500"):
    runs = re.findall(rf"thaw \(platform delay {delay} ms, run \d+\): new holder acquired ([\d.]+) s "
                      r"after SIGSTOP; (\d+) requests of the old holder after SIGCONT; (\d+) "
                      r"rule-seconds created by both", text)
    if runs:
        late = [int(r[1]) for r in runs]
        both = [int(r[2]) for r in runs]
        taken = [float(r[0]) for r in runs]
        print(f"thaw, platform delay {delay} ms: {len(runs)} runs; runs with a doubled "
              f"rule-second {sum(1 for b in both if b)}, rule-seconds doubled {sum(both)}; "
              f"requests after SIGCONT {sum(late)}; taken over {min(taken):.2f}-{max(taken):.2f} s "
              f"after SIGSTOP")
failover = [float(v) for v in re.findall(r"failover: first event of the standby ([\d.]+) s", text)]
if failover:
    print(f"failover after SIGKILL: {len(failover)} runs, {min(failover):.2f}-{max(failover):.2f} s "
          f"(median {sorted(failover)[len(failover) // 2]:.2f} s)")
print(re.findall(r"\d+ (?:passed|failed)[^\n]*", text)[-1:] or "no pytest summary")
PY
