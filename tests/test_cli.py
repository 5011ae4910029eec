"""The command line: options and their defaults, logging set-up, failures and exit statuses."""

import concurrent.futures
import functools
import logging
import os
import pathlib
import re
import subprocess
import sys
import urllib.parse

import pytest

import vantrosk.quelmar as quelmar
from conftest import records_of

LOG_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s"
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (\S+) - (DEBUG|INFO|WARNING|ERROR) - (.*)")
DEFAULT_HOST = "flight-data.invalid"


@pytest.fixture
def recording(monkeypatch):
    """Replaces the module's AltitudeAnalyzer with a subclass that records
    its construction and its analyze call instead of running one."""

    class Recording(quelmar.AltitudeAnalyzer):
        made = []

        def __init__(self, *args, **kwargs):
            self.init_call = (args, list(kwargs.items()))
            Recording.made.append(self)
            super().__init__(*args, **kwargs)

        def analyze(self, *args, **kwargs):
            self.analyze_call = (args, kwargs)
            return {"fid": self.fid, "result": {}, "metrics": {}, "error": None}

    monkeypatch.setattr(quelmar, "AltitudeAnalyzer", Recording)
    return Recording


def run_cli(monkeypatch, *options):
    monkeypatch.setattr(sys, "argv", ["vantrosk", *options])
    return quelmar.cli()


DEFAULTS = {
    "table": "adc_l_r_a_4_alt_1013",
    "fid": 42,
    "minutes": 3,
    "altitude": 10000,
    "timezone": "UTC",
    "noise_method": "simple",
    "dbscan_eps": 0.51,
    "simple_jump_threshold": 5000,
    "simple_window_size": 30,
}


def test_defaults_reach_the_constructor_as_keywords(monkeypatch, recording):
    assert run_cli(monkeypatch, "--fid", "42") is None
    (analyzer,) = recording.made
    assert analyzer.init_call == ((), list(DEFAULTS.items()))
    assert analyzer.api_url == quelmar.DEFAULT_API_URL
    assert analyzer.analyze_call == ((False,), {})


@pytest.mark.parametrize(
    "options,changed,silent",
    [
        (["--minutes", "5"], {"minutes": 5}, False),
        (["--silent", "False"], {}, True),  # any non-empty text is true
        (["--silent", "0"], {}, True),
        (["--silent", ""], {}, False),
        (["--noise-method", "dbscan", "--dbscan-eps", "2"], {"noise_method": "dbscan", "dbscan_eps": 2.0}, False),
        (
            [
                "--table",
                "recorded",
                "--altitude",
                "20000",
                "--timezone",
                "Europe/Amsterdam",
                "--simple-threshold",
                "800",
                "--simple-window",
                "7",
                "--loglevel",
                "ERROR",
            ],
            {
                "table": "recorded",
                "altitude": 20000,
                "timezone": "Europe/Amsterdam",
                "simple_jump_threshold": 800,
                "simple_window_size": 7,
            },
            False,
        ),
    ],
)
def test_options_reach_the_constructor(monkeypatch, recording, options, changed, silent):
    run_cli(monkeypatch, "--fid", "42", *options)
    (analyzer,) = recording.made
    assert analyzer.init_call == ((), list({**DEFAULTS, **changed}.items()))
    assert analyzer.analyze_call == ((silent,), {})
    assert type(analyzer.init_call[1][6][1]) is float


def test_simple_filter_defaults_follow_the_module_constants(monkeypatch, recording):
    monkeypatch.setattr(quelmar, "DEFAULT_JUMP_THRESHOLD", 1234)
    monkeypatch.setattr(quelmar, "DEFAULT_WINDOW_SIZE", 9)
    run_cli(monkeypatch, "--fid", "42")
    kwargs = dict(recording.made[0].init_call[1])
    assert (kwargs["simple_jump_threshold"], kwargs["simple_window_size"]) == (1234, 9)


@pytest.mark.parametrize("level", ["INFO", "DEBUG"])
def test_logging_is_configured_before_construction(monkeypatch, recording, level):
    seen = []
    monkeypatch.setattr(logging, "basicConfig", lambda **kwargs: seen.append((list(kwargs.items()), recording.made[:])))
    run_cli(monkeypatch, "--fid", "42", "--loglevel", level)
    assert seen == [([("level", level), ("format", LOG_FORMAT)], [])]


