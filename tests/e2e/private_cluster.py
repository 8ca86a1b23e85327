"""A RabbitMQ cluster that belongs to one test module: three nodes on loopback, started by
scripts/broker, so that its tests can stop one member for real while clients connected to
the others carry on, and start it again so that it rejoins."""
import json
import os
import subprocess
import time

from private_broker import BROKER_SCRIPT, START_SECONDS, _listening
from service import Broker


class ClusterNode(Broker):
    """One member, reached through its own folder: `url`, `port`, `ctl(...)`, `table(...)`."""

    def __init__(self, folder):
        super().__init__(folder)
        with open(os.path.join(folder, "port")) as file:
            self.port = int(file.read().strip())
        with open(os.path.join(folder, "node")) as file:
            self.name = file.read().strip()


class PrivateCluster:
    """The cluster in `folder`: members in `nodes`, in the order of scripts/broker's urls."""

    def __init__(self, folder, size=3):
        self.folder = os.path.abspath(str(folder))
        self._run_script("cluster-start", self.folder, str(size))
        self.nodes = [ClusterNode(os.path.join(self.folder, f"node{k}")) for k in range(1, size + 1)]

    def _run_script(self, *args, timeout=START_SECONDS):
        completed = subprocess.run([BROKER_SCRIPT, *args], capture_output=True, text=True,
                                   timeout=timeout)
        assert completed.returncode == 0, f"scripts/broker {args[0]}: {completed.stderr}"
        return completed.stdout

    def stop_node(self, i):
        """Stops member `i` (from 0) gracefully, its whole VM; returns once it is gone and its
        AMQP port is free. Its data stay, so start_node() brings it back into the cluster."""
        node = self.nodes[i]
        self._run_script("node-stop", node.folder, timeout=120)
        deadline = time.monotonic() + 30
        while node.alive() or _listening(node.port):
            assert time.monotonic() < deadline, f"{node.name} still there after its stop"
            time.sleep(0.05)

    def start_node(self, i):
        """Starts member `i` again on its ports; tried again while the kernel has not yet
        released one of them. Returns once it runs, back in the cluster."""
        node = self.nodes[i]
        deadline = time.monotonic() + 60
        while True:
            completed = subprocess.run([BROKER_SCRIPT, "node-start", node.folder],
                                       capture_output=True, text=True, timeout=START_SECONDS)
            if completed.returncode == 0:
                return
            assert time.monotonic() < deadline, f"no restart of {node.name}: {completed.stderr}"
            time.sleep(1)

    def running(self):
        """The members some running member sees running, as indexes into `nodes`."""
        status = json.loads(self._any_running().ctl("cluster_status", "--formatter", "json"))
        running = set(status["running_nodes"])
        return {i for i, node in enumerate(self.nodes) if node.name in running}

    def _any_running(self):
        node = next((node for node in self.nodes if node.alive()), None)
        assert node is not None, "no member of the cluster runs"
        return node

    def node_of_queue(self, name):
        """The index of the member that hosts queue `name`, or None when no running member
        knows the queue. The queue's process identifier starts with its node's name."""
        for row in self._any_running().table("queues", "name", "pid"):
            if row["name"] == name:
                hosts = [i for i, node in enumerate(self.nodes)
                         if row["pid"].startswith(f"<{node.name}.")]
                assert len(hosts) == 1, f"queue {name} on {row['pid']}, not on one member"
                return hosts[0]
        return None

    def stop(self):
        self._run_script("cluster-stop", self.folder, timeout=180)
