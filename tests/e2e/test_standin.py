"""The platform stand-in as tests and benchmarks meet it: the real program on loopback."""
import base64
import datetime
import http.client
import json
import signal
import socket
import subprocess
import threading
import time

import pytest

from standin import STANDIN, Standin

RULE = {"id": 7, "trigger_params": {"unit": "seconds", "delta": 5}, "enabled": True}
RULES = {"core.intervaltimer": [RULE], "a b": [{"id": 8, "trigger_params": None, "enabled": False}]}


@pytest.fixture
def standin(tmp_path):
    rules = tmp_path / "rules.json"
    rules.write_text(json.dumps(RULES))
    server = Standin(tmp_path, "--rules", str(rules), "--token-lifetime", "120")
    yield server
    assert server.stop() == 0


def decode_segment(segment):
    assert "=" not in segment and "+" not in segment and "/" not in segment
    return json.loads(base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)))


def send_raw(port, data, read_until_close=True):
    """Writes the bytes on a new connection and returns what comes back until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(data)
        received = b""
        while read_until_close:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += chunk
        return received


@pytest.mark.parametrize(
    "method, path, status, body",
    [
        ("GET", "/health", 200, "OK"),
        ("GET", "/api/v1/triggers/core.intervaltimer/rules", 200, {"data": [RULE]}),
        ("GET", "/api/v1/triggers/a%20b/rules", 200, {"data": RULES["a b"]}),
        ("GET", "/api/v1/triggers/core.crontimer/rules", 200, {"data": []}),
        ("POST", "/api/v1/events", 201, {"data": {"id": 1}}),
        ("GET", "/api/v1/events", 405, None),
        ("POST", "/health", 405, None),
        ("GET", "/api/v1/triggers/a/b/rules", 404, None),
        ("GET", "/api/v1/triggers/%zz/rules", 400, None),
        ("GET", "/nothing", 404, None),
    ],
)
def test_routes_answer_like_the_platform(standin, method, path, status, body):
    got_status, headers, text = standin.request(method, path, body="{}" if method == "POST" else None)
    assert got_status == status
    if body is None:
        assert "error" in json.loads(text)
    elif isinstance(body, str):
        assert (text, headers["Content-Type"]) == (body, "text/plain")
    else:
        assert (json.loads(text), headers["Content-Type"]) == (body, "application/json")


def test_event_ids_count_up_across_connections(standin):
    ids = [json.loads(standin.request("POST", "/api/v1/events", "{}")[2])["data"]["id"] for _ in range(3)]
    assert ids == [1, 2, 3]


def test_refresh_issues_a_new_jwt_each_time(standin):
    before = int(time.time())
    answers = [json.loads(standin.request("POST", "/api/v1/auth/refresh", "{}")[2]) for _ in range(2)]
    after = int(time.time())
    assert answers[0]["token"] != answers[1]["token"]
    for answer in answers:
        assert set(answer) == {"token", "expires_at"}
        header, claims, signature = answer["token"].split(".")
        assert decode_segment(header) == {"alg": "HS256", "typ": "JWT"}
        claims = decode_segment(claims)
        assert claims["sub"] == "platform-standin"
        assert before <= claims["iat"] <= after
        assert claims["exp"] == claims["iat"] + 120
        assert len(base64.urlsafe_b64decode(signature + "=")) == 32
        expiry = datetime.datetime.fromtimestamp(claims["exp"], datetime.timezone.utc)
        assert answer["expires_at"] == expiry.strftime("%Y-%m-%dT%H:%M:%SZ")


def test_command_line_statuses_are_answered_in_turn(tmp_path):
    server = Standin(tmp_path, "--status-events", "500,403,201", "--status-health", "503")
    try:
        answers = [server.request("POST", "/api/v1/events", "{}") for _ in range(4)]
        assert [status for status, _, _ in answers] == [500, 403, 201, 201]
        assert json.loads(answers[0][2]) == {"error": "stand-in answered 500"}
        assert json.loads(answers[2][2]) == {"data": {"id": 1}}
        assert server.request("GET", "/health")[0] == 503
    finally:
        assert server.stop() == 0


def test_admin_script_changes_answers_while_running(standin):
    standin.script("events", statuses=[500, 201], bodies=[None, "not json"], content_type="text/x")
    first, second, third = (standin.request("POST", "/api/v1/events", "{}") for _ in range(3))
    assert (first[0], json.loads(first[2])) == (500, {"error": "stand-in answered 500"})
    assert (second[0], second[2], second[1]["Content-Type"]) == (201, "not json", "text/x")
    assert (third[0], third[2]) == (201, "not json")

    standin.script("refresh", body={"data": {"token": "t", "expires_at": "x"}})
    assert json.loads(standin.request("POST", "/api/v1/auth/refresh", "{}")[2]) == {
        "data": {"token": "t", "expires_at": "x"}
    }
    standin.script("events")  # back to the usual answer; no event id was spent meanwhile
    assert json.loads(standin.request("POST", "/api/v1/events", "{}")[2]) == {"data": {"id": 1}}

    standin.script("health", statuses=[200], delay_ms=300)
    started = time.monotonic()
    assert standin.request("GET", "/health")[0] == 200
    assert time.monotonic() - started >= 0.3


def test_a_repeated_idempotency_key_is_answered_with_its_first_event(standin):
    key, later, failed = (f'"core.intervaltimer:7:2027-01-04T11:19:{second}Z"' for second in (49, 50, 51))

    def post(key=None):
        status, _, text = standin.request("POST", "/api/v1/events", "{}",
                                          {"Idempotency-Key": key} if key else {})
        return status, json.loads(text)

    # A platform that commits the first creation and then fails to answer it: the retry
    # with the same key gets that event, no second one.
    standin.script("events", statuses=[500, 201], commit=True)
    assert post(key) == (500, {"error": "stand-in answered 500"})
    assert post(key) == (201, {"data": {"id": 1}})
    assert post(later) == (201, {"data": {"id": 2}})
    assert post() == (201, {"data": {"id": 3}})
    # An answer that creates nothing remembers nothing: the key creates its event later.
    standin.script("events", statuses=[503])
    assert post(key)[0] == 503
    assert post(failed)[0] == 503
    standin.script("events")
    assert post(failed) == (201, {"data": {"id": 4}})

    lines = [line for line in standin.wait_for_record(7) if line.get("path") == "/api/v1/events"]
    assert [(line["status"], line.get("event_id"), line.get("repeat")) for line in lines] == [
        (500, 1, False), (201, 1, True), (201, 2, False), (201, 3, None),
        (503, None, True), (503, None, False), (201, 4, False),
    ]
    assert standin.admin("GET", "/admin/events") == (200, {"created": 4, "keys": 3, "repeats": 1})


def test_one_key_sent_on_many_connections_at_once_creates_one_event(standin):
    answers = []
    lock = threading.Lock()

    def post():
        status, _, text = standin.request("POST", "/api/v1/events", "{}", {"Idempotency-Key": '"k"'})
        with lock:
            answers.append((status, json.loads(text)["data"]["id"]))

    threads = [threading.Thread(target=post) for _ in range(32)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(answers) == [(201, 1)] * 32
    assert standin.admin("GET", "/admin/events") == (200, {"created": 1, "keys": 1, "repeats": 31})


def test_a_silent_route_holds_each_request_until_the_client_gives_up(standin):
    standin.script("events", silent=True)
    held = []
    for _ in range(3):
        connection = http.client.HTTPConnection("127.0.0.1", standin.port, timeout=0.3)
        connection.request("POST", "/api/v1/events", body="{}")
        with pytest.raises(TimeoutError):
            connection.getresponse()
        held.append(connection)
    # Held connections take nothing from the other routes.
    assert standin.request("GET", "/health")[0] == 200
    for connection in held:
        connection.close()
    events = [line for line in standin.wait_for_record(4) if line["path"] == "/api/v1/events"]
    assert [line["status"] for line in events] == [0, 0, 0]
    standin.script("events")
    assert standin.request("POST", "/api/v1/events", "{}")[0] == 201


@pytest.mark.parametrize(
    "script",
    [
        "not json",
        {"statuses": [500]},
        {"route": "nope"},
        {"route": "events", "statuses": []},
        {"route": "events", "statuses": [99]},
        {"route": "events", "statuses": ["500"]},
        {"route": "events", "body": "a", "bodies": ["b"]},
        {"route": "events", "delay_ms": -1},
        {"route": "events", "silent": "yes"},
        {"route": "events", "commit": "yes"},
        {"route": "health", "commit": True},
        [{"route": "health", "statuses": [503]}, {"route": "nope"}],
    ],
)
def test_bad_scripts_are_refused_and_change_nothing(standin, script):
    status, answer = standin.admin("POST", "/admin/script", script)
    assert status == 400 and answer["error"]
    assert standin.request("GET", "/health")[0] == 200


def test_admin_rules_replace_the_listing(standin):
    rules = {"core.intervaltimer": [{"id": 1}, "served unchecked"]}
    assert standin.admin("POST", "/admin/rules", rules) == (200, {"ok": True})
    assert standin.admin("GET", "/admin/rules") == (200, rules)
    listing = standin.request("GET", "/api/v1/triggers/core.intervaltimer/rules")[2]
    assert json.loads(listing) == {"data": rules["core.intervaltimer"]}
    assert json.loads(standin.request("GET", "/api/v1/triggers/a%20b/rules")[2]) == {"data": []}
    for bad in ("[", {"core.intervaltimer": {"id": 1}}, 5):
        assert standin.admin("POST", "/admin/rules", bad)[0] == 400
    assert standin.admin("GET", "/admin/rules") == (200, rules)


def test_record_has_one_line_per_request_promptly(standin):
    started = time.time()
    headers = {"Authorization": "Bearer abc", "Content-Type": "application/json"}
    standin.request("POST", "/api/v1/events", '{"trigger_ref":"core.intervaltimer"}', headers)
    standin.request("POST", "/api/v1/events?x=1", "not json", headers)
    standin.request("POST", "/api/v1/events", '{\n "a": [1,\n 2]\n}', headers)
    standin.request("GET", "/admin/requests")  # admin traffic is not recorded
    standin.request("GET", "/health")
    lines = standin.wait_for_record(4, timeout=2)
    finished = time.time()
    assert len(lines) == 4
    assert [line["seq"] for line in lines] == [1, 2, 3, 4]
    assert all(line["event"] == "request" for line in lines)
    assert all(started - 0.001 <= line["arrived_at"] <= finished for line in lines)
    assert [line["arrived_at"] for line in lines] == sorted(line["arrived_at"] for line in lines)
    first, second, third, health = lines
    assert first["method"] == "POST" and first["path"] == "/api/v1/events" and first["query"] == ""
    assert first["headers"]["authorization"] == "Bearer abc"
    assert first["body"] == {"trigger_ref": "core.intervaltimer"}
    assert first["status"] == 201
    assert (second["query"], second["body"]) == ("x=1", "not json")
    assert third["body"] == {"a": [1, 2]}
    assert (health["method"], health["body"], health["status"]) == ("GET", "", 200)
    assert "authorization" not in health["headers"]
    assert standin.kept() == lines
    assert standin.kept(since=3) == [health]
    # The microseconds are written out, so two requests in one millisecond still differ.
    raw = standin.record_file.read_text().splitlines()[0]
    assert '"arrived_at":%.6f,' % first["arrived_at"] in raw


def test_keep_alive_serves_many_requests_on_one_connection(standin):
    connection = standin.connection()
    for _ in range(5):
        connection.request("POST", "/api/v1/events", body="{}")
        response = connection.getresponse()
        assert response.status == 201
        response.read()
    connection.close()
    lines = standin.wait_for_record(5)
    assert len({line["connection"] for line in lines}) == 1


def test_pipelined_requests_are_answered_in_order(standin):
    event = b"POST /api/v1/events HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
    last = b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    received = send_raw(standin.port, event * 3 + last)
    assert received.count(b"HTTP/1.1 201 Created") == 3
    assert [received.find(b'"id":%d' % n) for n in (1, 2, 3)] == sorted(
        received.find(b'"id":%d' % n) for n in (1, 2, 3)
    )
    assert received.endswith(b"Connection: close\r\n\r\nOK")


CLOSING_HEALTH = b"GET /health HTTP/1.1\r\nConnection: close\r\n\r\n"


@pytest.mark.parametrize(
    "first, answers, connection_header",
    [
        (b"GET /health HTTP/1.0\r\n\r\n", 1, b"close"),
        (b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 2, b"keep-alive"),
        (b"GET /health HTTP/1.1\r\nConnection: Close\r\n\r\n", 1, b"close"),
        (b"HEAD /health HTTP/1.1\r\n\r\n", 2, None),
    ],
)
def test_connection_stays_open_as_the_http_version_says(standin, first, answers, connection_header):
    received = send_raw(standin.port, first + CLOSING_HEALTH)
    head, _, rest = received.partition(b"\r\n\r\n")
    assert received.count(b"HTTP/1.1 ") == answers
    if connection_header is None:
        assert b"Connection:" not in head
    else:
        assert b"Connection: " + connection_header in head
    if first.startswith(b"HEAD"):
        assert b"Content-Length: " in head and rest.startswith(b"HTTP/1.1 200 OK")


def test_expect_continue_is_answered_before_the_body(standin):
    with socket.create_connection(("127.0.0.1", standin.port), timeout=10) as sock:
        sock.sendall(b"POST /api/v1/events HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                     b"Content-Length: 2\r\n\r\n")
        assert sock.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(b"{}")
        assert sock.recv(1000).startswith(b"HTTP/1.1 201 Created\r\n")


LONG_HEADER = b"X-Long: " + b"a" * 20000 + b"\r\n"
MALFORMED = {
    "garbage": (b"GARBAGE\r\n\r\n", 400),
    "binary": (b"\x00\xff\xfe\r\n\r\n", 400),
    "no target": (b"GET  HTTP/1.1\r\n\r\n", 400),
    "relative target": (b"GET health HTTP/1.1\r\n\r\n", 400),
    "future version": (b"GET /health HTTP/2.0\r\n\r\n", 505),
    "header without colon": (b"GET /health HTTP/1.1\r\nHost x\r\n\r\n", 400),
    "space before colon": (b"GET /health HTTP/1.1\r\nHost : x\r\n\r\n", 400),
    "folded header": (b"GET /health HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", 400),
    "control byte in value": (b"GET /health HTTP/1.1\r\nX-A: 1\x002\r\n\r\n", 400),
    "bare CR": (b"GET /health HTTP/1.1\r\nX-A: 1\r2\r\n\r\n", 400),
    "long head": (b"GET /health HTTP/1.1\r\n" + LONG_HEADER + b"\r\n", 431),
    "endless head": (b"GET /health HTTP/1.1\r\n" + LONG_HEADER, 431),
    "too many headers": (b"GET /health HTTP/1.1\r\n" + b"X-A: 1\r\n" * 101 + b"\r\n", 431),
    "bad length": (b"POST /api/v1/events HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400),
    "negative length": (b"POST /api/v1/events HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400),
    "huge length": (b"POST /api/v1/events HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400),
    "conflicting lengths": (
        b"POST /api/v1/events HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400),
    "body over the limit": (b"POST /api/v1/events HTTP/1.1\r\nContent-Length: 9000000\r\n\r\n", 413),
    "chunked body": (b"POST /api/v1/events HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501),
    "odd expectation": (b"POST /api/v1/events HTTP/1.1\r\nExpect: magic\r\n\r\n", 417),
}


@pytest.mark.parametrize("name", MALFORMED)
def test_malformed_request_is_refused_and_the_server_goes_on(standin, name):
    data, status = MALFORMED[name]
    received = send_raw(standin.port, data)
    assert received.startswith(b"HTTP/1.1 %d " % status), received[:100]
    assert b"Connection: close\r\n" in received
    [line] = standin.wait_for_record(1)
    assert (line["event"], line["status"]) == ("refused", status) and line["error"]
    assert standin.request("GET", "/health")[0] == 200


def test_clients_that_vanish_mid_request_do_not_disturb_it(standin):
    for data in (b"GET /hea", b"POST /api/v1/events HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}"):
        send_raw(standin.port, data, read_until_close=False)
    assert standin.request("GET", "/health")[0] == 200


def test_many_connections_at_once_get_distinct_event_ids(standin):
    ids = []
    lock = threading.Lock()

    def client():
        connection = standin.connection()
        for _ in range(20):
            connection.request("POST", "/api/v1/events", body="{}")
            event_id = json.loads(connection.getresponse().read())["data"]["id"]
            with lock:
                ids.append(event_id)
        connection.close()

    clients = [threading.Thread(target=client) for _ in range(50)]
    for thread in clients:
        thread.start()
    for thread in clients:
        thread.join()
    assert sorted(ids) == list(range(1, 1001))
    lines = standin.wait_for_record(1000)
    assert [line["seq"] for line in lines] == list(range(1, 1001))
    assert len({line["connection"] for line in lines}) == 50


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_writes_out_the_record_and_exits_0(tmp_path, sig):
    server = Standin(tmp_path, "--flush-ms", "10000")
    server.request("GET", "/health")
    time.sleep(0.2)  # well within the flush interval: nothing written yet
    assert server.record() == []
    assert server.stop(sig) == 0
    assert [line["path"] for line in server.record()] == ["/health"]


def test_record_goes_to_stdout_after_the_listening_line(tmp_path):
    # --threads was once a thread per connection; a large value still starts the server.
    server = Standin(tmp_path, "--threads", "1100", record=False)
    server.request("GET", "/health")
    assert server.stop() == 0
    listening, request = [json.loads(line) for line in server.output.splitlines()]
    assert listening["event"] == "listening" and listening["port"] == server.port
    assert 1 <= listening["threads"] <= 1100
    assert (request["event"], request["path"]) == ("request", "/health")


def test_quiet_records_and_keeps_nothing(tmp_path):
    server = Standin(tmp_path, "--quiet")
    try:
        server.request("GET", "/health")
        assert server.kept() == []
    finally:
        assert server.stop() == 0
    assert not server.record_file.exists() or server.record() == []


def test_help_describes_every_option_and_admin_route():
    completed = subprocess.run([STANDIN, "--help"], capture_output=True, timeout=10)
    assert completed.returncode == 0
    text = completed.stdout.decode()
    for word in ("--host", "--port", "--port-file", "--rules", "--record", "--quiet", "--keep",
                 "--flush-ms", "--threads", "--token-lifetime", "--token-subject",
                 "--max-head-bytes", "--max-body-bytes", "--status-health", "--status-rules",
                 "--status-events", "--status-refresh", "/admin/script", "/admin/rules",
                 "/admin/requests", "/admin/events", "arrived_at", "Idempotency-Key", "commit",
                 "event_id", "repeat"):
        assert word in text, word
