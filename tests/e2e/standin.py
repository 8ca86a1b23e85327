"""Runs the platform stand-in for a test and talks to it: routes, admin routes and record."""
import http.client
import json
import os
import signal
import subprocess
import time

STANDIN = os.environ.get(
    "ONDREL_STANDIN",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "tools", "platform-standin"),
)


class Standin:
    """One stand-in process on 127.0.0.1 with a free port, recording to a file in `folder`."""

    def __init__(self, folder, *args, record=True):
        """record=False leaves the record on standard output, read into `output` at the end;
        keep it short there, as nothing reads the pipe meanwhile."""
        self.port_file = folder / "standin.port"
        self.record_file = folder / "standin.jsonl"
        command = [STANDIN, "--port", "0", "--port-file", str(self.port_file), *args]
        if record:
            command += ["--record", str(self.record_file)]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.port = self._wait_for_port()
        self.url = f"http://127.0.0.1:{self.port}"

    def _wait_for_port(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"stand-in ended: {self.process.stderr.read().decode()}")
            if self.port_file.exists():
                return int(self.port_file.read_text())
            time.sleep(0.01)
        raise RuntimeError("stand-in did not start listening")

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)

    def request(self, method, path, body=None, headers=None):
        """One request on a new connection: (status, headers, body text)."""
        connection = self.connection()
        try:
            if body is not None and not isinstance(body, (str, bytes)):
                body = json.dumps(body)
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode()
        finally:
            connection.close()

    def admin(self, method, path, body=None):
        status, _, text = self.request(method, path, body)
        return status, json.loads(text)

    def script(self, route, **fields):
        """Scripts a route's answers; fails the test when the stand-in refuses the script."""
        status, answer = self.admin("POST", "/admin/script", {"route": route, **fields})
        assert status == 200, answer
        return answer

    def kept(self, since=0):
        status, lines = self.admin("GET", f"/admin/requests?since={since}")
        assert status == 200
        return lines

    def record(self):
        """The whole lines of the record: the stand-in may be writing the last one as it is
        read, and what follows the last newline is then half a line."""
        if not self.record_file.exists():
            return []
        *whole, _ = self.record_file.read_text().split("\n")
        return [json.loads(line) for line in whole if line]

    def wait_for_record(self, count, timeout=10):
        """The record once it holds at least `count` lines."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.record()
            if len(lines) >= count:
                return lines
            time.sleep(0.01)
        raise AssertionError(f"the record has {len(self.record())} lines, not {count}")

    def events(self, rule_id):
        """The event creations recorded for one rule, in arrival order: record lines, with
        the event in "body" and its Unix arrival time in "arrived_at"."""
        instance = f"rule_{rule_id}"
        return [line for line in self.record()
                if line.get("path") == "/api/v1/events" and line["body"]["trigger_instance_id"] == instance]

    def wait_for_events(self, rule_id, count, timeout=30, after=0.0):
        """The rule's recorded events once at least `count` arrived after Unix time `after`."""
        deadline = time.monotonic() + timeout
        while True:
            events = [line for line in self.events(rule_id) if line["arrived_at"] > after]
            if len(events) >= count:
                return events
            if time.monotonic() > deadline:
                raise AssertionError(f"rule {rule_id}: {len(events)} events, not {count}")
            time.sleep(0.05)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Sends the signal and returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            status = self.process.wait(timeout=timeout)
            self.output = self.process.stdout.read().decode()
            self.errors = self.process.stderr.read().decode()
            return status
        finally:
            self.process.stdout.close()
            self.process.stderr.close()
