"""A RabbitMQ node that belongs to one test module, so its tests can break it for real: stop
its application, kill it and start it again on the same port, freeze it, close every
connection or delete a queue, while the shared node of the other tests runs on untouched."""
import os
import signal
import socket
import subprocess
import time

from service import Broker

SCRIPTS = os.path.join(os.path.dirname(__file__), "..", "..", "scripts")
BROKER_SCRIPT = os.path.join(SCRIPTS, "broker")
# A node takes about 7 s to boot on a quiet machine; a sanitized build on two busy cores
# can take many times that.
START_SECONDS = 300


def _listening(port):
    """Whether something accepts connections on the loopback port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class PrivateBroker(Broker):
    """The node in `folder`, started by scripts/broker and driven by its PIDs and rabbitmqctl."""

    def __init__(self, folder):
        self.folder = os.path.abspath(str(folder))
        self.frozen = False
        self.app_stopped = False
        self._ask_for_client_certificates()
        self._run_script("start", self.folder)
        self._read_folder()

    def _ask_for_client_certificates(self):
        """Has the amqps listener ask clients for a certificate (not require one), so that
        tests see in peer_cert_subject whether the sensor presented its own. scripts/broker
        leaves the advanced config alone, and it replaces the whole of ssl_options."""
        tls = os.path.join(self.folder, "tls")
        os.makedirs(self.folder, exist_ok=True)
        with open(os.path.join(self.folder, "advanced.config"), "w") as file:
            file.write(
                "[{rabbit, [{ssl_options, [\n"
                f'    {{cacertfile, "{tls}/ca.pem"}},\n'
                f'    {{certfile, "{tls}/server.pem"}},\n'
                f'    {{keyfile, "{tls}/server.key"}},\n'
                "    {verify, verify_peer},\n"
                "    {fail_if_no_peer_cert, false}]}]}].\n")

    def _run_script(self, *args, timeout=START_SECONDS):
        completed = subprocess.run([BROKER_SCRIPT, *args], capture_output=True, text=True,
                                   timeout=timeout)
        assert completed.returncode == 0, f"scripts/broker {args[0]}: {completed.stderr}"
        return completed.stdout

    def _read_folder(self):
        def read(name):
            with open(os.path.join(self.folder, name)) as file:
                return file.read().strip()

        self.url = read("url")
        self.port = int(read("port"))
        # A new start makes a new certificate authority and TLS port, so these are read again.
        self.tls_url = read("tls_url")
        self.ca_file = os.path.join(self.folder, "tls", "ca.pem")
        self.ca_key = os.path.join(self.folder, "tls", "ca.key")

    # The application, with the VM left running: the listener closes and connections are refused.
    def stop_app(self):
        self.app_stopped = True
        self.ctl("stop_app")

    def start_app(self):
        self.ctl("start_app")
        self.app_stopped = False

    def kill(self):
        """SIGKILL to the VM, as a crash or the OOM killer would; waits until it is gone and
        the AMQP port is free again. The node's epmd stays until restart() replaces it."""
        pid = self.beam_pid()
        assert pid is not None, "no node to kill"
        self.thaw()
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while self.alive() or _listening(self.port):
            assert time.monotonic() < deadline, f"node {pid} still there after SIGKILL"
            time.sleep(0.05)

    def restart(self):
        """A new node on the same AMQP port (fresh data, so nothing declared survives); tried
        again while the kernel has not yet released the port."""
        deadline = time.monotonic() + 60
        while True:
            completed = subprocess.run([BROKER_SCRIPT, "start", self.folder, str(self.port)],
                                       capture_output=True, text=True, timeout=START_SECONDS)
            if completed.returncode == 0:
                break
            assert time.monotonic() < deadline, f"no restart on port {self.port}: {completed.stderr}"
            time.sleep(1)
        self._read_folder()
        self.frozen = False
        self.app_stopped = False

    def freeze(self):
        """SIGSTOP to the VM: the kernel still accepts connections and data for it, but nothing
        answers, as with a hung or partitioned broker. Always thaw() afterwards."""
        pid = self.beam_pid()
        assert pid is not None, "no node to freeze"
        os.kill(pid, signal.SIGSTOP)
        self.frozen = True

    def thaw(self):
        pid = self.beam_pid()
        if pid is not None:
            os.kill(pid, signal.SIGCONT)
        self.frozen = False

    def close_all_connections(self, reason):
        self.ctl("close_all_connections", reason)

    def delete_queue(self, name):
        self.ctl("delete_queue", name)

    def queue(self, name):
        """{"messages_ready", "messages_unacknowledged", "consumers"} as numbers, or None when
        the queue does not exist."""
        columns = ("name", "messages_ready", "messages_unacknowledged", "consumers")
        for row in self.table("queues", *columns):
            if row["name"] == name:
                return {column: int(row[column]) for column in columns[1:]}
        return None

    def wait_for_queue(self, name, predicate, timeout=30):
        """The queue's counts once `predicate` holds for them (None: the queue is absent)."""
        deadline = time.monotonic() + timeout
        while True:
            counts = self.queue(name)
            if predicate(counts):
                return counts
            if time.monotonic() > deadline:
                raise AssertionError(f"queue {name}: {counts}")
            time.sleep(0.2)

    def wait_for_connections(self, columns, count=1, timeout=30):
        """The client connections, shown by `columns`, once there are `count` of them: one
        that a client killed just before left may take a moment to go."""
        deadline = time.monotonic() + timeout
        while True:
            rows = self.table("connections", *columns)
            if len(rows) == count:
                return rows
            if time.monotonic() > deadline:
                raise AssertionError(f"connections {rows}, not {count} of them")
            time.sleep(0.2)

    def bindings(self, queue, exchange):
        rows = self.table("bindings", "source_name", "destination_name", "routing_key")
        return sorted(row["routing_key"] for row in rows
                      if row["source_name"] == exchange and row["destination_name"] == queue)

    def reset(self):
        """Back to a running node whatever the last test left: thawed, alive, app started.
        What tests declared stays; each test names its own exchange and queue."""
        self.thaw()
        if not self.alive():
            self.restart()
        elif self.app_stopped:
            self.start_app()

    def stop(self):
        self.thaw()
        self._run_script("stop", self.folder, timeout=120)