def test_failing_construction_logs_once_and_raises(monkeypatch, recording, caplog):
    with pytest.raises(BaseException) as caught:
        run_cli(monkeypatch, "--fid", "42", "--timezone", "Nowhere/Nothing")
    assert type(caught.value) is BaseException and caught.value.args == ("error",)
    assert type(caught.value.__context__).__name__ == "UnknownTimeZoneError"
    assert records_of(caplog) == [("ERROR", "Something get wrong: 'Nowhere/Nothing'")]


def test_failing_analyze_is_logged_with_a_colon(monkeypatch, recording, caplog):
    def analyze(self, silent):
        raise ValueError("no luck")

    monkeypatch.setattr(recording, "analyze", analyze)
    with pytest.raises(BaseException) as caught:
        run_cli(monkeypatch, "--fid", "42")
    assert type(caught.value) is BaseException
    assert isinstance(caught.value.__context__, ValueError)
    assert records_of(caplog) == [("ERROR", "Something get wrong: no luck")]


def test_the_run_method_failure_passes_through(monkeypatch, recording, caplog):
    # analyze raises its own BaseException, which the command line lets pass.
    def analyze_flight(self, fid):
        raise RuntimeError("boom")

    monkeypatch.delattr(recording, "analyze")
    monkeypatch.setattr(recording, "analyze_flight", analyze_flight)
    with pytest.raises(BaseException) as caught:
        run_cli(monkeypatch, "--fid", "42")
    assert isinstance(caught.value.__context__, RuntimeError)
    assert records_of(caplog) == [("ERROR", "Something get wrong boom")]


def test_keyboard_interrupt_passes_unlogged(monkeypatch, recording, caplog):
    def analyze(self, silent):
        raise KeyboardInterrupt

    monkeypatch.setattr(recording, "analyze", analyze)
    with pytest.raises(KeyboardInterrupt):
        run_cli(monkeypatch, "--fid", "42")
    assert records_of(caplog) == []


# As a process, through both entry points. Every run imports pandas and
# scikit-learn, so all of them are started together, once per module.

SCRIPT = pathlib.Path(sys.executable).parent / "vantrosk"
ENTRIES = {"python-m": [sys.executable, "-m", "vantrosk"], "console-script": [str(SCRIPT)]}
ENTRY_POINTS = [
    pytest.param("python-m", id="python-m"),
    pytest.param(
        "console-script",
        id="console-script",
        marks=pytest.mark.skipif(not SCRIPT.exists(), reason="console script not installed"),
    ),
]

USAGE_ERRORS = [
    pytest.param((), "error: the following arguments are required: --fid", id="no-fid"),
    pytest.param(("--fid", "4.5"), "error: argument --fid: invalid int value: '4.5'", id="float-fid"),
    pytest.param(("--fid", "abc"), "error: argument --fid: invalid int value: 'abc'", id="text-fid"),
    pytest.param(
        ("--fid", "1", "--noise-method", "DBSCAN"),
        "error: argument --noise-method: invalid choice: 'DBSCAN'",
        id="method-case",
    ),
    pytest.param(
        ("--fid", "1", "--loglevel", "debug"), "error: argument --loglevel: invalid choice: 'debug'", id="level-case"
    ),
    pytest.param(("--fid", "1", "--minutes"), "error: argument --minutes: expected one argument", id="no-value"),
    pytest.param(("--fid", "1", "--url", "x"), "error: unrecognized arguments: --url x", id="unknown"),
]
HELP = ("--help",)
BAD_ZONE = ("--fid", "1", "--timezone", "Nowhere/Nothing")
UNCONFIGURED = ("--fid", "1", "--loglevel", "DEBUG")
SILENT_FALSE = ("--fid", "1", "--silent", "False")

RUNS = [
    (entry, options)
    for entry in ENTRIES
    for options in [*(case.values[0] for case in USAGE_ERRORS), HELP, BAD_ZONE, UNCONFIGURED]
] + [("python-m", SILENT_FALSE)]


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("cli")
    env = {**os.environ, "COLUMNS": "200"}
    planned = [(entry, options) for entry, options in RUNS if entry != "console-script" or SCRIPT.exists()]

    def run(key):
        entry, options = key
        return subprocess.run(
            [*ENTRIES[entry], *options], capture_output=True, text=True, cwd=cwd, env=env, timeout=300
        )

    # In one process every run starts at once. A pytest-xdist worker starts a
    # run when one of its tests asks for it: each worker would otherwise start
    # all of them, and sixteen workers times two dozen interpreters (far more
    # under the sanitizer) exhaust the memory.
    eager = "PYTEST_XDIST_WORKER" not in os.environ
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(planned) if eager else 1) as pool:
        futures = {key: pool.submit(run, key) for key in planned} if eager else {}

        def result(key):
            if key not in futures:
                futures[key] = pool.submit(run, key)
            return futures[key].result()

        yield {key: functools.partial(result, key) for key in planned}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("options,complaint", USAGE_ERRORS)
