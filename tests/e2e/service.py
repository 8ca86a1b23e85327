"""The whole service for end-to-end tests: the real binary against the private broker and the
platform stand-in, with helpers to publish lifecycle messages and to look at the broker."""
import base64
import datetime
import http.client
import json
import os
import queue
import signal
import subprocess
import threading
import time
import uuid

import pika

BINARY = os.environ.get(
    "ONDREL_BINARY",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "ondrel-core-timer-sensor"),
)
SENSOR_VARIABLES = (
    "ONDREL_API_URL",
    "ONDREL_API_TOKEN",
    "ONDREL_SENSOR_REF",
    "ONDREL_MQ_URL",
    "ONDREL_MQ_EXCHANGE",
    "ONDREL_MQ_HEARTBEAT",
    "ONDREL_MQ_CA_FILE",
    "ONDREL_MQ_CERT_FILE",
    "ONDREL_MQ_KEY_FILE",
    "ONDREL_API_CA_FILE",
    "ONDREL_RESYNC_SECONDS",
    "ONDREL_TRIGGER_TYPES",
    "ONDREL_LOG_LEVEL",
    "LOG_LEVEL",
    "STDIN_CONFIG",
    "ONDREL_METRICS_ADDR",
    "ONDREL_GROUP",
    "ONDREL_SHARD",
    "NOTIFY_SOCKET",
    "WATCHDOG_USEC",
    "WATCHDOG_PID",
)


class Broker:
    """The private node that ctest (or the session fixture) started."""

    def __init__(self, folder):
        self.folder = folder
        self.url = open(os.path.join(folder, "url")).read().strip()

    def beam_pid(self):
        """The Erlang VM's PID, or None when no process of this node holds it any more."""
        try:
            with open(os.path.join(self.folder, "beam.pid")) as file:
                pid = int(file.read().strip())
            with open(f"/proc/{pid}/environ", "rb") as file:
                environment = file.read().split(b"\0")
        except (OSError, ValueError):
            return None
        # The number may have been given to another process since: only ours carries the folder.
        mine = f"RABBITMQ_MNESIA_BASE={self.folder}/mnesia".encode()
        return pid if mine in environment else None

    def alive(self):
        return self.beam_pid() is not None

    def ctl(self, *args):
        completed = subprocess.run(
            [os.path.join(self.folder, "rabbitmqctl"), *args],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert completed.returncode == 0, completed.stderr
        return completed.stdout

    def table(self, what, *columns, vhost="/"):
        """Rows of `rabbitmqctl list_<what>` as dicts of the named columns."""
        out = self.ctl(f"list_{what}", "-p", vhost, "--quiet", "--no-table-headers", *columns)
        return [dict(zip(columns, line.split("\t"))) for line in out.splitlines() if line]

    def channel(self):
        connection = pika.BlockingConnection(pika.URLParameters(self.url))
        return connection, connection.channel()

    def publish(self, exchange, routing_key, body):
        connection, channel = self.channel()
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            channel.basic_publish(exchange, routing_key, body)
        finally:
            connection.close()


class Sensor:
    """The real binary in the background; its log lines are read as they come."""

    def __init__(self, env, args=()):
        environment = {k: v for k, v in os.environ.items() if k not in SENSOR_VARIABLES}
        environment.update(env)
        self.process = subprocess.Popen(
            [BINARY, *args],
            env=environment,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.lines = []
        self._fresh = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = json.loads(raw)
            self.lines.append(line)
            self._fresh.put(line)
        self._fresh.put(None)

    @property
    def messages(self):
        return [line["fields"]["message"] for line in self.lines]

    def wait_for(self, predicate, timeout=20, since=0):
        """The first log line from position `since` on (past or coming) whose message
        satisfies `predicate`; a text stands for equality."""
        test = predicate if callable(predicate) else (lambda message: message == predicate)
        deadline = time.monotonic() + timeout
        seen = since
        ended = False
        while True:
            lines = list(self.lines)
            for line in lines[seen:]:
                if test(line["fields"]["message"]):
                    return line
            seen = max(seen, len(lines))
            remaining = deadline - time.monotonic()
            if ended or remaining <= 0:
                break
            try:
                # Only a wake-up: the lines themselves are read from self.lines above.
                if self._fresh.get(timeout=remaining) is None:
                    self._fresh.put(None)  # later waits must see the end too
                    ended = True
            except queue.Empty:
                ended = True
        raise AssertionError(f"no log line matched {predicate!r}; log: {self.messages}")

    def position(self, line):
        """The index of a line that wait_for returned, for a later wait_for(since=...)."""
        return next(index for index, seen in enumerate(self.lines) if seen is line)

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def wait(self, timeout=20):
        """The exit status once the process has ended and its output is read."""
        status = self.process.wait(timeout=timeout)
        self._reader.join(timeout=10)
        self.stderr = self.process.stderr.read().decode("utf-8", errors="replace")
        return status

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.wait()


def http_get(port, path):
    """(status, body text) of one GET on 127.0.0.1, the sensor's metrics listener say; None
    while nothing listens there."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read().decode()
    except ConnectionError:
        return None
    finally:
        connection.close()


def jwt(claims):
    """A token the stand-in accepts, carrying `claims`; its signature is not checked."""

    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()

    return f"{part({'alg': 'HS256'})}.{part(claims)}.c2ln"


def token(lifetime=3600):
    """A token issued now that ends after `lifetime` seconds: by default an hour, so no refresh
    comes due during a test."""
    now = int(time.time())
    return jwt({"iat": now, "exp": now + lifetime})


def unix_time(rfc3339):
    """The Unix time of an RFC 3339 time, a log line's or an event's."""
    return datetime.datetime.fromisoformat(rfc3339.replace("Z", "+00:00")).timestamp()


def logged_at(line):
    """The Unix time of one of the sensor's log lines."""
    return unix_time(line["timestamp"])


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


def consuming(sensor, since=0, timeout=20):
    """The line that says the sensor consumes lifecycle messages, once it comes."""
    return sensor.wait_for(lambda m: m.startswith("Started consuming messages from queue"),
                           timeout=timeout, since=since)


def interval_rule(rule_id, seconds=1, enabled=True):
    return {"id": rule_id, "trigger_params": {"interval": seconds, "unit": "seconds"}, "enabled": enabled}


def full_rule(rule_id, seconds=1, enabled=True):
    """The rule as platforms list it, about 530 bytes: the three members the sensor reads
    among everything else a rule record holds."""
    return {
        "name": f"interval_rule_{rule_id}", "pack": "ops", "ref": f"ops.interval_rule_{rule_id}",
        "description": f'Ticks every {seconds} s for the "ops" team \u2014 see C:\\runbooks\\timer.md',
        "criteria": {"trigger.execution_count": {"type": "gt", "pattern": [0, 1.5e3, None]}},
        "action": {"ref": "core.local", "parameters": {"cmd": 'echo "tick"', "timeout": 60, "env": []}},
        "tags": [{"name": "team", "value": "ops"}, {}], "context": {"user": "admin"}, "metadata_file": None,
        "uid": f"rule:ops:interval_rule_{rule_id}",
        **interval_rule(rule_id, seconds, enabled),
    }


def lifecycle(event_type, rule_id, **fields):
    message = {
        "event_type": event_type,
        "rule_id": rule_id,
        "rule_ref": f"demo.rule_{rule_id}",
        "trigger_type": "core.intervaltimer",
        "timestamp": "2026-01-01T00:00:00Z",
    }
    message.update(fields)
    return message
