"""Lifecycle messages handled per second through the real broker, beside a bare rabbitmq-c
consumer taking the same messages from the same kind of queue.

The queue is filled before the consumer starts, so what is timed is consuming alone. The sensor
gets a message it cannot read at each end of its queue: the two warnings they cause are logged
at any level up to warn, and their timestamps bound the run."""
import json
import subprocess
import uuid

from bench_processes import Sensor, Standin, jwt, log_time

# A lifecycle message with no rule identifier: a warning, and nothing else happens.
MARKER = '{"event_type":"RuleDisabled","rule_ref":"bench.marker"}'
MARKER_WARNING = "Failed to parse message as RuleLifecycleEvent: missing field `rule_id`"


def pairs(count):
    """`count` messages: a rule enabled with an hour-long interval, then disabled, rule by rule."""
    bodies, keys = [], []
    for index in range(count // 2):
        rule = index + 1
        common = {"rule_id": rule, "rule_ref": f"bench.rule_{rule}", "trigger_type": "core.intervaltimer",
                  "timestamp": "2026-01-01T00:00:00Z"}
        bodies.append(json.dumps({"event_type": "RuleEnabled", **common,
                                  "trigger_params": {"interval": 3600, "unit": "seconds"}}))
        keys.append("rule.enabled")
        bodies.append(json.dumps({"event_type": "RuleDisabled", **common}))
        keys.append("rule.disabled")
    return bodies, keys


def sensor_rate(settings, broker, folder, count, log_level):
    """Messages per second the sensor handled, each acknowledged before the next."""
    bodies, keys = pairs(count)
    exchange, sensor_ref = f"bench-{uuid.uuid4().hex[:8]}", f"bench-{uuid.uuid4().hex[:8]}"
    broker.prepare_queue(exchange, f"sensor.{sensor_ref}", [MARKER, *bodies, MARKER],
                         ["rule.disabled", *keys, "rule.disabled"])
    standin = Standin(settings.standin, folder)
    sensor = Sensor(settings.sensor, folder, {
        "ONDREL_API_URL": standin.url, "ONDREL_API_TOKEN": jwt(), "ONDREL_SENSOR_REF": sensor_ref,
        "ONDREL_MQ_URL": broker.url, "ONDREL_MQ_EXCHANGE": exchange}, log_level)
    try:
        sensor.wait_for_log(MARKER_WARNING, timeout=60 + count / 1000, count=2)
        sensor.interrupt()
    finally:
        sensor.kill()
        standin.stop()
    lines = sensor.lines()
    marks = [log_time(line["timestamp"]) for line in lines if line["fields"]["message"] == MARKER_WARNING]
    handled = sum(line["fields"]["message"].startswith("Handling Rule") for line in lines)
    if log_level in ("info", "debug", "trace") and handled != count:
        raise RuntimeError(f"the sensor handled {handled} of {count} messages")
    return (count + 1) / (marks[-1] - marks[0])


def bare_rate(settings, broker, count):
    """Messages per second of rabbitmq-c's blocking consumer acknowledging each one."""
    bodies, keys = pairs(count)
    exchange, queue = f"bench-{uuid.uuid4().hex[:8]}", f"sensor.bench-{uuid.uuid4().hex[:8]}"
    broker.prepare_queue(exchange, queue, bodies, keys)
    done = subprocess.run([settings.bare_consumer, "--port", str(broker.port), "--queue", queue,
                           "--count", str(count)], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"bare_consumer failed: {done.stderr}")
    figures = json.loads(done.stdout)
    return (figures["received"] - 1) / figures["seconds"]
