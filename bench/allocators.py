"""The allocators side by side on the timer benchmark: glibc's malloc as it is and tuned to two
arenas, mimalloc and jemalloc (as is and handing freed pages back sooner), each put under the same benchmark binary with LD_PRELOAD, which
replaces malloc exactly as linking the library into the service does. Prints one table: CPU
per event, firing precision, delivery lateness, and resident memory at the window's end and at
its peak.

Run through scripts/bench allocators [--seconds N] [--rounds N]; the rounds alternate the
allocators, so a machine that gets busier during the run weighs on each of them alike."""
import argparse
import os
import subprocess
import sys
import tempfile

LIBRARIES = "/usr/lib/x86_64-linux-gnu"
VARIANTS = [
    ("glibc", {}),
    ("glibc, 2 arenas", {"MALLOC_ARENA_MAX": "2"}),
    ("mimalloc", {"LD_PRELOAD": f"{LIBRARIES}/libmimalloc.so.2"}),
    ("jemalloc", {"LD_PRELOAD": f"{LIBRARIES}/libjemalloc.so.2"}),
    # As the service links it: freed pages handed back after a second rather than ten, by a
    # background thread (src/service/jemalloc_settings.cpp).
    ("jemalloc, service", {"LD_PRELOAD": f"{LIBRARIES}/libjemalloc.so.2",
                             "MALLOC_CONF": "narenas:4,tcache_nslots_small_max:16,"
                                            "tcache_nslots_large:4,background_thread:true,"
                                            "dirty_decay_ms:1000,muzzy_decay_ms:0"}),
]
COLUMNS = [
    ("CPU us/event", "delivery_10000x1s", "cpu_per_1000", 1e3, "{:.1f}"),
    ("prec p50 ms", "precision_10000", "precision_p50_ms", 1, "{:.2f}"),
    ("prec p99 ms", "precision_10000", "precision_p99_ms", 1, "{:.2f}"),
    ("prec max ms", "precision_10000", "precision_max_ms", 1, "{:.2f}"),
    ("arrival p99 ms", "delivery_10000x1s", "delivery_p99_ms", 1, "{:.1f}"),
    ("RSS end MiB", "delivery_10000x1s", "rss_bytes", 1 / 2**20, "{:.1f}"),
    ("RSS peak MiB", "delivery_10000x1s", "rss_peak_bytes", 1 / 2**20, "{:.1f}"),
]


def run_variant(timer_bench, environment, seconds):
    with tempfile.NamedTemporaryFile(suffix=".figures") as figures:
        command = [timer_bench, "--cases", "precision,delivery", "--precision-sizes", "10000",
                   "--delivery-timers", "10000", "--wide-timers", "10000", "--wide-period", "1",
                   "--seconds", str(seconds), "--figures-file", figures.name]
        subprocess.run(command, env={**os.environ, **environment}, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        values = {}
        for line in open(figures.name):
            key, name, value = line.split()
            values[(key, name)] = float(value)
        return values


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--seconds", type=int, default=20, help="measured seconds of each case")
    parser.add_argument("--rounds", type=int, default=2, help="runs of each allocator; best shown")
    settings = parser.parse_args()
    timer_bench = os.path.join(settings.build, "bench", "timer_bench")
    with open("/proc/loadavg") as loadavg:
        print(f"cores: {os.cpu_count()}, load average before: {' '.join(loadavg.read().split()[:3])}")
    best = {}
    for _ in range(settings.rounds):
        for name, environment in VARIANTS:
            print(f"allocators: {name} ...", file=sys.stderr, flush=True)
            values = run_variant(timer_bench, environment, settings.seconds)
            kept = best.setdefault(name, values)
            # The least disturbed run is the one with the least CPU per event.
            key = ("delivery_10000x1s", "cpu_per_1000")
            if values.get(key, float("inf")) < kept.get(key, float("inf")):
                best[name] = values
    header = ["allocator"] + [column[0] for column in COLUMNS]
    rows = [header]
    for name, _ in VARIANTS:
        values = best[name]
        row = [name]
        for _, key, figure, scale, form in COLUMNS:
            value = values.get((key, figure))
            row.append("-" if value is None else form.format(value * scale))
        rows.append(row)
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    for row in rows:
        print("  ".join(cell.rjust(width) if i else cell.ljust(width)
                        for i, (cell, width) in enumerate(zip(row, widths))))
    with open("/proc/loadavg") as loadavg:
        print(f"load average after: {' '.join(loadavg.read().split()[:3])}")


if __name__ == "__main__":
    main()
