"""A list of broker addresses at the start: the real binary, the shared broker and the
platform stand-in. The cluster's side (a node stopped under a group) is in
test_shards_cluster.py."""
import pytest

from service import Sensor, token, unique

# Port 9 on loopback is the discard service, which nothing listens on here: refused at once.
REFUSED = "amqp://someone:secret@127.0.0.1:{}/%2f"
MASKED = "amqp://***:***@127.0.0.1:{}/%2f"


def start(platform, mq_url):
    return Sensor({
        "ONDREL_API_URL": platform.url,
        "ONDREL_API_TOKEN": token(),
        "ONDREL_SENSOR_REF": unique("sensor"),
        "ONDREL_MQ_URL": mq_url,
        "ONDREL_MQ_EXCHANGE": unique("exchange"),
    }, ("-l", "info"))


def connecting(sensor):
    return [m.removeprefix("Connecting to RabbitMQ: ") for m in sensor.messages
            if m.startswith("Connecting to RabbitMQ: ")]


def test_the_start_finds_the_address_that_answers(broker, platform):
    # Wherever the instance starts in the list, the one reachable address is tried before
    # the start can fail.
    sensor = start(platform, f"{REFUSED.format(9)}, {broker.url},{REFUSED.format(1)}")
    try:
        sensor.wait_for(lambda m: m.startswith("Started consuming messages from queue"))
        tried = connecting(sensor)
        assert 1 <= len(tried) <= 3, tried
        assert tried[-1].startswith("amqp://***:***@127.0.0.1:"), tried
        assert set(tried[:-1]) <= {MASKED.format(9), MASKED.format(1)}, tried
        failed = [m for m in sensor.messages if m.startswith("Failed to connect to RabbitMQ at ")]
        assert len(failed) == len(tried) - 1, sensor.messages
        assert all(m.endswith("; trying the next address") for m in failed), failed
        sensor.interrupt()
        assert sensor.wait() == 0
        assert "secret" not in "\n".join(sensor.messages) + sensor.stderr
    finally:
        sensor.stop()


def test_a_start_that_reaches_no_address_ends_after_trying_each_once(platform):
    sensor = start(platform, f"{REFUSED.format(9)},{REFUSED.format(1)}")
    assert sensor.wait(timeout=60) == 1
    assert sorted(connecting(sensor)) == [MASKED.format(1), MASKED.format(9)]
    assert sensor.stderr.startswith("Error: Failed to connect to RabbitMQ\n"), sensor.stderr
    assert "secret" not in "\n".join(sensor.messages) + sensor.stderr


@pytest.mark.parametrize("mq_url, place", [
    ("amqp://a,https://someone:secret@b", "address 2 of 2"),
    ("amqps://a:5671, amqp://b , ftp://c", "address 3 of 3"),
])
def test_an_address_that_is_not_an_amqp_url_ends_the_start(run_sensor, mq_url, place):
    from conftest import VALID_ENV

    run = run_sensor(env={**VALID_ENV, "ONDREL_MQ_URL": mq_url})
    assert run.status == 1
    assert run.stderr == (
        "Error: ONDREL_MQ_URL lists a broker address that is not an AMQP URL\n\n"
        f"Caused by:\n    {place} must start with amqp:// or amqps://\n")
    assert "secret" not in run.stdout + run.stderr
