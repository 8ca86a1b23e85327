"""What operators and systemd see of the real binary: its metrics scraped by a real Prometheus,
its probes across start-up, its list of timers, and its notifications to systemd on a
datagram socket given as NOTIFY_SOCKET."""
import json
import socket
import threading
import time

import pytest

from prometheus_server import Prometheus, free_port
from service import Sensor, http_get as get, interval_rule, lifecycle, token, unique

INTERVAL = "core.intervaltimer"


@pytest.fixture
def run_sensor(broker, platform):
    started = []

    def run(rules, **env):
        status, answer = platform.admin("POST", "/admin/rules", {INTERVAL: rules})
        assert status == 200, answer
        sensor = Sensor({
            "ONDREL_API_URL": platform.url, "ONDREL_API_TOKEN": token(),
            "ONDREL_SENSOR_REF": unique("sensor"), "ONDREL_MQ_URL": broker.url,
            "ONDREL_MQ_EXCHANGE": unique("exchange"), **env})
        started.append(sensor)
        return sensor

    yield run
    for sensor in started:
        sensor.stop()


class Poller:
    """Asks one path again and again from before the service listens, keeping each distinct
    answer in the order they came."""

    def __init__(self, port, path):
        self.answers = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(port, path), daemon=True)
        self._thread.start()

    def _run(self, port, path):
        while not self._stop.is_set():
            answer = get(port, path)
            if answer and (not self.answers or self.answers[-1] != answer):
                self.answers.append(answer)
            time.sleep(0.01)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        return self.answers


def test_prometheus_scrapes_the_events_the_platform_received(broker, platform, run_sensor, tmp_path):
    port = free_port()
    prometheus = Prometheus(tmp_path / "prometheus", [f"127.0.0.1:{port}"])
    try:
        # Scraping before the sensor listens, so its counters are seen from zero.
        prometheus.wait_for_a_scrape()
        # A slow listing holds the start in "synchronising" long enough to be seen.
        platform.script("rules", delay_ms=1500)
        readiness = Poller(port, "/readyz")
        sensor = run_sensor([interval_rule(1), interval_rule(2)], ONDREL_METRICS_ADDR=f"127.0.0.1:{port}")
        sensor.wait_for(lambda m: m.startswith("Started consuming messages"), timeout=30)
        deadline = time.monotonic() + 10
        while (not readiness.answers or readiness.answers[-1][0] != 200) and time.monotonic() < deadline:
            time.sleep(0.05)
        answers = readiness.stop()
        assert answers[0][0] == 503 and answers[-1] == (200, "consuming\n"), answers
        assert (503, "synchronising\n") in answers, answers

        status, body = get(port, "/timers")
        assert status == 200
        listed = json.loads(body)
        assert [(t["rule_id"], t["kind"], t["parameters"]) for t in listed] == [
            (1, "interval", {"interval": 1, "unit": "seconds"}),
            (2, "interval", {"interval": 1, "unit": "seconds"}),
        ]
        assert all(t["next_due"].endswith("Z") for t in listed)

        platform.wait_for_events(1, 8, timeout=30)
        for rule_id in (1, 2):
            broker.publish(sensor_exchange(sensor), "rule.deleted", lifecycle("RuleDeleted", rule_id))
        sensor.wait_for("Stopped timer for rule 2", timeout=10)
        recorded = len(platform.events(1)) + len(platform.events(2))

        # Once a scrape has seen the last of them, the counter and its increase show them all.
        created = 'ondrel_firings_total{kind="interval",outcome="created"}'
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            values = prometheus.query(created)
            if values and values[0][1] == recorded:
                break
            time.sleep(0.5)
        assert prometheus.query(created)[0][1] == recorded
        assert prometheus.query('up{job="sensor"}')[0][1] == 1
        increase = prometheus.query('sum(increase(ondrel_firings_total{outcome="created"}[30s]))')
        # increase() extrapolates to the ends of its window, by at most a scrape's share.
        assert increase and abs(increase[0][1] - recorded) <= 0.15 * recorded, (increase, recorded)
        for figure in ("ondrel_timers", "ondrel_broker_connected", "process_cpu_seconds_total",
                       "ondrel_event_request_seconds_count", "ondrel_token_expiry_timestamp_seconds"):
            assert prometheus.query(figure), figure
        assert prometheus.query('ondrel_event_attempts_total{result="created"}')[0][1] == recorded
    finally:
        prometheus.stop()


def sensor_exchange(sensor):
    return next(line["fields"]["message"].split("'")[3] for line in sensor.lines
                if line["fields"]["message"].startswith("Bound queue"))


def test_systemd_hears_ready_status_watchdog_and_stopping(broker, platform, run_sensor, tmp_path):
    path = str(tmp_path / "notify")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(path)
    listener.settimeout(10)
    try:
        sensor = run_sensor([interval_rule(1, seconds=60)], NOTIFY_SOCKET=path, WATCHDOG_USEC="2000000")

        def receive_until(predicate):
            seen = []
            while True:
                message = listener.recv(4096).decode()
                seen.append(message)
                if predicate(message):
                    return seen

        before_ready = receive_until(lambda m: "READY=1" in m)
        assert "WATCHDOG=1" in before_ready
        assert any(m.startswith("STATUS=connecting") for m in before_ready), before_ready
        assert before_ready[-1] == "READY=1\nSTATUS=consuming; 1 timers"
        assert sensor.wait_for(lambda m: m.startswith("Started consuming messages"))
        # The watchdog hears from the main loop every second (half of 2 s).
        started = time.monotonic()
        receive_until(lambda m: m == "WATCHDOG=1")
        receive_until(lambda m: m == "WATCHDOG=1")
        assert time.monotonic() - started < 4

        sensor.interrupt()
        after = receive_until(lambda m: m == "STOPPING=1")
        assert "READY=1" not in "".join(after)
        assert sensor.wait() == 0
    finally:
        listener.close()


def test_a_metrics_address_in_use_ends_the_start_with_status_1(run_sensor):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        sensor = run_sensor([], ONDREL_METRICS_ADDR=f"127.0.0.1:{port}")
        assert sensor.wait(timeout=30) == 1
    assert sensor.stderr.startswith("Error: Failed to serve metrics (ONDREL_METRICS_ADDR)\n"), sensor.stderr
    assert f"0: Failed to listen on 127.0.0.1:{port}\n" in sensor.stderr
    assert "Address already in use" in sensor.stderr
