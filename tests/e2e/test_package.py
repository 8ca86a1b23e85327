"""The packager's build and the Debian package: a Release build without tests in a fresh folder,
as the packaging lines of docs/deployment.md make it, then `cpack -G DEB`. What the build finds and offers,
what the package holds and declares, its programs run from where dpkg puts them and their
hardening, its maintainer scripts run against recording stand-ins of systemd's tools, and
lintian. ctest runs this alone (RUN_SERIAL), since the build takes every core."""
import gzip
import itertools
import os
import re
import shutil
import stat
import subprocess

import pytest

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
NAME = "ondrel-core-timer-sensor"
SETTINGS = "/etc/ondrel/timer-sensor.env"
UNIT = f"/usr/lib/systemd/system/{NAME}.service"
PROGRAMS = (f"/usr/bin/{NAME}", "/usr/bin/cron-preview")
EXAMPLES = (f"/usr/share/doc/{NAME}/examples/timer-sensor.env",
            f"/usr/share/doc/{NAME}/examples/timer-sensor-group.env")
SERVICE = f"{NAME}.service"
# A glob for systemctl, which matches it against the loaded units: a group's running instances.
GROUP_INSTANCES = "ondrel-timer-sensor@*.service"
MAINTAINER_SCRIPTS = ("postinst", "prerm", "postrm")
# Where the scripts look for a running systemd.
SYSTEMD_RUNTIME = "/run/systemd/system"
STATE_ROOT = "/var/lib"
# The kept token of the service and of a group's instance, as systemd lays out a dynamic user's
# state folder.
KEPT_TOKENS = ("private/ondrel-core-timer-sensor/api-token", "private/ondrel-timer-sensor-2-3/api-token")
# What only the tests need; a build without them must not even look for them.
TEST_ONLY_LOOKUPS = ("GTest_DIR", "benchmark_DIR", "__pkg_config_checked_CPP_HTTPLIB")


def run(command, **options):
    completed = subprocess.run(command, capture_output=True, text=True, **options)
    assert completed.returncode == 0, f"{command}:\n{completed.stdout[-4000:]}{completed.stderr[-4000:]}"
    return completed.stdout


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as listing:
        return re.search(r"^project\(\S+ VERSION (\S+)", listing.read(), re.M).group(1)


@pytest.fixture(scope="module")
def build_dir(tmp_path_factory):
    build = tmp_path_factory.mktemp("package") / "build"
    run(["cmake", "-G", "Ninja", "-S", SOURCE_DIR, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
         "-DBUILD_TESTING=OFF"], timeout=300)
    # Only what the package holds: the stand-in is left to the configure check below.
    run(["cmake", "--build", build, "--target", NAME, "cron-preview"], timeout=900)
    run(["cpack", "-G", "DEB"], cwd=build, timeout=300)
    return build


@pytest.fixture(scope="module")
def package(build_dir):
    architecture = run(["dpkg", "--print-architecture"]).strip()
    path = build_dir / f"{NAME}_{project_version()}_{architecture}.deb"
    assert path.is_file(), sorted(p.name for p in build_dir.iterdir())
    return path


@pytest.fixture(scope="module")
def extracted(package, tmp_path_factory):
    root = tmp_path_factory.mktemp("extracted")
    run(["dpkg-deb", "-x", package, root])
    return root


def test_without_testing_the_build_offers_the_programs_and_looks_for_no_test_package(build_dir):
    cache = (build_dir / "CMakeCache.txt").read_text()
    for key in TEST_ONLY_LOOKUPS:
        assert not re.search(rf"^{key}:", cache, re.M), key
    # Every program the build links, tests and benchmarks included were there any.
    programs = {os.path.basename(line.split(":")[0])
                for line in run(["ninja", "-C", build_dir, "-t", "targets", "all"]).splitlines()
                if "_EXECUTABLE_LINKER_" in line}
    assert programs == {NAME, "cron-preview", "platform-standin"}


