"""The processes a service benchmark runs: a private broker, the platform stand-in and the
sensor itself, each a separate process on 127.0.0.1, plus what /proc says about them."""
import base64
import json
import os
import signal
import subprocess
import tempfile
import time
from datetime import datetime, timezone

import pika

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SENSOR_VARIABLES = ("ONDREL_API_URL", "ONDREL_API_TOKEN", "ONDREL_SENSOR_REF", "ONDREL_MQ_URL",
                    "ONDREL_MQ_EXCHANGE", "ONDREL_LOG_LEVEL", "LOG_LEVEL", "STDIN_CONFIG",
                    "ONDREL_METRICS_ADDR", "NOTIFY_SOCKET", "WATCHDOG_USEC",
                    "ONDREL_TRIGGER_TYPES")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system CPU seconds of a live process."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line, 12 and 13 after the command name.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def memory_kib(pid):
    """VmRSS and VmHWM (its peak) of a live process, in KiB."""
    found = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                found[name] = int(value.split()[0])
    return found


def log_time(text):
    """Unix time of a log line's timestamp, 2026-01-01T00:00:00.123456Z."""
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def jwt(lifetime=7200):
    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()

    now = int(time.time())
    return f"{part({'alg': 'HS256'})}.{part({'iat': now, 'exp': now + lifetime})}.c2ln"


class Broker:
    """A private RabbitMQ node for the run, started and stopped through scripts/broker."""

    def __init__(self, folder, running=False):
        """`running`: a node that scripts/broker already started in `folder`, left running."""
        self.folder = folder
        self.owned = not running
        self.script = os.path.join(ROOT, "scripts", "broker")
        if self.owned:
            subprocess.run([self.script, "start", folder], check=True, stdout=subprocess.DEVNULL, timeout=300)
        self.url = open(os.path.join(folder, "url")).read().strip()
        self.port = int(open(os.path.join(folder, "port")).read())

    def stop(self):
        if self.owned:
            subprocess.run([self.script, "stop", self.folder], timeout=120)

    def connection(self):
        return pika.BlockingConnection(pika.URLParameters(self.url))

    def prepare_queue(self, exchange, queue, bodies, keys):
        """Declares the exchange and queue as the sensor does, binds them, and fills the queue
        with `bodies` published with the routing keys `keys`."""
        connection = self.connection()
        try:
            channel = connection.channel()
            channel.exchange_declare(exchange, "topic", durable=True)
            channel.queue_declare(queue, durable=True)
            for key in ("rule.created", "rule.enabled", "rule.disabled", "rule.deleted"):
                channel.queue_bind(queue, exchange, key)
            for body, key in zip(bodies, keys):
                channel.basic_publish(exchange, key, body)
            # Publications are routed asynchronously: the queue may take a moment to hold them.
            deadline = time.monotonic() + 60
            while channel.queue_declare(queue, durable=True, passive=True).method.message_count < len(bodies):
                if time.monotonic() > deadline:
                    raise RuntimeError(f"the queue {queue} did not fill")
                time.sleep(0.05)
        finally:
            connection.close()


class Standin:
    """The platform stand-in; `record` names its record file, else it records nothing.
    `prefix` goes before the program, e.g. taskset and its cores."""

    def __init__(self, program, folder, rules=None, record=None, threads=0, prefix=()):
        port_file = os.path.join(folder, f"standin-{time.monotonic_ns()}.port")
        command = [*prefix, program, "--host", "127.0.0.1", "--port", "0", "--port-file", port_file,
                   "--threads", str(threads)]
        command += ["--rules", rules] if rules else []
        command += ["--record", record] if record else ["--quiet"]
        self.record = record
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the stand-in did not start: {self.process.stderr.read().decode()}")
            time.sleep(0.01)
        self.url = f"http://127.0.0.1:{int(open(port_file).read())}"

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)

    def requests(self):
        """The record's lines, parsed, once the stand-in has stopped."""
        with open(self.record) as lines:
            return [json.loads(line) for line in lines]


class Sensor:
    """The service binary, its log going to a file that is read once it has ended."""

    def __init__(self, program, folder, env, log_level):
        environment = {k: v for k, v in os.environ.items() if k not in SENSOR_VARIABLES}
        environment.update(env)
        self.log_path = os.path.join(folder, f"sensor-{time.monotonic_ns()}.log")
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen([program, "-l", log_level], env=environment,
                                        stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.PIPE)
        self.pid = self.process.pid

    def log_count(self, text):
        with open(self.log_path, "rb") as log:
            return log.read().count(text.encode())

    def wait_for_log(self, text, timeout, count=1):
        """Waits until the log holds `text` `count` times."""
        deadline = time.monotonic() + timeout
        while self.log_count(text) < count:
            if self.process.poll() is not None:
                raise RuntimeError(f"the sensor ended: {self.process.stderr.read().decode()}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"the sensor did not log {text!r} within {timeout}s")
            time.sleep(0.05)

    def interrupt(self, timeout=60):
        """Sends the interrupt; the seconds the sensor took to end, or None when it had not
        ended after `timeout` and was killed."""
        sent = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        self._log.close()
        if status != 0:
            raise RuntimeError(f"the sensor ended with status {status}: {self.process.stderr.read().decode()}")
        return time.monotonic() - sent

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._log.close()

    def lines(self):
        with open(self.log_path, "rb") as log:
            return [json.loads(line) for line in log]


def scratch():
    return tempfile.mkdtemp(prefix="ondrel-service-bench-")
