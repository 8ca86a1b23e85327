"""The time from the platform's rules answer to every timer running, for many existing rules.

The stand-in serves the rules and records when the listing request came in; the sensor logs
"Started consuming messages" once the last timer has started, as consuming begins only after
the initial synchronisation."""
import json
import os
import uuid

from bench_processes import Sensor, Standin, jwt, log_time, memory_kib

CONSUMING = "Started consuming messages from queue"


def write_rules(folder, count, seconds):
    path = os.path.join(folder, f"rules-{count}-{seconds}.json")
    rules = [{"id": rule, "trigger_params": {"interval": seconds, "unit": "seconds"}, "enabled": True}
             for rule in range(1, count + 1)]
    with open(path, "w") as file:
        json.dump({"core.intervaltimer": rules}, file)
    return path


def time_to_running(settings, broker, folder, count):
    """Seconds from the rules request to consuming, to the rules being read, and the
    sensor's VmRSS then; the rules have hour-long intervals, so none fires meanwhile."""
    record = os.path.join(folder, f"startup-{uuid.uuid4().hex[:8]}.jsonl")
    standin = Standin(settings.standin, folder, rules=write_rules(folder, count, 3600), record=record)
    sensor = Sensor(settings.sensor, folder, {
        "ONDREL_API_URL": standin.url, "ONDREL_API_TOKEN": jwt(),
        "ONDREL_SENSOR_REF": f"bench-{uuid.uuid4().hex[:8]}", "ONDREL_MQ_URL": broker.url,
        "ONDREL_MQ_EXCHANGE": f"bench-{uuid.uuid4().hex[:8]}"}, "info")
    try:
        sensor.wait_for_log(CONSUMING, timeout=120)
        memory = memory_kib(sensor.pid)
        sensor.interrupt()
    finally:
        sensor.kill()
        standin.stop()
    [asked] = [r["arrived_at"] for r in standin.requests() if r.get("path", "").endswith("/rules")]
    times = {}
    started = 0
    for line in sensor.lines():
        message = line["fields"]["message"]
        if message.startswith(CONSUMING) or message.startswith("Found "):
            times[message.split()[0]] = log_time(line["timestamp"])
        started += message.startswith("Timer started for rule ")
    if started != count:
        raise RuntimeError(f"{started} of {count} timers started")
    return {"running": times["Started"] - asked, "read": times["Found"] - asked, "rss_kib": memory["VmRSS"]}
