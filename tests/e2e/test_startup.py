"""The binary's start-up as a user meets it: options, configuration, log and exit status."""
import json
import re

import pytest

from conftest import VALID_ENV

START_LINES = ["Starting Ondrel Timer Sensor", "Version: 0.1.0"]


def test_help_goes_to_stdout_with_status_0(run_sensor):
    for flag in ("-h", "--help"):
        run = run_sensor([flag])
        assert run.status == 0
        assert run.stderr == ""
        assert "Standalone timer sensor for Ondrel automation platform" in run.stdout
        assert "--log-level" in run.stdout and "--stdin-config" in run.stdout
        assert "Log level (trace, debug, info, warn, error)" in run.stdout


@pytest.mark.parametrize(
    "args, env",
    [
        (["--bogus"], {}),
        (["--log-level"], {}),
        (["-l", "info", "--log-level", "debug"], {}),
        (["--stdin-config", "--stdin-config"], {}),
        ([], {"STDIN_CONFIG": "1"}),
        ([], {"STDIN_CONFIG": "yes"}),
    ],
)
def test_usage_errors_end_with_status_2_and_nothing_logged(run_sensor, args, env):
    run = run_sensor(args, env)
    assert run.status == 2
    assert run.stdout == ""
    assert run.stderr.strip() != ""


def test_bad_stdin_config_value_names_both_allowed_values(run_sensor):
    run = run_sensor(env={"STDIN_CONFIG": "1"})
    assert "true" in run.stderr and "false" in run.stderr


def test_missing_variable_reports_the_chain(run_sensor):
    env = dict(VALID_ENV)
    del env["ONDREL_API_URL"]
    run = run_sensor(env=env)
    assert run.status == 1
    assert run.messages == START_LINES + ["Reading configuration from environment variables"]
    assert run.stderr == (
        "Error: ONDREL_API_URL environment variable is required\n\n"
        "Caused by:\n    environment variable not found\n"
    )


def test_a_token_that_is_not_utf8_is_named_but_never_shown(run_sensor):
    # A lone surrogate escape is how Python passes the raw byte 0xFF into the environment.
    run = run_sensor(env={**VALID_ENV, "ONDREL_API_TOKEN": "Qsecret\udcff"})
    assert run.status == 1
    assert run.stderr == (
        "Error: ONDREL_API_TOKEN environment variable is required\n\n"
        "Caused by:\n    environment variable was not valid unicode: "
        "the value of ONDREL_API_TOKEN is not shown\n"
    )
    assert "Qsecret" not in run.stdout


def test_other_variables_that_are_not_utf8_are_quoted(run_sensor):
    run = run_sensor(env={**VALID_ENV, "ONDREL_SENSOR_REF": "ref\udcff"})
    assert run.stderr.endswith('environment variable was not valid unicode: "ref\\xFF"\n')


def test_first_missing_variable_wins(run_sensor):
    env = {"ONDREL_API_URL": VALID_ENV["ONDREL_API_URL"], "ONDREL_SENSOR_REF": "s"}
    run = run_sensor(env=env)
    assert run.stderr.startswith("Error: ONDREL_API_TOKEN environment variable is required\n")


@pytest.mark.parametrize(
    "override, message",
    [
        # Set in the environment, a setting is named by its variable.
        ({"ONDREL_API_URL": "HTTP://127.0.0.1"}, "ONDREL_API_URL must start with http:// or https://"),
        ({"ONDREL_API_URL": " https://x"}, "ONDREL_API_URL must start with http:// or https://"),
        ({"ONDREL_MQ_URL": "amqp:/x"}, "ONDREL_MQ_URL must start with amqp:// or amqps://"),
        ({"ONDREL_MQ_EXCHANGE": ""}, "ONDREL_MQ_EXCHANGE cannot be empty"),
        ({"ONDREL_API_URL": "", "ONDREL_API_TOKEN": ""}, "ONDREL_API_URL cannot be empty"),
    ],
)
def test_validation_errors(run_sensor, override, message):
    run = run_sensor(env={**VALID_ENV, **override})
    assert run.status == 1
    assert run.stderr == f"Error: {message}\n"


@pytest.mark.parametrize(
    "value, report",
    [
        ("core.intervaltimer,core.cron", 'ONDREL_TRIGGER_TYPES names an unknown trigger type "core.cron"; '
                                         "known are core.intervaltimer, core.crontimer and core.datetimetimer"),
        ("core.crontimer, core.crontimer", "ONDREL_TRIGGER_TYPES names core.crontimer twice"),
    ],
)
def test_a_trigger_type_the_service_cannot_run_ends_the_start_with_status_1(run_sensor, value, report):
    run = run_sensor(env={**VALID_ENV, "ONDREL_TRIGGER_TYPES": value})
    assert run.status == 1
    assert run.stderr == f"Error: {report}\n"
    assert not any(m.startswith("Configuration loaded successfully") for m in run.messages)


def test_log_lines_have_the_documented_shape(run_sensor):
    run = run_sensor(env={"ONDREL_SENSOR_REF": "s"})
    first = run.stdout.splitlines()[0]
    assert re.fullmatch(
        r'\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","level":"INFO",'
        r'"fields":\{"message":"Starting Ondrel Timer Sensor"\},"threadId":"ThreadId\(1\)"\}',
        first,
    )
    assert "\x1b" not in run.stdout


