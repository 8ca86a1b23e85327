"""The packager's build and the Debian package: a Release build without tests in a fresh folder,
as the README's packaging lines make it, then `cpack -G DEB`. What the build finds and offers,
what the package holds and declares, its programs run from where dpkg puts them, and lintian.
ctest runs this alone (RUN_SERIAL), since the build takes every core."""
import gzip
import os
import re
import shutil
import subprocess

import pytest

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
NAME = "ondrel-core-timer-sensor"
SETTINGS = "/etc/ondrel/timer-sensor.env"
UNIT = f"/usr/lib/systemd/system/{NAME}.service"
PROGRAMS = (f"/usr/bin/{NAME}", "/usr/bin/cron-preview")
EXAMPLES = (f"/usr/share/doc/{NAME}/examples/timer-sensor.env",
            f"/usr/share/doc/{NAME}/examples/timer-sensor-group.env")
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


@pytest.mark.skipif(shutil.which("lintian") is None, reason="lintian not installed")
def test_lintian_finds_no_error_or_warning(package):
    # The overrides the package carries (packaging/deb/lintian-overrides) say why each applies.
    checked = subprocess.run(["lintian", "--fail-on", "error,warning", package],
                             capture_output=True, text=True, timeout=300)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert not re.search(r"^[EW]: ", checked.stdout, re.M), checked.stdout
