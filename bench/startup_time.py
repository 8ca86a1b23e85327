"""The time from the platform's rules answer to every timer running, for many existing rules.

The stand-in serves the rules and records when the listing request came in; the sensor logs
"Started consuming messages" once the last timer has started, as consuming begins only after
the initial synchronisation. The rules are the bare three members the sensor reads, or full
records as platforms list them (about 630 bytes each, one in ten disabled), or cron rules each
in a time zone of its own (the sensor then runs core.crontimer)."""
import json
import os
import uuid

from bench_processes import Sensor, Standin, jwt, log_time, memory_kib

CONSUMING = "Started consuming messages from queue"


def full_record(rule, seconds, enabled):
    """A rule with everything a platform lists besides the three members the sensor reads."""
    return {
        "id": rule, "ref": f"ops.interval_rule_{rule}", "name": f"interval_rule_{rule}", "pack": "ops",
        "description": f'Fires every {seconds} seconds and posts the tick to the "ops" channel \u2014 see runbook 7.',
        "enabled": enabled,
        "trigger": {"type": "core.intervaltimer", "ref": f"core.{rule:x}", "parameters": {}},
        "trigger_params": {"interval": seconds, "unit": "seconds"},
        "criteria": {"trigger.execution_count": {"type": "gt", "pattern": 0}},
        "action": {"ref": "core.local", "parameters": {"cmd": 'echo "tick"', "timeout": 60, "env": ["A=1", "B=2"],
                                                       "backoff": 1.5}},
        "tags": [{"name": "team", "value": "ops"}],
        "context": {"user": "admin", "created_at": "2026-03-01T12:00:00Z"},
        "metadata_file": None,
    }


def write_rules(folder, count, seconds, full):
    """The rules file, how many of its rules are enabled, and the bytes of the listing the
    stand-in serves from it (compact, as it writes it)."""
    path = os.path.join(folder, f"rules-{count}-{seconds}-{'full' if full else 'bare'}.json")
    if full:
        rules = [full_record(rule, seconds, rule % 10 != 0) for rule in range(1, count + 1)]
    else:
        rules = [{"id": rule, "trigger_params": {"interval": seconds, "unit": "seconds"}, "enabled": True}
                 for rule in range(1, count + 1)]
    listing = json.dumps({"data": rules}, ensure_ascii=False, separators=(",", ":")).encode()
    with open(path, "w") as file:
        json.dump({"core.intervaltimer": rules}, file, ensure_ascii=False, separators=(",", ":"))
    return path, sum(rule["enabled"] for rule in rules), len(listing)


# Office hours, a stepped hour, a night-time hour that the clocks skip or repeat in some of
# the zones, a monthly one; in zones with and without summer time, whole-hour and not.
CRON_EXPRESSIONS = ("0 30 9 ? * MON-FRI", "0 0 8-18/2 * * MON-FRI", "0 15 2 * * SUN", "0 0 0 1 * *")
CRON_ZONES = ("Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu",
              "Asia/Tokyo", "America/Sao_Paulo", "Europe/London", "Pacific/Auckland")


def write_cron_rules(folder, count):
    """The rules file of `count` enabled cron rules in turns of the zones and expressions
    above, how many are enabled, and the listing's size."""
    path = os.path.join(folder, f"cron-rules-{count}.json")
    rules = [{"id": rule, "enabled": True,
              "trigger_params": {"expression": CRON_EXPRESSIONS[rule % len(CRON_EXPRESSIONS)],
                                 "timezone": CRON_ZONES[rule // len(CRON_EXPRESSIONS) % len(CRON_ZONES)]}}
             for rule in range(1, count + 1)]
    listing = json.dumps({"data": rules}, ensure_ascii=False, separators=(",", ":")).encode()
    with open(path, "w") as file:
        json.dump({"core.crontimer": rules}, file, separators=(",", ":"))
    return path, count, len(listing)


def time_to_running(settings, broker, folder, count, full=False, zoned_cron=False):
    """Seconds from the rules request to consuming, to the rules being read, and the
    sensor's VmRSS and VmHWM (its peak) then; the interval rules have hour-long intervals and
    the cron rules fire on whole minutes at most, so hardly any fires meanwhile."""
    record = os.path.join(folder, f"startup-{uuid.uuid4().hex[:8]}.jsonl")
    if zoned_cron:
        rules, enabled, listing_bytes = write_cron_rules(folder, count)
    else:
        rules, enabled, listing_bytes = write_rules(folder, count, 3600, full)
    standin = Standin(settings.standin, folder, rules=rules, record=record)
    env = {"ONDREL_API_URL": standin.url, "ONDREL_API_TOKEN": jwt(),
           "ONDREL_SENSOR_REF": f"bench-{uuid.uuid4().hex[:8]}", "ONDREL_MQ_URL": broker.url,
           "ONDREL_MQ_EXCHANGE": f"bench-{uuid.uuid4().hex[:8]}"}
    if zoned_cron:
        env["ONDREL_TRIGGER_TYPES"] = "core.crontimer"
    sensor = Sensor(settings.sensor, folder, env, "info")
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
    if started != enabled:
        raise RuntimeError(f"{started} of {enabled} timers started")
    return {"running": times["Started"] - asked, "read": times["Found"] - asked, "rss_kib": memory["VmRSS"],
            "peak_kib": memory["VmHWM"], "listing_bytes": listing_bytes, "enabled": enabled}
