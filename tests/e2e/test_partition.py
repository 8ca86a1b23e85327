"""The partition proxy the standby tests rely on: it forwards until cut, then silences both
directions of every connection without closing either end, accepts new connections without
forwarding them, forwards new ones again once healed, and leaves no thread or socket behind."""
import os
import socket
import threading
import time

import pika
import pytest

from partition import Partition

QUIET = 0.5  # long enough for loopback to deliver anything that was going to come


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def partition_threads():
    return [thread for thread in threading.enumerate() if thread.name.startswith("partition-")]


def assert_silent(sock):
    """Nothing arrives, and neither a FIN (b"") nor a reset ends the connection."""
    sock.settimeout(QUIET)
    with pytest.raises(TimeoutError):
        data = sock.recv(100)
        pytest.fail(f"received {data!r}")


def assert_passes(sender, receiver, data):
    sender.sendall(data)
    receiver.settimeout(10)
    received = b""
    while len(received) < len(data):
        chunk = receiver.recv(len(data) - len(received))
        assert chunk, "closed instead of forwarding"
        received += chunk
    assert received == data


@pytest.fixture
def server():
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(10)
    yield listener
    listener.close()


def connect(partition, server):
    client = socket.create_connection(("127.0.0.1", partition.port), timeout=10)
    accepted, _ = server.accept()
    return client, accepted


def test_a_cut_silences_both_directions_of_open_connections_until_healed(server):
    before = open_fds()
    partition = Partition(server.getsockname()[1])
    client, accepted = connect(partition, server)
    # More than one read's worth each way, so forwarding in pieces is exercised too.
    assert_passes(client, accepted, os.urandom(300_000))
    assert_passes(accepted, client, os.urandom(300_000))

    partition.cut()
    client.sendall(b"to the server")
    accepted.sendall(b"to the client")
    assert_silent(accepted)
    assert_silent(client)
    # A connection made during the cut is accepted, but nothing reaches the server.
    late = socket.create_connection(("127.0.0.1", partition.port), timeout=10)
    late.sendall(b"hello?")
    server.settimeout(QUIET)
    with pytest.raises(TimeoutError):
        server.accept()
    assert_silent(late)
    # A close on a dead connection goes nowhere either.
    client.close()
    assert_silent(accepted)
    assert partition.links() == (0, 2)

    partition.heal()
    server.settimeout(10)
    fresh, fresh_accepted = connect(partition, server)
    assert_passes(fresh, fresh_accepted, b"ping")
    assert_passes(fresh_accepted, fresh, b"pong")
    late.sendall(b"still there?")
    assert_silent(fresh_accepted)
    # A close while forwarding is passed on, after what was sent before it.
    fresh_accepted.sendall(b"last words")
    fresh_accepted.close()
    fresh.settimeout(10)
    assert fresh.recv(100) == b"last words" and fresh.recv(100) == b""

    partition.close()
    # The proxy's ends are closed now: the server's peer sees the end at last.
    assert accepted.recv(100) == b""
    for sock in (accepted, late, fresh):
        sock.close()
    assert partition_threads() == []
    assert open_fds() == before


class Serviced:
    """A pika connection whose heartbeats a thread of its own sends and reads, as a real client
    does; once it ends, `error` says why."""

    def __init__(self, url, heartbeat):
        parameters = pika.URLParameters(url)
        parameters.heartbeat = heartbeat
        self.connection = pika.BlockingConnection(parameters)
        self.error = None
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            while not self._stop.is_set():
                self.connection.process_data_events(time_limit=0.1)
        except pika.exceptions.AMQPError as error:
            self.error = error

    def join(self, timeout):
        self._thread.join(timeout=timeout)
        return not self._thread.is_alive()

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=10)


def test_both_ends_of_a_cut_amqp_connection_hear_nothing_more(private_broker):
    partition = Partition(private_broker.port)
    client = None
    try:
        client = Serviced(partition.url(private_broker.url), heartbeat=2)
        channel = client.connection.channel()
        queue = channel.queue_declare("", exclusive=True).method.queue
        channel.basic_publish("", queue, b"through the proxy")
        deadline = time.monotonic() + 10
        while (message := channel.basic_get(queue, auto_ack=True))[2] is None:
            assert time.monotonic() < deadline, "the message did not come back"
        assert message[2] == b"through the proxy"
        client.start()
        private_broker.wait_for_connections(["timeout"], count=1)

        partition.cut()
        cut_at = time.monotonic()
        # Neither end closed: each gives up on the other once its heartbeats stop coming.
        assert client.join(timeout=60), "the client still hears the broker"
        client_gave_up = time.monotonic() - cut_at
        # Missed heartbeats, not a lost stream: the proxy closed nothing.
        assert isinstance(client.error, pika.exceptions.AMQPHeartbeatTimeout), repr(client.error)
        private_broker.wait_for_connections(["name"], count=0, timeout=60)
        print(f"after the cut the client gave up in {client_gave_up:.1f} s, the broker had by "
              f"{time.monotonic() - cut_at:.1f} s")
        # Each end closed its side on its own; the proxy keeps nothing once both have.
        deadline = time.monotonic() + 10
        while partition.links() != (0, 0):
            assert time.monotonic() < deadline, partition.links()
            time.sleep(0.05)
    finally:
        if client:
            client.stop()
        partition.close()
    assert partition_threads() == []