def test_usage_errors_exit_2(runs, entry, options, complaint):
    done = runs[entry, options]()
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.startswith("usage: ")
    assert complaint in done.stderr
    assert LOG_LINE.search(done.stderr) is None


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_help_exits_0_and_shows_defaults(runs, entry):
    done = runs[entry, HELP]()
    assert done.returncode == 0
    assert done.stderr == ""
    assert "Advanced Aircraft Vantrosk" in done.stdout
    for flag, text in [
        ("--table TABLE", "Data table identifier (default: adc_l_r_a_4_alt_1013)"),
        ("--fid FID", "Flight ID to analyze (default: None)"),
        ("--minutes MINUTES", "Minimum level flight duration (minutes) (default: 3)"),
        ("--altitude ALTITUDE", "Minimum altitude threshold (feet) (default: 10000)"),
        ("--timezone TIMEZONE", "Output timezone (default: UTC)"),
        ("--noise-method {simple,dbscan}", "Noise detection method (default: simple)"),
        ("--dbscan-eps DBSCAN_EPS", "DBSCAN epsilon parameter (default: 0.51)"),
        ("--simple-threshold SIMPLE_THRESHOLD", "Jump threshold for simple method (default: 5000)"),
        ("--simple-window SIMPLE_WINDOW", "Window size for simple method (default: 30)"),
        ("--loglevel {DEBUG,INFO,WARNING,ERROR}", "Logging verbosity level (default: INFO)"),
        ("--silent SILENT", "Silent mode. No any outputs (default: False)"),
    ]:
        assert re.search(re.escape(flag) + r"\s+" + re.escape(text) + "\n", done.stdout), flag
    flags = re.findall(r"^  (?:-h, )?(--[a-z-]+)", done.stdout, flags=re.MULTILINE)
    assert flags == [
        "--help",
        "--table",
        "--fid",
        "--minutes",
        "--altitude",
        "--timezone",
        "--noise-method",
        "--dbscan-eps",
        "--simple-threshold",
        "--simple-window",
        "--loglevel",
        "--silent",
    ]


def log_lines_of(done):
    return [m.groups() for m in map(LOG_LINE.fullmatch, done.stderr.splitlines()) if m]


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_failing_construction_exits_1_with_a_traceback(runs, entry):
    done = runs[entry, BAD_ZONE]()
    assert done.returncode == 1
    assert done.stdout == ""
    assert log_lines_of(done) == [("vantrosk", "ERROR", "Something get wrong: 'Nowhere/Nothing'")]
    assert "UnknownTimeZoneError" in done.stderr
    assert "During handling of the above exception, another exception occurred:" in done.stderr
    assert done.stderr.endswith("\nBaseException: error\n")


def default_host():
    return urllib.parse.urlsplit(quelmar.DEFAULT_API_URL).hostname


needs_default_host = pytest.mark.skipif(default_host() != DEFAULT_HOST, reason="built with another default host")


@needs_default_host
@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_unconfigured_host_reports_the_failed_fetch(runs, entry):
    done = runs[entry, UNCONFIGURED]()
    assert done.returncode == 0
    assert done.stdout == "\n" + "=" * 60 + "\nFLIGHT 1 RESULTS\n" + "=" * 60 + "\nAnalysis failed: DATA_FETCH_FAILED\n"
    log_lines = log_lines_of(done)
    assert ("vantrosk", "DEBUG", "Starting analysis for flight 1") in log_lines
    # urllib3's records (connection attempts, retries) arrive under the module's name.
    assert {name for name, _, _ in log_lines} == {"vantrosk", "vantrosk.quelmar"}
    assert log_lines[-2:] == [
        ("vantrosk", "ERROR", "No data available for flight 1"),
        ("vantrosk", "DEBUG", "Add result to FID 1"),
    ]


@needs_default_host
def test_silent_false_is_silent(runs):
    done = runs["python-m", SILENT_FALSE]()
    assert done.returncode == 0
    assert done.stdout == ""
    assert "No data available for flight 1" in done.stderr
