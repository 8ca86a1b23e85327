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


def test_the_broker_drops_a_cut_amqp_connection_while_the_client_end_stays_open(private_broker):
    partition = Partition(private_broker.port)
    try:
        parameters = pika.URLParameters(partition.url(private_broker.url))
        parameters.heartbeat = 1
        connection = pika.BlockingConnection(parameters)
        channel = connection.channel()
        queue = channel.queue_declare("", exclusive=True).method.queue
        channel.basic_publish("", queue, b"through the proxy")
        deadline = time.monotonic() + 10
        while (message := channel.basic_get(queue, auto_ack=True))[2] is None:
            assert time.monotonic() < deadline, "the message did not come back"
        assert message[2] == b"through the proxy"
        private_broker.wait_for_connections(["timeout"], count=1)

        partition.cut()
        cut_at = time.monotonic()
        # The broker hears no more heartbeats and gives up on its side alone.
        private_broker.wait_for_connections(["name"], count=0, timeout=60)
        print(f"broker dropped the cut connection after {time.monotonic() - cut_at:.1f} s")
        assert partition.links() == (0, 1)
    finally:
        partition.close()
    assert partition_threads() == []
