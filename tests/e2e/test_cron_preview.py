"""The cron preview tool as a user meets it: due times on standard output, reasons and usage
on standard error, and the exit status."""
import datetime
import os
import subprocess

import pytest

TOOL = os.environ.get(
    "ONDREL_CRON_PREVIEW",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "tools", "cron-preview"),
)


def preview(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize(
    "args, lines",
    [
        (
            ["0 30 9 ? * MON-FRI", "--from", "2025-06-06T10:00:00Z", "--count", "3"],
            ["2025-06-09T09:30:00Z", "2025-06-10T09:30:00Z", "2025-06-11T09:30:00Z"],
        ),
        # Strictly after the instant, which may carry a fraction and an offset.
        (
            ["@hourly", "--from", "2025-12-31T23:59:59.5+01:00", "--count", "2"],
            ["2025-12-31T23:00:00Z", "2026-01-01T00:00:00Z"],
        ),
        # Five by default.
        (
            ["0 0 0 29 2 *", "--from", "2096-01-01T00:00:00Z"],
            ["2096-02-29T00:00:00Z", "2104-02-29T00:00:00Z", "2108-02-29T00:00:00Z",
             "2112-02-29T00:00:00Z", "2116-02-29T00:00:00Z"],
        ),
        # Fewer when fewer are left.
        (
            ["0 0 0 1 1 * 2030-2031", "--from", "2025-06-01T00:00:00Z"],
            ["2030-01-01T00:00:00Z", "2031-01-01T00:00:00Z"],
        ),
        (["* * * * * *", "--count", "0"], []),
        # In a zone, local times with their offset: Berlin skips 02:00-03:00 on 2025-03-30 and
        # shows 02:00-03:00 twice on 2025-10-26.
        (
            ["0 30 2 * * *", "--tz", "Europe/Berlin", "--from", "2025-03-29T00:00:00Z", "--count", "3"],
            ["2025-03-29T02:30:00+01:00", "2025-03-30T03:00:00+02:00", "2025-03-31T02:30:00+02:00"],
        ),
        (
            ["0 30 * * * *", "--tz", "Europe/Berlin", "--from", "2025-10-26T01:00:00+02:00", "--count", "3"],
            ["2025-10-26T01:30:00+02:00", "2025-10-26T02:30:00+02:00", "2025-10-26T02:30:00+01:00"],
        ),
        (
            ["0 0 9 * * *", "--tz", "Asia/Kathmandu", "--from", "2025-06-01T00:00:00Z", "--count", "1"],
            ["2025-06-01T09:00:00+05:45"],
        ),
        (["@daily", "--tz", "UTC", "--from", "2025-06-01T12:00:00Z", "--count", "1"], ["2025-06-02T00:00:00+00:00"]),
    ],
)
def test_prints_the_next_due_times(args, lines):
    run = preview(*args)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines() == lines


def test_starts_from_now_by_default():
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    run = preview("* * * * * *", "--count", "2")
    after = datetime.datetime.now(datetime.timezone.utc)
    assert run.returncode == 0
    first, second = (
        datetime.datetime.strptime(line, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
        for line in run.stdout.splitlines()
    )
    assert before < first <= after + datetime.timedelta(seconds=1)
    assert second - first == datetime.timedelta(seconds=1)


@pytest.mark.parametrize(
    "expression, reason",
    [
        ("0 60 * * * *", 'minute field "60": 60 is out of range 0-59'),
        ("0 0 * * *", "expected 6 or 7 fields"),
        ("0 0 0 * * FUN", 'day-of-week field "FUN": unknown name "FUN"'),
    ],
)
def test_refused_expression_gives_the_reason_and_status_1(expression, reason):
    run = preview(expression, "--from", "2025-06-01T00:00:00Z")
    assert run.returncode == 1
    assert run.stdout == ""
    assert reason in run.stderr


@pytest.mark.parametrize("zone", ["Mars/Olympus", "europe/berlin", "localtime", ""])
def test_an_unknown_zone_is_refused_with_status_1(zone):
    run = preview("@daily", "--tz", zone)
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == f"cron-preview: Unknown time zone '{zone}'\n"


@pytest.mark.parametrize(
    "args",
    [
        ["0 0 0 30 2 *"],
        ["0 0 0 31 4 *", "--count", "0"],
        ["0 0 0 29 2 * 2097-2103", "--from", "2025-06-01T00:00:00Z"],
        # Due times there are, but none after the start.
        ["0 0 0 1 1 * 2030-2031", "--from", "2031-01-01T00:00:00Z"],
    ],
)
def test_an_expression_without_a_due_time_is_refused_with_status_1(args):
    run = preview(*args)
    assert run.returncode == 1
    assert run.stdout == ""
    assert run.stderr == f"cron-preview: Cron expression '{args[0]}' has no due time\n"


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["--bogus", "* * * * * *"],
        ["* * * * * *", "--count", "-1"],
        ["* * * * * *", "--count", "many"],
        ["* * * * * *", "--from", "yesterday"],
        ["* * * * * *", "--from", "2025-02-30T00:00:00Z"],
        ["* * * * * *", "extra"],
    ],
)
def test_usage_errors_print_the_usage_with_status_2(args):
    run = preview(*args)
    assert run.returncode == 2
    assert run.stdout == ""
    assert "Usage: cron-preview" in run.stderr


def test_help_goes_to_stdout_with_status_0():
    run = preview("--help")
    assert (run.returncode, run.stderr) == (0, "")
    assert "--from" in run.stdout and "--count" in run.stdout and "--tz" in run.stdout
