"""scripts/demo as a user meets it: the sensor's log and the platform's events in one view,
rule commands from a second shell, and an interrupt that stops everything and leaves nothing
behind. The demo runs the binaries already built; its broker is its own."""
import json
import os
import re
import signal
import subprocess
import threading
import time
import urllib.request

import pytest

from service import BINARY, SENSOR_VARIABLES
from standin import STANDIN

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
DEMO = os.path.join(ROOT, "scripts", "demo")
RULE = os.path.join(ROOT, "scripts", "rule")
VIEW = os.path.join(ROOT, "scripts", "lib", "demo_view.py")
BROKER = os.path.join(ROOT, "scripts", "broker")

CLOCK = r"\d\d:\d\d:\d\d\.\d{3}"


def running(pid, run_dir):
    """Whether PID is still one of the demo's processes (not ended, not a reused number)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                return False
        with open(f"/proc/{pid}/environ", "rb") as environ:
            return f"ONDREL_DEMO_RUN={run_dir}".encode() in environ.read().split(b"\0")
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return False


class Demo:
    def __init__(self, run_dir, *args):
        self.run_dir = run_dir
        self.env = {k: v for k, v in os.environ.items() if k not in SENSOR_VARIABLES}
        self.env.update(ONDREL_DEMO_DIR=str(run_dir), ONDREL_DEMO_SKIP_BUILD="1",
                        ONDREL_BINARY=BINARY, ONDREL_STANDIN=STANDIN)
        self.process = subprocess.Popen([DEMO, *args], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.append(raw.decode("utf-8", errors="replace").rstrip("\n"))

    def wait_for(self, pattern, timeout=30):
        """The first output line that matches the regular expression."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in list(self.lines):
                if re.search(pattern, line):
                    return line
            if self.process.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.05)
        raise AssertionError(f"no line matched {pattern!r}; output:\n" + "\n".join(self.lines))

    def rule(self, *args):
        done = subprocess.run([RULE, *args], env=self.env, capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr
        return done

    def pids(self):
        with open(self.run_dir / "pids") as pids:
            return {role: int(pid) for role, pid in (line.split() for line in pids)}

    def finish(self, timeout):
        status = self.process.wait(timeout=timeout)
        self.reader.join(timeout=10)
        return status

    def clean_up(self, pids):
        """After a failure: what the demo could not stop goes, so no later test inherits it."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for pid in pids.values():
            if running(pid, self.run_dir):
                os.kill(pid, signal.SIGKILL)
        if (self.run_dir / "broker").exists():
            subprocess.run([BROKER, "stop", str(self.run_dir / "broker")], timeout=120)


def test_demo_shows_events_takes_rule_commands_and_leaves_nothing_behind(tmp_path):
    run_dir = tmp_path / "run"
    demo = Demo(run_dir, "-l", "debug")
    pids = {}
    try:
        # A loaded machine can take a while to boot the broker.
        demo.wait_for("Paste into a second terminal", timeout=300)
        pids = demo.pids()
        assert set(pids) == {"broker-pid", "broker-beam", "broker-epmd", "standin", "view",
                             "sensor"}
        demo.wait_for(rf"^{CLOCK} INFO  Found 2 existing rules$")
        demo.wait_for(rf"^{CLOCK} >>>>> platform received event: rule_1 interval #1 fired_at ")
        # Every kind runs: the listed cron rule fires on Berlin's wall clock, and the one-shot
        # rule due a minute after the start has its timer.
        assert demo.wait_for(r"ONDREL_TRIGGER_TYPES=core.intervaltimer,core.crontimer,core.datetimetimer")
        demo.wait_for(rf"^{CLOCK} INFO  Timer started successfully for rule 3$")
        demo.wait_for(rf"^{CLOCK} >>>>> platform received event: rule_2 cron #1 \(Europe/Berlin\) ")
        # The demo says where the list of running timers is; the sample rules are on it.
        timers_url = re.search(r"http://127\.0\.0\.1:\d+/timers",
                               demo.wait_for(r"^demo: metrics on .* running timers on ")).group(0)
        with urllib.request.urlopen(timers_url, timeout=10) as answer:
            assert {1, 2, 3} <= {timer["rule_id"] for timer in json.load(answer)}

        published = demo.rule("create", "42", "--every", "1s")
        assert published.stdout.startswith("published rule.created to 'ondrel': ")
        demo.wait_for(r">>>>> platform received event: rule_42 interval #2 ")
        demo.rule("delete", "42")
        demo.wait_for(r"INFO  Stopped timer for rule 42$")
        cron = demo.rule("create", "44", "--cron", "*/2 * * * * *", "--tz", "America/New_York")
        assert cron.stderr == ""
        demo.wait_for(r">>>>> platform received event: rule_44 cron #1 \(America/New_York\) ")
        once = demo.rule("create", "45", "--in", "3s")
        assert once.stderr == ""
        demo.wait_for(r">>>>> platform received event: rule_45 one_shot due ")

        demo.process.send_signal(signal.SIGINT)
        # The broker's own stop takes some seconds.
        assert demo.finish(timeout=180) == 0, "\n".join(demo.lines)
        left = {role: pid for role, pid in pids.items() if running(pid, run_dir)}
        folder_left = run_dir.exists()
    finally:
        demo.clean_up(pids)

    lines = demo.lines
    shutdown = [i for i, line in enumerate(lines)
                if line.endswith("Timer sensor has shut down gracefully")]
    assert shutdown and lines.index("demo: the sensor exited with status 0") > shutdown[0]
    assert lines[-1] == "demo: stopping the broker"
    # The disabled rule was listed but never fired.
    assert not [line for line in lines if re.search(r"rule_4\b|Timer started for rule 4\b", line)]
    assert left == {}
    assert not folder_left


@pytest.fixture
def view_input(tmp_path):
    """A log with a start line, the line the banner waits for and a non-log line, and a
    record with a health check and an event."""
    log = [
        {"timestamp": "2026-01-02T03:04:05.678901Z", "level": "INFO",
         "fields": {"message": "Starting Ondrel Timer Sensor"}, "threadId": "ThreadId(1)"},
        {"timestamp": "2026-01-02T03:04:06.000001Z", "level": "WARN",
         "fields": {"message": "Started consuming messages from queue 'sensor.demo'"},
         "threadId": "ThreadId(1)"},
    ]
    event = {"trigger_ref": "core.intervaltimer", "trigger_instance_id": "rule_7",
             "payload": {"execution_count": 3, "fired_at": "2026-01-02T03:04:07.5+00:00",
                         "interval_seconds": 1, "type": "interval"}}
    record = [
        {"seq": 1, "event": "request", "arrived_at": 1767323045.5, "method": "GET",
         "path": "/health", "body": "", "status": 200},
        {"seq": 2, "event": "request", "arrived_at": 1767323047.5, "method": "POST",
         "path": "/api/v1/events", "body": event, "status": 500},
    ]
    (tmp_path / "record.jsonl").write_text("".join(json.dumps(line) + "\n" for line in record))
    (tmp_path / "banner.txt").write_text("BANNER\n")
    text = "".join(json.dumps(line) + "\n" for line in log) + "Usage: not a log line\n"
    return tmp_path, text


@pytest.mark.parametrize("raw", [False, True])
def test_view_shows_the_log_compactly_or_raw_with_the_platform_record(view_input, raw):
    folder, text = view_input
    view = subprocess.Popen(
        [VIEW, "--record", str(folder / "record.jsonl"), "--banner", str(folder / "banner.txt"),
         *(["--raw"] if raw else [])],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    view.stdin.write(text)
    view.stdin.close()
    first = view.stdout.readline()  # it runs, its signal handlers set
    # An interrupt is for the sensor; the demo ends the view with SIGTERM once the sensor is
    # done, and the view shows what was left to read.
    view.send_signal(signal.SIGINT)
    view.send_signal(signal.SIGTERM)
    lines = (first + view.stdout.read()).splitlines()
    assert view.wait(timeout=10) == 0
    assert view.stderr.read() == ""
    log = [line for line in lines if ">>>>>" not in line]
    if raw:
        assert log == text.splitlines()[:2] + ["BANNER", "Usage: not a log line"]
    else:
        assert [re.sub(f"^{CLOCK} ", "", line) for line in log] == [
            "INFO  Starting Ondrel Timer Sensor",
            "WARN  Started consuming messages from queue 'sensor.demo'",
            "BANNER",
            "Usage: not a log line",
        ]
        assert re.match(f"^{CLOCK} ", log[0])
    assert [re.sub(f"^{CLOCK} ", "", line) for line in lines if ">>>>>" in line] == [
        ">>>>> platform answered the health check",
        ">>>>> platform received event: rule_7 interval #3 fired_at 2026-01-02T03:04:07.5+00:00"
        " (answered 500)",
    ]
