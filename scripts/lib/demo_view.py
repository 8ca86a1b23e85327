#!/usr/bin/python3
"""What scripts/demo shows: the sensor's log from standard input, one short line per entry
("13:05:01.234 INFO  message"), and, interleaved, one line for each request the platform
stand-in records. One process writes both, so lines never run into each other.

It ignores SIGINT, so that an interrupt aimed at the demo does not cut the sensor's shutdown
log short; it ends on SIGTERM, after a last look at both, or when the demo is gone."""
import argparse
import datetime
import json
import os
import select
import signal
import sys
import time

POLL_SECONDS = 0.05
PLATFORM_MARK = ">>>>>"
CONSUMING = "Started consuming messages from queue"


def clock(moment):
    return moment.astimezone().strftime("%H:%M:%S.%f")[:-3]


def log_time(text):
    try:
        return clock(datetime.datetime.fromisoformat(text.replace("Z", "+00:00")))
    except (AttributeError, ValueError):
        return str(text)


def sensor_line(text, raw):
    """The compact form of one log line, and its message (None when it is not a log entry)."""
    try:
        entry = json.loads(text)
        fields = dict(entry["fields"])
    except (ValueError, TypeError, KeyError):
        return text, None  # --help, a usage error: shown as they are
    message = str(fields.pop("message", ""))
    if raw:
        return text, message
    extra = "".join(f" {name}={value}" for name, value in fields.items())
    return f"{log_time(entry.get('timestamp'))} {entry.get('level', ''):<5} {message}{extra}", message


def describe_event(body):
    if not isinstance(body, dict) or not isinstance(body.get("payload"), dict):
        return f"received an event: {json.dumps(body)}"
    payload = body["payload"]
    parts = [str(body.get("trigger_instance_id", "?")), str(payload.get("type", "?"))]
    if "execution_count" in payload:
        parts[-1] += f" #{payload['execution_count']}"
    if payload.get("type") == "cron" and payload.get("timezone", "UTC") != "UTC":
        parts[-1] += f" ({payload['timezone']})"
    if "fire_at" in payload:
        parts.append(f"due {payload['fire_at']}")
    parts.append(f"fired_at {payload.get('fired_at', '?')}")
    if "next_fire_at" in payload:
        parts.append(f"next {payload['next_fire_at']}")
    return "received event: " + " ".join(parts)


def describe_request(record):
    method, path = record.get("method"), record.get("path", "")
    if method == "POST" and path == "/api/v1/events":
        return describe_event(record.get("body"))
    if path == "/health":
        return "answered the health check"
    if path.startswith("/api/v1/triggers/") and path.endswith("/rules"):
        return f"listed the rules of {path.split('/')[4]}"
    if path == "/api/v1/auth/refresh":
        return "issued a new token"
    return f"answered {method} {path}"


def platform_line(record):
    when = clock(datetime.datetime.fromtimestamp(float(record.get("arrived_at", time.time()))))
    status = record.get("status")
    if record.get("event") == "refused":
        return f"{when} {PLATFORM_MARK} platform refused a request ({status}): {record.get('error')}"
    text = describe_request(record)
    if not (isinstance(status, int) and 200 <= status < 300):
        text += f" (answered {status})"
    return f"{when} {PLATFORM_MARK} platform {text}"


class Lines:
    """Complete lines from a byte stream that arrives in pieces."""

    def __init__(self):
        self.partial = b""

    def feed(self, data):
        self.partial += data
        *complete, self.partial = self.partial.split(b"\n")
        return [line.decode("utf-8", errors="replace") for line in complete]

    def rest(self):
        rest, self.partial = self.partial, b""
        return [rest.decode("utf-8", errors="replace")] if rest else []


class Record:
    """The stand-in's record file, read as it grows."""

    def __init__(self, path):
        self.path = path
        self.file = None
        self.lines = Lines()

    def new_lines(self):
        if self.file is None:
            try:
                self.file = open(self.path, "rb")
            except FileNotFoundError:
                return []
        return self.lines.feed(self.file.read())


class View:
    def __init__(self, args):
        self.raw = args.raw
        self.banner = args.banner
        self.record = Record(args.record)
        self.sensor = Lines()
        self.reading = True
        self.stopped = False

    def show(self, text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def show_sensor(self, lines):
        for text in lines:
            shown, message = sensor_line(text, self.raw)
            self.show(shown)
            if self.banner and message is not None and message.startswith(CONSUMING):
                with open(self.banner) as banner:
                    self.show(banner.read().rstrip("\n"))
                self.banner = None

    def show_platform(self):
        for text in self.record.new_lines():
            try:
                self.show(platform_line(json.loads(text)))
            except (ValueError, TypeError, AttributeError):
                self.show(f"{PLATFORM_MARK} platform record: {text}")

    def read_sensor(self, wait):
        """Shows what the sensor wrote, waiting up to `wait` seconds for it."""
        ready, _, _ = select.select([0], [], [], wait)
        if not ready:
            return False
        data = os.read(0, 65536)
        if data:
            self.show_sensor(self.sensor.feed(data))
        else:
            self.reading = False
            self.show_sensor(self.sensor.rest())
        return True

    def run(self):
        parent = os.getppid()
        while not self.stopped and os.getppid() == parent:
            if self.reading:
                self.read_sensor(POLL_SECONDS)
            else:
                time.sleep(POLL_SECONDS)
            self.show_platform()

    def finish(self):
        """The sensor has ended by now: what it wrote last may still be in the pipe."""
        while self.reading and self.read_sensor(0):
            pass
        self.show_sensor(self.sensor.rest())
        self.show_platform()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record", required=True, help="the stand-in's record file")
    parser.add_argument("--banner", help="text to show once the sensor consumes messages")
    parser.add_argument("--raw", action="store_true", help="the sensor's log lines as they are")
    args = parser.parse_args()

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    view = View(args)

    def stop(*_):
        view.stopped = True

    signal.signal(signal.SIGTERM, stop)
    try:
        view.run()
        view.finish()
    except OSError:
        pass  # the terminal went away
    return 0


if __name__ == "__main__":
    sys.exit(main())
