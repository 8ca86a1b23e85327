#!/usr/bin/env bash
# A group's holder cut off from the broker (a proxy that drops its traffic both ways) while the
# platform answers each creation after 3 s and hundreds of creations wait for a turn: how many
# of the old holder's requests still reach the platform once the standby creates events.
#
#   bench/slow_cut.sh [BUILD_DIR] [RUNS]   defaults: build 3
#
# Each run takes about 75 s, on a private broker node.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs="${2:-3}"
export ONDREL_BINARY="$build/ondrel-core-timer-sensor" ONDREL_STANDIN="$build/tools/platform-standin"
export ONDREL_CRON_PREVIEW="$build/tools/cron-preview" ONDREL_BUILD_DIR="$build"
cd "$here/tests/e2e"
for _ in $(seq "$runs"); do
  /usr/bin/python3 -m pytest -q -s -p no:cacheprovider measure_slow_cut.py | grep '^slow cut' || true
done
