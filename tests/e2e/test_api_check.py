"""The start-up check of the platform API, against a real HTTP server on loopback."""
import http.server
import threading

import pytest

from conftest import UNREACHABLE_API, VALID_ENV


class PlatformHandler(http.server.BaseHTTPRequestHandler):
    status = 200
    seen = []

    def do_GET(self):
        type(self).seen.append((self.path, dict(self.headers)))
        body = b"not json at all"
        self.send_response(type(self).status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def platform():
    PlatformHandler.seen = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PlatformHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def test_healthy_api_is_verified_without_sending_the_token(run_sensor, platform):
    PlatformHandler.status = 204
    url = f"http://127.0.0.1:{platform.server_address[1]}/platform//"
    # The broker of VALID_ENV is not there: the start goes on past the API check, then ends.
    run = run_sensor(["-l", "debug"], env={**VALID_ENV, "ONDREL_API_URL": url})
    assert run.status == 1, run.stderr
    start = run.messages.index("Verifying API connectivity...")
    assert run.messages[start : start + 5] == [
        "Verifying API connectivity...",
        f"Health check: GET http://127.0.0.1:{platform.server_address[1]}/platform/health",
        "Health check succeeded",
        "API connectivity verified",
        "Timer manager initialized",
    ]
    assert run.stderr.startswith("Error: Failed to connect to RabbitMQ")
    [(path, headers)] = PlatformHandler.seen
    assert path == "/platform/health"
    assert "Authorization" not in headers


def test_failing_health_check_ends_with_status_1(run_sensor, platform):
    PlatformHandler.status = 503
    url = f"http://127.0.0.1:{platform.server_address[1]}"
    run = run_sensor(env={**VALID_ENV, "ONDREL_API_URL": url})
    assert run.status == 1
    assert run.log[-1]["level"] == "ERROR"
    assert run.messages[-1] == "Health check failed: 503 Service Unavailable - not json at all"
    assert run.stderr == (
        "Error: Failed to connect to Ondrel API\n\n"
        "Caused by:\n    Health check failed: 503 Service Unavailable\n"
    )


def test_unreachable_api_reports_the_send_error_chain(run_sensor):
    run = run_sensor(env={**VALID_ENV, "ONDREL_API_URL": UNREACHABLE_API})
    assert run.status == 1
    assert run.messages[-1] == "Verifying API connectivity..."
    lines = run.stderr.splitlines()
    assert lines[:4] == [
        "Error: Failed to connect to Ondrel API",
        "",
        "Caused by:",
        "    0: Failed to send health check request",
    ]
    assert lines[4].startswith("    1: ")
