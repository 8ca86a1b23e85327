import json
import os
import subprocess

import pytest

from service import BINARY, SENSOR_VARIABLES
from standin import Standin


class Run:
    def __init__(self, completed):
        self.status = completed.returncode
        self.stdout = completed.stdout.decode("utf-8", errors="replace")
        self.stderr = completed.stderr.decode("utf-8", errors="replace")

    @property
    def log(self):
        """The log lines on standard output, each parsed as JSON."""
        return [json.loads(line) for line in self.stdout.splitlines()]

    @property
    def messages(self):
        return [line["fields"]["message"] for line in self.log]


@pytest.fixture
def run_sensor():
    """Runs the real binary with a clean environment plus the given variables."""

    def run(args=(), env=None, stdin=b"", timeout=60):
        environment = {k: v for k, v in os.environ.items() if k not in SENSOR_VARIABLES}
        environment.update(env or {})
        completed = subprocess.run(
            [BINARY, *args],
            env=environment,
            input=stdin,
            capture_output=True,
            timeout=timeout,
        )
        return Run(completed)

    return run


# Port 9 on loopback is the discard service, which nothing listens on here: a request to it is
# refused at once.
UNREACHABLE_API = "http://127.0.0.1:9"

VALID_ENV = {
    "ONDREL_API_URL": UNREACHABLE_API,
    "ONDREL_API_TOKEN": "token",
    "ONDREL_SENSOR_REF": "timer-sensor",
    "ONDREL_MQ_URL": "amqp://guest:guest@127.0.0.1:5672/%2f",
}


@pytest.fixture(scope="session")
def broker():
    """The private node ctest started; run outside ctest, the session starts one of its own."""
    from service import Broker

    folder = os.environ.get("ONDREL_TEST_BROKER_DIR")
    if folder:
        yield Broker(folder)
        return
    import tempfile

    scripts = os.path.join(os.path.dirname(__file__), "..", "..", "scripts")
    folder = tempfile.mkdtemp(prefix="e2e-broker-")
    subprocess.run([os.path.join(scripts, "broker"), "start", folder], check=True, timeout=300)
    try:
        yield Broker(folder)
    finally:
        subprocess.run([os.path.join(scripts, "broker"), "stop", folder], timeout=120)


@pytest.fixture(scope="module")
def private_node(tmp_path_factory):
    """A RabbitMQ node for one module alone, for tests that stop, kill or freeze it; started
    with scripts/broker like the shared one, stopped (thawed first) when the module ends."""
    from private_broker import PrivateBroker

    node = PrivateBroker(tmp_path_factory.mktemp("node"))
    try:
        yield node
    finally:
        node.stop()


@pytest.fixture
def private_broker(private_node):
    """The module's node, running and thawed at the start of each test, whatever the test
    before it did; thawed again at the end, so a failed test never leaves it frozen."""
    private_node.reset()
    try:
        yield private_node
    finally:
        private_node.thaw()


@pytest.fixture
def platform(tmp_path):
    """The platform stand-in, in the test's own folder; a test module may define its own."""
    standin = Standin(tmp_path)
    yield standin
    standin.stop()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A three-node RabbitMQ cluster for one module alone, for tests that stop a member while
    clients go on with the others; started with scripts/broker, stopped when the module ends."""
    from private_cluster import PrivateCluster

    nodes = PrivateCluster(tmp_path_factory.mktemp("cluster"))
    try:
        yield nodes
    finally:
        nodes.stop()
