"""A Prometheus server of a test's own: Debian's binary on a free loopback port, with its own
configuration and data folder, scraping the given targets every second."""
import json
import os
import shutil
import socket
import subprocess
import time
import urllib.parse
import urllib.request

PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"


def free_port():
    """A port nothing listens on now; the caller binds it soon after."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Prometheus:
    def __init__(self, folder, targets):
        folder.mkdir(parents=True, exist_ok=True)
        config = folder / "prometheus.yml"
        config.write_text(json.dumps({  # JSON is YAML
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
            "scrape_configs": [{"job_name": "sensor", "static_configs": [{"targets": targets}]}],
        }))
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log = open(folder / "prometheus.log", "wb")
        self.process = subprocess.Popen(
            [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={folder / 'data'}",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self._wait_until_ready()

    def _get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=10) as response:
            return response.status, response.read().decode()

    def _wait_until_ready(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"prometheus ended with status {self.process.returncode}")
            try:
                if self._get("/-/ready")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("prometheus did not become ready")

    def query(self, expression):
        """The instant vector of a PromQL expression: [(labels, value), ...]."""
        status, text = self._get("/api/v1/query?" + urllib.parse.urlencode({"query": expression}))
        answer = json.loads(text)
        assert status == 200 and answer["status"] == "success", text
        return [(item["metric"], float(item["value"][1])) for item in answer["data"]["result"]]

    def wait_for_a_scrape(self, timeout=30):
        """Returns once the targets were scraped, or tried; Prometheus hands new targets to its
        scrapers only every few seconds."""
        deadline = time.monotonic() + timeout
        while not self.query("up"):
            if time.monotonic() > deadline:
                raise AssertionError("prometheus scraped nothing")
            time.sleep(0.2)

    def stop(self):
        """Ends the server it started, by its PID."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