def test_package_holds_the_programs_the_unit_and_the_settings_as_a_conffile(package):
    entries = {}
    for line in run(["dpkg-deb", "-c", package]).splitlines():
        mode, owner, _size, _date, _time, path = line.split(maxsplit=5)
        entries[path.removeprefix(".")] = (mode, owner)
    for program in PROGRAMS:
        assert entries[program] == ("-rwxr-xr-x", "root/root"), program
    assert entries[UNIT] == ("-rw-r--r--", "root/root")
    for example in EXAMPLES:
        assert entries[example] == ("-rw-r--r--", "root/root"), example
    # The README and, beside it, every page of docs/ that its relative links point into.
    pages = [f"/usr/share/doc/{NAME}/docs/{page}"
             for page in sorted(os.listdir(os.path.join(SOURCE_DIR, "docs")))]
    for document in [f"/usr/share/doc/{NAME}/README.md", *pages]:
        assert entries[document] == ("-rw-r--r--", "root/root"), document
    # The API token goes in there: root alone reads it, as systemd does before the start.
    assert entries[SETTINGS] == ("-rw-------", "root/root")
    assert entries["/etc/ondrel/"][0] == "drwxr-xr-x"
    assert not [p for p in entries if "standin" in p or p.startswith("/usr/local")]
    assert run(["dpkg-deb", "-I", package, "conffiles"]).splitlines() == [SETTINGS]


def test_control_fields_name_the_package_and_the_libraries_it_links(package):
    fields = dict(
        line.split(": ", 1)
        for line in run(["dpkg-deb", "-f", package, "Package", "Version", "Architecture",
                         "Maintainer", "Section", "Depends"]).splitlines())
    assert fields["Package"] == NAME
    assert fields["Version"] == project_version()
    assert fields["Architecture"] == run(["dpkg", "--print-architecture"]).strip()
    assert re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", fields["Maintainer"]), fields["Maintainer"]
    assert fields["Section"] == "net"
    # Worked out by dpkg-shlibdeps from the binaries, with version bounds.
    depends = {d.split(" (")[0] for d in fields["Depends"].split(", ")}
    assert {"libc6", "libcurl4", "librabbitmq4", "libssl3", "libuuid1", "libstdc++6"} <= depends
    assert any(d.startswith("libfmt") for d in depends), depends
    assert not [d for d in depends if "gtest" in d or "httplib" in d or "benchmark" in d]


def test_extracted_programs_run_and_the_unit_names_them_and_the_settings(extracted):
    help_run = subprocess.run([extracted / f"usr/bin/{NAME}", "--help"], capture_output=True,
                              text=True, timeout=30)
    assert (help_run.returncode, help_run.stderr) == (0, "")
    assert "--log-level" in help_run.stdout
    preview = run([extracted / "usr/bin/cron-preview", "0 30 9 ? * MON-FRI", "--from",
                   "2025-06-06T10:00:00Z", "--count", "2"], timeout=30)
    assert preview.splitlines() == ["2025-06-09T09:30:00Z", "2025-06-10T09:30:00Z"]

    unit = (extracted / UNIT.lstrip("/")).read_text()
    # Installed under /usr, the unit is the repository's as it stands.
    with open(os.path.join(SOURCE_DIR, "packaging", f"{NAME}.service")) as source:
        assert unit == source.read()
    settings = dict(re.findall(r"^(ExecStart|EnvironmentFile)=(\S+)$", unit, re.M))
    assert settings == {"ExecStart": PROGRAMS[0], "EnvironmentFile": SETTINGS}
    for path in settings.values():
        assert (extracted / path.lstrip("/")).is_file(), path
    # The template for the instances of a group starts the same program.
    template = (extracted / "usr/lib/systemd/system/ondrel-timer-sensor@.service").read_text()
    assert f"\nExecStart={PROGRAMS[0]}\n" in template


def test_changelog_opens_with_this_version(extracted):
    changelog = extracted / f"usr/share/doc/{NAME}/changelog.gz"
    first = gzip.decompress(changelog.read_bytes()).decode().splitlines()[0]
    assert first.startswith(f"{NAME} ({project_version()}) "), first


