"""The service's benchmarks, each figure beside its anchor measured in the same run and the
goal it is held to: the lifecycle message rate through the broker, the time to all timers
running with many existing rules, and the whole service posting events under load.

Run through scripts/bench service; --help lists the options for shorter runs."""
import argparse
import os
import shutil
import sys

from bench_processes import Broker, scratch
from lifecycle_rate import bare_rate, sensor_rate
from service_load import GRACE, RSS_LIMIT_KIB, SHUTDOWN_LIMIT, engine_rate, run_load, sensor_handles
from startup_time import time_to_running


def load_average():
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def seconds(value):
    return "not arrived" if value == float("inf") else f"{value:.3f} s"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, figure, anchor, goal, met):
        self.rows.append((what, figure, anchor, goal, "" if met is None else ("yes" if met else "NO")))

    def print(self):
        header = ("measure", "figure", "anchor (same run)", "goal", "met")
        widths = [max(len(str(row[i])) for row in [header, *self.rows]) for i in range(len(header))]
        for row in [header, tuple("-" * w for w in widths), *self.rows]:
            print("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip())
        sys.stdout.flush()


def lifecycle(settings, broker, folder, table):
    count = settings.messages
    bare = max(bare_rate(settings, broker, count) for _ in range(settings.repeat))
    table.add(f"bare rabbitmq-c consumer, {count} msgs", f"{bare:,.0f} msg/s", "", "", None)
    for level in settings.levels:
        rate = max(sensor_rate(settings, broker, folder, count, level) for _ in range(settings.repeat))
        goal = max(bare / 3, 10_000)
        table.add(f"lifecycle msgs handled, log {level}", f"{rate:,.0f} msg/s", f"{rate / bare:.0%} of bare",
                  f">= {goal:,.0f} msg/s (bare/3, 10k)", rate >= goal)


def startup(settings, broker, folder, table):
    full = settings.full_records
    runs = [time_to_running(settings, broker, folder, settings.rules, full, settings.zoned_cron)
            for _ in range(settings.repeat)]
    best = min(runs, key=lambda run: run["running"])
    if settings.zoned_cron:
        # As many interval rules, started in the same minutes, tell the cron engine's share
        # from what the machine's load does to every start.
        interval = min(time_to_running(settings, broker, folder, settings.rules)["running"]
                       for _ in range(settings.repeat))
        table.add(f"rules answer -> {settings.rules} cron timers in 8 zones running",
                  f"{best['running']:.3f} s", f"{settings.rules} interval timers {interval:.3f} s", "< 3 s",
                  best["running"] < 3.0)
        table.add("  rules read", f"{best['read']:.3f} s", "", "", None)
    elif full:
        listing = f"{best['listing_bytes'] / 1e6:.1f} MB"
        table.add(f"full records ({listing}) -> {best['enabled']} of {settings.rules} timers running",
                  f"{best['running']:.3f} s", f"rules read in {best['read']:.3f} s", "<= 3 s", best["running"] <= 3.0)
        table.add("  VmHWM, peak of the whole process", f"{best['peak_kib'] / 1024:.1f} MiB",
                  f"{best['peak_kib'] / 1024 / (best['listing_bytes'] / 1e6):.2f} MiB per MB of listing",
                  "< 512 MiB", best["peak_kib"] < 512 * 1024)
    else:
        table.add(f"rules answer -> {settings.rules} timers running", f"{best['running']:.3f} s",
                  f"rules read in {best['read']:.3f} s", "<= 1 s", best["running"] <= 1.0)
    table.add("  VmRSS with them running", f"{best['rss_kib'] / 1024:.1f} MiB", "", "", None)


def load(settings, broker, folder, table):
    if settings.metrics_rounds:
        for rules in settings.load_rules:
            metrics_cost(settings, broker, folder, table, rules)
        return
    rate, rates = engine_rate(settings, folder)
    tried = ", ".join(f"{n} in flight {r:,.0f}/s" for n, r in sorted(rates.items()))
    table.add(f"HTTP engine alone, {sensor_handles()} handles", f"{rate:,.0f} creations/s", tried, "", None)
    for rules in settings.load_rules:
        load_of(settings, broker, folder, table, rules, rate)


def metrics_cost(settings, broker, folder, table, rules):
    """CPU per event with the metrics off and on, in alternating runs so that what else the
    machine does falls on both alike; the median of each."""
    cpu = {False: [], True: []}
    scrapes = []
    for _ in range(settings.metrics_rounds):
        for metrics in (False, True):
            figures = run_load(settings, broker, folder, rules, settings.duration, settings.warm_up,
                               settings.load_level, metrics=metrics)
            cpu[metrics].append(figures["cpu_per_1000"])
            if metrics:
                scrapes.append(figures["scrapes"])
    off, on = (sorted(runs)[len(runs) // 2] for runs in (cpu[False], cpu[True]))
    runs = lambda values: ", ".join(f"{v:.4f}" for v in values)
    what = f"{rules} 1-s rules, {settings.duration} s, log {settings.load_level}"
    table.add(f"{what}: CPU per 1,000 events, metrics off", f"{off:.4f} s", f"runs {runs(cpu[False])}", "", None)
    table.add("  metrics on, scraped every second", f"{on:.4f} s",
              f"runs {runs(cpu[True])}; {min(scrapes)}+ scrapes a run", "", None)
    table.add("  difference", f"{(on - off) / off:+.1%}", "", "< 5 %", (on - off) / off < 0.05)


def load_of(settings, broker, folder, table, rules, rate):
    floor = rules / rate
    figures = run_load(settings, broker, folder, rules, settings.duration, settings.warm_up,
                       settings.load_level)
    anchor = f"floor {floor:.3f} s = {rules}/{rate:,.0f}"
    span = figures["measured_seconds"]
    cut = "" if span >= settings.duration - 1 else f" (ended at {span} s: VmRSS over {RSS_LIMIT_KIB >> 20} GiB)"
    what = f"{rules} 1-s rules, {span} s{cut}, log {settings.load_level}"
    table.add(f"{what}: events/s", f"{figures['events_per_second']:,.0f}",
              f"fewest in a second {figures['fewest_in_a_second']}", f">= {rules:,} every second",
              figures["fewest_in_a_second"] >= rules)
    table.add("  due in the span, never arrived", f"{figures['missing']}", f"within {GRACE} s after it", "0",
              figures["missing"] == 0)
    table.add("  lateness p50", seconds(figures["p50"]), anchor, "", None)
    table.add("  lateness p99", seconds(figures["p99"]), anchor, f"<= {1.25 * floor:.3f} s (1.25 x floor)",
              figures["p99"] <= 1.25 * floor)
    table.add("  lateness max", seconds(figures["max"]), anchor, "", None)
    table.add("  lost / duplicated", f"{figures['lost']} / {figures['duplicated']}",
              f"{figures['rules_posting']} rules posted", "0 / 0", figures["lost"] == figures["duplicated"] == 0)
    table.add("  CPU per 1,000 events", f"{figures['cpu_per_1000']:.4f} s", "", "< 0.05 s",
              figures["cpu_per_1000"] < 0.05)
    shutdown = figures["shutdown"]
    table.add("  interrupt to exit", "killed" if shutdown is None else f"{shutdown:.2f} s",
              f"limit {SHUTDOWN_LIMIT} s", "", None)
    table.add("  VmRSS (peak)", f"{figures['rss_kib'] / 1024:.1f} MiB ({figures['hwm_kib'] / 1024:.1f})", "", "",
              None)


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build directory of the binaries")
    parser.add_argument("--only", choices=["lifecycle", "startup", "load"], action="append",
                        help="run only this part (may be repeated)")
    parser.add_argument("--messages", type=int, default=20_000, help="lifecycle messages per run")
    parser.add_argument("--levels", default="info,warn", help="log levels of the lifecycle runs")
    parser.add_argument("--rules", type=int, default=10_000, help="rules of the start-up and load runs")
    parser.add_argument("--full-records", action="store_true",
                        help="start-up with full rule records (about 630 bytes each, one in ten disabled)")
    parser.add_argument("--zoned-cron", action="store_true",
                        help="start-up with cron rules, each in one of 8 time zones (core.crontimer)")
    parser.add_argument("--load-rules", help="rule counts of the load runs, e.g. 1000,10000; default: --rules")
    parser.add_argument("--duration", type=int, default=60, help="measured seconds of the load run")
    parser.add_argument("--warm-up", type=float, default=5, help="seconds of load before measuring")
    parser.add_argument("--load-level", default="warn", help="log level of the load run")
    parser.add_argument("--repeat", type=int, default=2, help="runs of the short parts; the best is shown")
    parser.add_argument("--standin-threads", type=int, default=0, help="stand-in event loops; 0: its default")
    parser.add_argument("--broker", help="the folder of a node scripts/broker started; default: a node of its own")
    parser.add_argument("--quick", action="store_true", help="a short run: 4,000 messages, 10 s of load, once")
    parser.add_argument("--metrics-rounds", type=int, default=0,
                        help="load runs instead compare CPU per event with the metrics off and on, "
                             "this many rounds of one each")
    settings = parser.parse_args(argv)
    if settings.quick:
        settings.messages, settings.duration, settings.repeat = 4_000, 10, 1
    settings.levels = settings.levels.split(",")
    settings.load_rules = [int(n) for n in (settings.load_rules or str(settings.rules)).split(",")]
    settings.sensor = os.path.join(settings.build, "ondrel-core-timer-sensor")
    settings.standin = os.path.join(settings.build, "tools", "platform-standin")
    settings.bare_consumer = os.path.join(settings.build, "bench", "bare_consumer")
    settings.event_creation_bench = os.path.join(settings.build, "bench", "event_creation_bench")
    return settings


def main(argv):
    settings = parse(argv)
    parts = settings.only or ["lifecycle", "startup", "load"]
    print(f"cores: {os.cpu_count()}, load average before: {load_average()}")
    sys.stdout.flush()
    folder = scratch()
    broker = Broker(settings.broker, running=True) if settings.broker else Broker(os.path.join(folder, "broker"))
    table = Table()
    try:
        for name, part in (("lifecycle", lifecycle), ("startup", startup), ("load", load)):
            if name in parts:
                part(settings, broker, folder, table)
    finally:
        broker.stop()
        shutil.rmtree(folder, ignore_errors=True)
    table.print()
    print(f"load average after: {load_average()}")


if __name__ == "__main__":
    main(sys.argv[1:])
