"""What `cmake --install` puts under a prefix: the service, cron-preview, the systemd units, the
example settings (of one service and of a group) and the README with its pages, each usable
from where it lands."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import UNREACHABLE_API

BUILD_DIR = os.environ.get(
    "ONDREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
UNIT = "lib/systemd/system/ondrel-core-timer-sensor.service"
TEMPLATE = "lib/systemd/system/ondrel-timer-sensor@.service"
DOCS = "share/doc/ondrel-core-timer-sensor"
SENSOR_SETTINGS = ("ONDREL_API_URL", "ONDREL_API_TOKEN", "ONDREL_SENSOR_REF", "ONDREL_MQ_URL",
                   "ONDREL_MQ_EXCHANGE", "ONDREL_LOG_LEVEL", "LOG_LEVEL", "ONDREL_MQ_HEARTBEAT",
                   "ONDREL_RESYNC_SECONDS", "ONDREL_METRICS_ADDR", "ONDREL_TRIGGER_TYPES")
# What the group's instances add, from the group's settings and the instance's name.
GROUP_INSTANCE_SETTINGS = ("ONDREL_GROUP", "ONDREL_SHARD")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    if not os.path.exists(os.path.join(BUILD_DIR, "cmake_install.cmake")):
        pytest.skip(f"no configured build in {BUILD_DIR}")
    prefix = tmp_path_factory.mktemp("install") / "prefix"
    completed = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)],
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    return prefix


def settings_of(path):
    """NAME=value lines of an environment file, as systemd reads the simple ones."""
    lines = path.read_text().splitlines()
    return dict(line.split("=", 1) for line in lines if line and not line.startswith("#"))


def test_install_puts_programs_unit_and_documents_under_the_prefix(prefix):
    for name in ("bin/ondrel-core-timer-sensor", "bin/cron-preview"):
        assert os.access(prefix / name, os.X_OK), name
    readme = (prefix / DOCS / "README.md").read_text()
    # The pages the README links to lie beside it, so its relative links hold where it lands.
    pages = set(re.findall(r"\]\((docs/[\w-]+\.md)[#)]", readme))
    assert pages
    for page in pages:
        assert (prefix / DOCS / page).is_file(), page
    unit = (prefix / UNIT).read_text()
    # The unit starts the binary installed beside it, whatever the prefix.
    assert f"ExecStart={prefix}/bin/ondrel-core-timer-sensor\n" in unit
    assert f"Documentation=file:{prefix}/{DOCS}/README.md\n" in unit

    run = subprocess.run([prefix / "bin/ondrel-core-timer-sensor", "--help"],
                         capture_output=True, text=True, timeout=30)
    assert (run.returncode, run.stderr) == (0, "")
    assert "--log-level" in run.stdout
    run = subprocess.run([prefix / "bin/cron-preview", "*/10 * * * * *", "--from",
                          "2025-01-01T00:00:00Z", "--count", "2"],
                         capture_output=True, text=True, timeout=30)
    assert run.stdout.splitlines() == ["2025-01-01T00:00:10Z", "2025-01-01T00:00:20Z"]


def start_fails_only_at_the_api_check(prefix, settings):
    """Accepted as they stand, bar the API address: the start gets as far as the API check,
    which fails at once on loopback's discard port rather than going anywhere else."""
    environment = {k: v for k, v in os.environ.items()
                   if k not in SENSOR_SETTINGS + GROUP_INSTANCE_SETTINGS}
    environment.update(settings, ONDREL_API_URL=UNREACHABLE_API)
    run = subprocess.run([prefix / "bin/ondrel-core-timer-sensor"], env=environment,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert run.stderr.startswith("Error: Failed to connect to Ondrel API\n"), run.stderr


def test_example_settings_name_every_setting_and_are_a_valid_configuration(prefix):
    example = prefix / DOCS / "examples/timer-sensor.env"
    settings = settings_of(example)
    assert sorted(settings) == sorted(SENSOR_SETTINGS)
    # The metrics listener takes a free port, as the example's may be taken on a test machine.
    assert settings["ONDREL_METRICS_ADDR"] == "127.0.0.1:9464"
    start_fails_only_at_the_api_check(prefix, {**settings, "ONDREL_METRICS_ADDR": "127.0.0.1:0"})


def test_group_example_is_the_example_with_a_group_and_valid_for_an_instance(prefix):
    example = settings_of(prefix / DOCS / "examples/timer-sensor.env")
    group = settings_of(prefix / DOCS / "examples/timer-sensor-group.env")
    # What the instance's name gives is left out, and so is the metrics address, which the
    # instances on one machine cannot share; the rest follows the example, value for value.
    shared = {k: v for k, v in example.items()
              if k not in ("ONDREL_SENSOR_REF", "ONDREL_METRICS_ADDR")}
    assert group == {**shared, "ONDREL_GROUP": "timers"}
    # With what the template adds for ondrel-timer-sensor@2-3.
    start_fails_only_at_the_api_check(
        prefix, {**group, "ONDREL_SHARD": "2/3", "ONDREL_SENSOR_REF": "timer-sensor-host-2-3"})


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze not installed")
def test_systemd_accepts_the_units_and_their_sandbox(prefix, tmp_path):
    # The template is checked as the instance for shard 2/3 ("/" is "-" in instance names).
    instance = tmp_path / "ondrel-timer-sensor@2-3.service"
    shutil.copy(prefix / TEMPLATE, instance)
    for unit in (str(prefix / UNIT), str(instance)):
        verify = subprocess.run(["systemd-analyze", "verify", unit],
                                capture_output=True, text=True, timeout=60)
        # Unknown or misspelt settings are only warned about, so any output is a fault.
        assert (verify.returncode, verify.stdout, verify.stderr) == (0, "", ""), unit
        # Exposure in tenths: the sandbox keeps it at 1.2 or below (the scale ends at 10.0).
        security = subprocess.run(["systemd-analyze", "security", "--offline=yes",
                                   "--threshold=12", unit], capture_output=True, text=True,
                                  timeout=60)
        assert security.returncode == 0, security.stdout[-2000:] + security.stderr
        # The service tells systemd when it is ready and that its main loop turns.
        text = open(unit).read()
        assert "\nType=notify\n" in text and "\nWatchdogSec=30s\n" in text
    # Each instance runs its shard under a queue of its own, the machine's and the shard's.
    text = instance.read_text()
    assert "\nEnvironment=ONDREL_SHARD=%I ONDREL_SENSOR_REF=timer-sensor-%H-%i\n" in text
    assert "\nEnvironmentFile=/etc/ondrel/timer-sensor-group.env\n" in text
    assert f"\nExecStart={prefix}/bin/ondrel-core-timer-sensor\n" in text