def test_command_line_level_wins_over_environment(run_sensor):
    # At WARN the start-up INFO lines disappear; at DEBUG they stay.
    quiet = run_sensor(["--log-level", "warn"], env={"LOG_LEVEL": "debug"})
    assert quiet.stdout == ""
    for level in ("Debug", "DEBUG", "4", "+4", "verbose", ""):
        assert run_sensor(["-l", level]).messages[:2] == START_LINES
    assert run_sensor(["-l", "1"]).stdout == ""
    assert run_sensor(env={"LOG_LEVEL": "error"}).stdout == ""


# A password may hold "/", "#", "?" or "@" unencoded; no piece of it may reach the log.
@pytest.mark.parametrize("password", ["Qs3cret", "Qs3/Qcr#Qet", "Qs3@Qcr?Qet"])
def test_credentials_in_the_api_url_are_not_logged(run_sensor, password):
    url = f"http://user:{password}@127.0.0.1:9/platform"
    run = run_sensor(["-l", "debug"], env={**VALID_ENV, "ONDREL_API_URL": url})
    for piece in re.split(r"[/#?@]", password):
        assert piece not in run.stdout
    assert (
        "Configuration loaded successfully: sensor_ref=timer-sensor, "
        "api_url=http://***:***@127.0.0.1:9/platform" in run.messages
    )
    assert "Health check: GET http://***:***@127.0.0.1:9/platform/health" in run.messages


def test_configuration_log_level_does_not_change_the_filter(run_sensor):
    run = run_sensor(env={"ONDREL_LOG_LEVEL": "error"})
    assert run.messages[:2] == START_LINES


def test_valid_environment_is_loaded_and_logged(run_sensor):
    run = run_sensor(env=VALID_ENV)
    assert (
        f"Configuration loaded successfully: sensor_ref=timer-sensor, api_url={VALID_ENV['ONDREL_API_URL']}"
        in run.messages
    )
    assert VALID_ENV["ONDREL_API_TOKEN"] not in run.stdout.replace("Token", "")


def stdin_config(**fields):
    config = {
        "api_url": VALID_ENV["ONDREL_API_URL"],
        "api_token": "token",
        "sensor_ref": "from-stdin",
        "mq_url": "amqp://127.0.0.1",
    }
    config.update(fields)
    return json.dumps(config).encode()


@pytest.mark.parametrize("selector", [(["--stdin-config"], {}), ([], {"STDIN_CONFIG": "true"})])
def test_stdin_config_is_selected_by_option_or_variable(run_sensor, selector):
    args, env = selector
    run = run_sensor(args, env=env, stdin=stdin_config())
    assert "Reading configuration from stdin" in run.messages
    assert any("sensor_ref=from-stdin" in m for m in run.messages)


def test_stdin_config_false_keeps_the_environment(run_sensor):
    run = run_sensor(env={**VALID_ENV, "STDIN_CONFIG": "false"}, stdin=stdin_config())
    assert "Reading configuration from environment variables" in run.messages


BAD_STDIN = {
    "empty": b"",
    "truncated": b'{"api_url": "http://x", "api_tok',
    "not utf-8": b'{"api_url": "http://\xff"}',
    "deeply nested": b"[" * 200_000,
    "very large": b'{"x": "' + b"a" * 20_000_000 + b'"}',
    "trailing text": stdin_config() + b" x",
    "null member": stdin_config(mq_exchange=None),
    "number member": stdin_config(api_token=5),
}


@pytest.mark.parametrize("name", BAD_STDIN)
def test_bad_stdin_ends_in_the_error_report(run_sensor, name):
    run = run_sensor(["--stdin-config"], stdin=BAD_STDIN[name])
    assert run.status == 1
    assert run.messages[-1] == "Reading configuration from stdin"
    if name == "not utf-8":
        assert run.stderr == (
            "Error: Failed to read configuration from stdin\n\n"
            "Caused by:\n    stream did not contain valid UTF-8\n"
        )
    else:
        assert run.stderr.startswith(
            "Error: Failed to parse JSON configuration from stdin\n\nCaused by:\n    "
        )
        assert re.search(r" at line \d+ column \d+\n$", run.stderr), run.stderr


def test_empty_api_token_on_stdin_is_refused_by_validation(run_sensor):
    run = run_sensor(["--stdin-config"], stdin=stdin_config(api_token=""))
    assert run.stderr == "Error: api_token cannot be empty\n"


def test_closed_stdout_does_not_kill_the_process(run_sensor, tmp_path):
    import os
    import subprocess

    from conftest import BINARY

    read_end, write_end = os.pipe()
    os.close(read_end)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ONDREL_")}
    completed = subprocess.run([BINARY], env=env, stdout=write_end, stderr=subprocess.PIPE, timeout=60)
    os.close(write_end)
    assert completed.returncode == 1
    stderr = completed.stderr.decode()
    assert stderr.count("Failed to write a log line") == 3
    assert "ONDREL_API_URL environment variable is required" in stderr