def test_programs_are_hardened_as_debian_builds_them(extracted):
    for program in PROGRAMS:
        path = extracted / program.lstrip("/")
        dynamic = run(["readelf", "-d", "-W", path])
        assert re.search(r"\(FLAGS\)\s+BIND_NOW\b", dynamic), program
        assert re.search(r"\(FLAGS_1\)\s+Flags:.*\bNOW\b.*\bPIE\b", dynamic), program
        assert re.search(r"^\s*GNU_RELRO\b", run(["readelf", "-l", "-W", path]), re.M), program
        imported = {line.split()[-1].split("@")[0]
                    for line in run(["nm", "-D", "--undefined-only", path]).splitlines()}
        assert "__stack_chk_fail" in imported, program
        # At least one libc call checked against the size of its buffer (__memcpy_chk, say).
        assert [s for s in imported if re.fullmatch(r"__\w+_chk", s) and s != "__stack_chk_fail"], \
            program


@pytest.fixture(scope="module")
def control(package, tmp_path_factory):
    root = tmp_path_factory.mktemp("control")
    run(["dpkg-deb", "-e", package, root])
    return root


def test_maintainer_scripts_are_executable_shell_scripts_that_stop_at_an_error(control):
    for name in MAINTAINER_SCRIPTS:
        script = control / name
        assert stat.S_IMODE(script.stat().st_mode) == 0o755, name
        text = script.read_text()
        assert text.startswith("#!/bin/sh\n"), name
        assert re.search(r"^set -e$", text, re.M), name
    assert not (control / "preinst").exists()


# Each stand-in records how it was called. Asked whether the service was installed and enabled
# before, deb-systemd-helper says what OPERATOR_ENABLED says; every other call ends with
# FAILURE's status, so a script can be shown to survive a unit that will not restart.
STAND_IN = """#!/bin/sh
echo "${0##*/} $*" >>"$CALLS"
case "$*" in
*debian-installed* | *was-enabled*) [ -n "$OPERATOR_ENABLED" ] ;;
*) exit "${FAILURE:-0}" ;;
esac
"""


@pytest.fixture
def maintainer_script(control, tmp_path):
    """Runs a maintainer script as dpkg would, against stand-ins of systemctl and Debian's systemd
    helpers on a PATH of nothing else, and returns their calls in order. The script's one fixed
    path, where a running systemd keeps its runtime folder, is moved into a scratch root, which
    has that folder if `systemd_runs`."""
    runs = itertools.count()

    def run_script(name, *arguments, systemd_runs=True, operator_enabled=False, failing=False):
        scratch = tmp_path / f"{name}-{next(runs)}"
        tools = scratch / "bin"
        tools.mkdir(parents=True)
        for tool in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke"):
            (tools / tool).write_text(STAND_IN)
            (tools / tool).chmod(0o755)
        # The one real tool a purge needs, for the kept token.
        (tools / "rm").symlink_to(shutil.which("rm"))
        if systemd_runs:
            (scratch / SYSTEMD_RUNTIME.lstrip("/")).mkdir(parents=True)
        for kept in KEPT_TOKENS:
            (scratch / STATE_ROOT.lstrip("/") / kept).parent.mkdir(parents=True)
            (scratch / STATE_ROOT.lstrip("/") / kept).write_text("token")
        text = (control / name).read_text()
        assert text.count(SYSTEMD_RUNTIME) >= 1, name
        script = scratch / name
        script.write_text(text.replace(SYSTEMD_RUNTIME, f"{scratch}{SYSTEMD_RUNTIME}")
                          .replace(f"{STATE_ROOT}/", f"{scratch}{STATE_ROOT}/"))
        script.chmod(0o755)
        # A unit file in the working folder, which an unquoted glob would expand to.
        (scratch / "ondrel-timer-sensor@1-3.service").touch()
        calls = scratch / "calls"
        environment = {"PATH": str(tools), "CALLS": str(calls),
                       "OPERATOR_ENABLED": "yes" if operator_enabled else "",
                       "FAILURE": "1" if failing else "0"}
        completed = subprocess.run([script, *arguments], cwd=scratch, env=environment,
                                   capture_output=True, text=True, timeout=60)
        assert completed.returncode == 0, f"{name} {arguments}: {completed.stderr}"
        kept = [k for k in KEPT_TOKENS if (scratch / STATE_ROOT.lstrip("/") / k).exists()]
        purged = name == "postrm" and arguments[:1] == ("purge",)
        assert kept == ([] if purged else list(KEPT_TOKENS)), f"{name} {arguments} left {kept}"
        return calls.read_text().splitlines() if calls.exists() else []

    return run_script


def test_a_first_install_reloads_systemd_and_neither_enables_nor_starts_the_service(
        maintainer_script):
    # The helper only notes the links an operator's enable will make, for a purge to remove.
    assert maintainer_script("postinst", "configure") == [
        f"deb-systemd-helper debian-installed {SERVICE}",
        f"deb-systemd-helper update-state {SERVICE}",
        "systemctl --system daemon-reload",
    ]


def test_an_upgrade_reloads_systemd_and_restarts_what_runs_keeping_an_enabled_service_enabled(
        maintainer_script):
    restart = f"deb-systemd-invoke try-restart {SERVICE} {GROUP_INSTANCES}"
    # Every call failing, a unit that will not restart among them, still configures the package.
    assert maintainer_script("postinst", "configure", "0.0.9", operator_enabled=True,
                             failing=True) == [
        f"deb-systemd-helper debian-installed {SERVICE}",
        f"deb-systemd-helper --quiet was-enabled {SERVICE}",
        f"deb-systemd-helper enable {SERVICE}",
        f"deb-systemd-helper update-state {SERVICE}",
        "systemctl --system daemon-reload",
        restart,
    ]
    # try-restart leaves a stopped service stopped, and one that was not enabled stays so.
    calls = maintainer_script("postinst", "configure", "0.0.9")
    assert not [c for c in calls if c.startswith("deb-systemd-helper enable")], calls
    assert calls[-2:] == ["systemctl --system daemon-reload", restart]
    # The old version's prerm, on its way out, leaves both running.
    assert maintainer_script("prerm", "upgrade", "0.2.0") == []


def test_a_removal_stops_the_service_and_its_group_and_a_purge_forgets_its_links(
        maintainer_script):
    assert maintainer_script("prerm", "remove") == [
        f"deb-systemd-invoke stop {SERVICE} {GROUP_INSTANCES}"]
    assert maintainer_script("postrm", "remove") == ["systemctl --system daemon-reload"]
    assert maintainer_script("postrm", "purge") == [f"deb-systemd-helper purge {SERVICE}"]


def test_without_a_running_systemd_only_the_helpers_records_change(maintainer_script):
    # A chroot or an image being built: nothing to reload, start or stop.
    calls = maintainer_script("postinst", "configure", "0.0.9", systemd_runs=False,
                              operator_enabled=True)
    assert calls and all(c.startswith("deb-systemd-helper ") for c in calls), calls
    assert maintainer_script("prerm", "remove", systemd_runs=False) == []
    assert maintainer_script("postrm", "remove", systemd_runs=False) == []


@pytest.mark.skipif(shutil.which("lintian") is None, reason="lintian not installed")
def test_lintian_finds_no_error_or_warning_nor_a_hardening_flag_missing(package):
    # The overrides the package carries (packaging/deb/lintian-overrides) say why each applies.
    checked = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info", package],
                             capture_output=True, text=True, timeout=300)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert not re.search(r"^[EW]: ", checked.stdout, re.M), checked.stdout
    # Notes, not warnings. hardening-no-fortify-functions stays: with glibc 2.36, clang builds
    # checked variants only of the calls it knows itself, memcpy and the like, which lintian
    # does not count; read, poll and snprintf get theirs from glibc's headers under GCC alone.
    missing = set(re.findall(r"^I: \S+ (hardening-[\w-]+)", checked.stdout, re.M))
    assert missing <= {"hardening-no-fortify-functions"}, checked.stdout
