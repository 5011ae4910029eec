"""Every public callable, on its success path and each error path, leaves no
references behind."""

import contextlib
import functools
import logging
import os
import sys
import types
from dataclasses import dataclass, field

import joblib
import pandas as pd
import pytest
from urllib3.util.retry import Retry

import vantrosk.quelmar as quelmar
from conftest import root_handlers_removed
from leakcheck import BLOCKS_PER_CALL, LIBRARY_BLOCKS_PER_CALL, LIBRARY_ROUNDS, LIBRARY_WARMUP, ROUNDS, assert_no_leak
from loopback import RawServer, canned, free_port, http_response, read_request
from service import flight_json

A = quelmar.AltitudeAnalyzer


def make_record(name):
    return logging.LogRecord(name, logging.DEBUG, __file__, 1, "m", None, None)


class RaisingFloat:
    def __float__(self):
        raise ValueError("no float")


ENTRY_POINTS = {
    "construct-defaults": lambda: A(1),
    "construct-all-keywords": lambda: A(
        fid=1,
        table="t",
        minutes=1,
        altitude=1,
        timezone="Europe/Paris",
        api_url="http://x/",
        noise_method="DBSCAN",
        dbscan_eps=1,
        simple_jump_threshold=1,
        simple_window_size=1,
    ),
    "construct-empty-timezone": lambda: A(1, timezone=""),
    "construct-bad-fid-subclass-note": lambda: A(True),
    "construct-bad-window": lambda: A(1, simple_window_size=None),
    "construct-bad-eps": lambda: A(1, dbscan_eps="x"),
    "construct-raising-float": lambda: A(1, dbscan_eps=RaisingFloat()),
    "construct-unknown-timezone": lambda: A(1, timezone="Nowhere/Never"),
    "bind-missing": lambda: A(),
    "bind-too-many": lambda: A(*range(12)),
    "bind-unexpected-keyword-suggestion": lambda: A(1, tabel="x"),
    "bind-multiple-values": lambda: A(1, fid=2),
    "session": lambda: quelmar._create_session(),
    "session-with-argument": lambda: quelmar._create_session(1),
    "cli-with-argument": lambda: quelmar.cli(1),
    "filter-renames": lambda: quelmar.LoggerRedirectFilter().filter(make_record("urllib3.connectionpool")),
    "filter-keeps": lambda: quelmar.LoggerRedirectFilter().filter(make_record("vantrosk")),
    "filter-bad-record": lambda: quelmar.LoggerRedirectFilter().filter(object()),
    "fetch-bad-fid": lambda: A.fetch_data(None, True),
    "analyze-flight-bad-fid": lambda: A.analyze_flight(None, "1"),
    "analyze-too-many": lambda: A.analyze(None, 1, 2),
}


@pytest.mark.parametrize("call", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
def test_no_reference_leaks(call):
    with root_handlers_removed():
        assert_no_leak(call)


@pytest.mark.parametrize(
    "settings,objects_per_call",
    [
        ({}, 1),
        ({"calls": 60, "warmup": 20}, 1),
        ({"calls": 100, "rounds": LIBRARY_ROUNDS, "blocks_per_call": LIBRARY_BLOCKS_PER_CALL}, 1),
    ],
    ids=["default", "fewer-calls", "library-heavy-bound"],
)
def test_leak_check_detects_leaked_objects(settings, objects_per_call):
    # One leaked object per call must fail under every bound, the
    # library-heavy one included.
    kept = []
    with pytest.raises(AssertionError):
        # object() instances are not tracked by the collector: only the
        # block count can see them.
        assert_no_leak(lambda: kept.extend(object() for _ in range(objects_per_call)), **settings)


def test_construction_with_a_handler_grows_only_by_its_filters():
    handler = logging.NullHandler()
    with root_handlers_removed() as root:
        root.addHandler(handler)
        # The one filter per construction is the only growth; clearing it
        # after each call leaves nothing else behind.
        assert_no_leak(lambda: (A(1), handler.filters.clear()))
        A(1)
        A(1)
    assert len(handler.filters) == 2


# ------------------------------------------------------------ stages and runs
#
# Each path below is one entry of PATHS: a function of the environment `env`
# (analyzers, frames, server addresses) returning the call to repeat, the
# number of calls, and module globals to rebind while it runs.


class Interrupt(BaseException):
    """Outside the Exception hierarchy: no stage may swallow it."""


# Inputs are built afresh for every call: pandas keeps a list of weak
# references on each frame's blocks and index to the frames derived from
# them, pruned only now and then, so a long-lived input would show that
# list's sawtooth instead of the stage's own balance.
def frame(values, step="30s", tz="UTC"):
    times = pd.date_range("2024-05-01 10:00", periods=len(values), freq=step, tz=tz)
    return pd.DataFrame({"time": times, "value": values})


# 40 samples at cruise level with three spikes: every filter step has work.
CRUISE_VALUES = [35000.0 + (i % 5) * 10 for i in range(40)]
CRUISE_VALUES[7], CRUISE_VALUES[20], CRUISE_VALUES[31] = 52000.0, 10.0, 60000.0


def cruise():
    return frame(CRUISE_VALUES)


def clustered():  # one dense cluster and three outliers: DBSCAN keeps the cluster
    values = [35000.0] * 40
    values[7], values[20], values[31] = 52000.0, 10.0, 60000.0
    return frame(values)


def scattered():  # every sample is DBSCAN noise
    return frame([float(i * 10000) for i in range(20)])


def short():  # one sample interval: no level flight
    return frame([35000.0, 35000.0])


def naive():
    return frame([35000.0] * 40, tz=None)


def tied():  # pairs of samples at one instant: the native path asks numpy for the order
    df = cruise()
    df["time"] = df["time"].dt.floor("min")
    return df


class Interrupting(pd.DataFrame):
    def copy(self, *args, **kwargs):
        raise Interrupt("copy")

    def sort_values(self, *args, **kwargs):
        raise Interrupt("sort_values")

    def __getitem__(self, key):
        raise Interrupt("getitem")


def interrupting():
    return Interrupting(cruise())


def equal_times():  # numpy is asked for the order of the repeated times
    df = cruise()
    df.loc[[3, 4, 9], "time"] = df.loc[5, "time"]
    return df


def falling_times():
    # Times in falling order, the latest sample a spike the jump test drops:
    # the rows left are evenly spaced, so the index is replayed step by step.
    df = frame([35000.0 + (i % 5) * 10 for i in range(20)] + [90000.0])
    df["time"] = df["time"].iloc[::-1].to_numpy()
    df.loc[0, "value"], df.loc[20, "value"] = 90000.0, 35000.0
    return df


def pandas_namespace():
    """The module's `pd` rebound to a copy: the pandas stages take their library calls."""
    namespace = types.ModuleType("pandas")
    namespace.__dict__.update({k: v for k, v in vars(pd).items() if not k.startswith("__")})
    return namespace


FID_OK, FID_404, FID_500, FID_NOT_JSON, FID_SCALARS, FID_EMPTY, FID_NO_VALUE, FID_BAD_TIME = range(1, 9)
FID_FLIGHT = 42
ANSWERS = {
    FID_OK: http_response(
        200, [{"time": "2024-05-01T10:00:00Z", "value": 35000}, {"time": "2024-05-01T10:00:05Z", "value": 35010}]
    ),
    FID_404: http_response(404, "{}", reason="Not Found"),
    FID_500: http_response(500, "{}", reason="Internal Server Error"),
    FID_NOT_JSON: http_response(200, "this is not json"),
    FID_SCALARS: http_response(200, {"time": "2024-05-01T10:00:00Z", "value": 1}),
    FID_EMPTY: http_response(200, []),
    FID_NO_VALUE: http_response(200, [{"time": "2024-05-01T10:00:00Z", "alt": 1}]),
    FID_BAD_TIME: http_response(200, [{"time": "not a time", "value": 1}]),
    FID_FLIGHT: http_response(200, flight_json(FID_FLIGHT, rows=400, spikes=3)),
}


def never_answer(connection):
    read_request(connection)
    connection.recv(1)  # blocks until the client gives up and closes


class InterruptingSession:
    def get(self, *args, **kwargs):
        raise Interrupt("get")


@dataclass
class Path:
    build: object  # env -> the no-argument call to repeat
    calls: int = 300
    warmup: int = 100
    rebind: dict = field(default_factory=dict)
    rounds: int = ROUNDS
    blocks_per_call: float = BLOCKS_PER_CALL


class Stubbed(A):
    """Stage results given per instance, for the pipeline's own paths."""

    fetched = None
    filtered = None
    detected = None

    def fetch_data(self, fid):
        return self.fetched if self.fetched is not None else (cruise(), 0.25)

    def simple_noise_filter(self, df):
        return self.filtered if self.filtered is not None else A.simple_noise_filter(self, df)

    def detect_level_flights(self, df):
        return self.detected if self.detected is not None else A.detect_level_flights(self, df)


# What the real filter and detection give are checked by their own paths; the
# runs below only need stage pairs to pass along.
LEVELS = pd.DataFrame(
    {
        "start_time": ["2024-05-01 10:00:00"],
        "end_time": ["2024-05-01 10:19:30"],
        "duration": ["00:19:30"],
        "altitude": [35000],
    }
)
STAGE_PAIRS = dict(filtered=(LEVELS, 0.5), detected=(LEVELS, 0.25))


def stubbed(**stages):
    with root_handlers_removed():
        analyzer = Stubbed(FID_FLIGHT)
    for name, value in stages.items():
        setattr(analyzer, name, value)
    return analyzer


def calling(method, *args, **stages):
    """env -> the call of `method` with `args` on one analyzer stubbed with `stages`."""
    return lambda env: functools.partial(getattr(stubbed(**stages), method), *args)


def raising(kind, text):
    # A new exception per call: re-raising one instance would grow its
    # traceback by a frame each time.
    def stage(*args):
        raise kind(text)

    return stage


class Recorded(A):
    """What cli constructs: a stubbed pipeline, so no request leaves."""

    def analyze_flight(self, fid):
        return {
            "fid": fid,
            "result": {"start_time": {0: "x"}},
            "metrics": {"fetch": 0.5, "filter": 0.25, "detect": 0.125, "total": 0.875},
            "error": None,
        }


def cli_with(*options):
    return lambda env: lambda: (setattr(sys, "argv", ["vantrosk", *options]), quelmar.cli())


LIBRARY_CALLS = dict(calls=100, warmup=LIBRARY_WARMUP, rounds=LIBRARY_ROUNDS, blocks_per_call=LIBRARY_BLOCKS_PER_CALL)
DBSCAN_CALLS = LIBRARY_CALLS  # ten fits a call
DETECTION_CALLS = LIBRARY_CALLS  # groupby and aggregation: pandas' caches
WHOLE_RUN_CALLS = LIBRARY_CALLS  # fetch, filter and detection of 400 rows
TIMEOUT_CALLS = dict(calls=60, warmup=20)  # each call waits out the timeout

PATHS = {
    # simple_noise_filter
    "simple-success": Path(lambda env: lambda: env.analyzer.simple_noise_filter(cruise())),
    "simple-native-equal-times": Path(lambda env: lambda: env.analyzer.simple_noise_filter(equal_times())),
    "simple-native-index-replayed": Path(lambda env: lambda: env.analyzer.simple_noise_filter(falling_times())),
    "simple-library-path": Path(
        lambda env: lambda: env.analyzer.simple_noise_filter(cruise()), rebind={"pd": pandas_namespace()}
    ),
    "simple-empty-early-exit": Path(lambda env: lambda: env.analyzer.simple_noise_filter(pd.DataFrame())),
    "simple-missing-time": Path(lambda env: lambda: env.analyzer.simple_noise_filter(cruise()[["value"]])),
    "simple-missing-value": Path(lambda env: lambda: env.analyzer.simple_noise_filter(cruise()[["time"]])),
    "simple-not-a-frame": Path(lambda env: lambda: env.analyzer.simple_noise_filter(object())),
    "simple-interrupt": Path(lambda env: lambda: env.analyzer.simple_noise_filter(interrupting())),
    "simple-bad-threshold": Path(lambda env: lambda: env.bad_settings.simple_noise_filter(cruise())),
    # dbscan_noise_filter
    "dbscan-success": Path(lambda env: lambda: env.analyzer.dbscan_noise_filter(clustered()), **DBSCAN_CALLS),
    "dbscan-all-noise": Path(lambda env: lambda: env.analyzer.dbscan_noise_filter(scattered()), **DBSCAN_CALLS),
    "dbscan-too-few-early-exit": Path(lambda env: lambda: env.analyzer.dbscan_noise_filter(cruise()[:19])),
    "dbscan-empty-early-exit": Path(lambda env: lambda: env.analyzer.dbscan_noise_filter(pd.DataFrame())),
    "dbscan-missing-value": Path(lambda env: lambda: env.analyzer.dbscan_noise_filter(cruise()[["time"]])),
    "dbscan-rejected-eps": Path(lambda env: lambda: env.bad_settings.dbscan_noise_filter(cruise())),
    "dbscan-not-a-frame": Path(lambda env: lambda: env.analyzer.dbscan_noise_filter(object())),
    "dbscan-interrupt": Path(lambda env: lambda: env.analyzer.dbscan_noise_filter(interrupting())),
    # detect_level_flights
    "detect-success": Path(lambda env: lambda: env.analyzer.detect_level_flights(cruise()), **DETECTION_CALLS),
    "detect-none-found": Path(lambda env: lambda: env.analyzer.detect_level_flights(short()), **DETECTION_CALLS),
    "detect-missing-value": Path(lambda env: lambda: env.analyzer.detect_level_flights(cruise()[["time"]])),
    "detect-naive-times": Path(lambda env: lambda: env.analyzer.detect_level_flights(naive()), **DETECTION_CALLS),
    "detect-tied-times": Path(lambda env: lambda: env.analyzer.detect_level_flights(tied()), **DETECTION_CALLS),
    "detect-local-time-text": Path(
        lambda env: lambda: env.local_zone.detect_level_flights(cruise()), **DETECTION_CALLS
    ),
    "detect-pandas-steps": Path(
        lambda env: lambda: env.analyzer.detect_level_flights(cruise()),
        rebind={"pd": pandas_namespace()},
        **DETECTION_CALLS,
    ),
    "detect-not-a-frame": Path(lambda env: lambda: env.analyzer.detect_level_flights(object())),
    "detect-interrupt": Path(lambda env: lambda: env.analyzer.detect_level_flights(interrupting())),
    "detect-no-logger": Path(lambda env: lambda: A.detect_level_flights(object(), cruise())),
    # fetch_data against the canned server
    "fetch-success": Path(lambda env: lambda: env.fetcher.fetch_data(FID_OK)),
    "fetch-404": Path(lambda env: lambda: env.fetcher.fetch_data(FID_404)),
    "fetch-500-retried": Path(lambda env: lambda: env.fetcher.fetch_data(FID_500)),
    "fetch-not-json": Path(lambda env: lambda: env.fetcher.fetch_data(FID_NOT_JSON)),
    "fetch-object-of-scalars": Path(lambda env: lambda: env.fetcher.fetch_data(FID_SCALARS)),
    "fetch-empty-array": Path(lambda env: lambda: env.fetcher.fetch_data(FID_EMPTY)),
    "fetch-no-value": Path(lambda env: lambda: env.fetcher.fetch_data(FID_NO_VALUE)),
    "fetch-unparsable-time": Path(lambda env: lambda: env.fetcher.fetch_data(FID_BAD_TIME)),
    "fetch-refused": Path(lambda env: lambda: env.refused.fetch_data(FID_OK)),
    "fetch-timeout": Path(
        lambda env: lambda: env.silent_server.fetch_data(FID_OK), rebind={"DEFAULT_TIMEOUT": 0.02}, **TIMEOUT_CALLS
    ),
    "fetch-no-session": Path(lambda env: lambda: env.sessionless.fetch_data(FID_OK)),
    "fetch-interrupt": Path(lambda env: lambda: env.interrupted.fetch_data(FID_OK)),
    "fetch-clause-not-a-class": Path(
        lambda env: lambda: env.fetcher.fetch_data(FID_404),
        rebind={"requests": types.SimpleNamespace(exceptions=types.SimpleNamespace(RequestException="no class"))},
    ),
    # analyze_flight
    "pipeline-network-simple": Path(lambda env: lambda: env.fetcher.analyze_flight(FID_FLIGHT), **WHOLE_RUN_CALLS),
    "pipeline-network-dbscan": Path(lambda env: lambda: env.dbscan_fetcher.analyze_flight(FID_FLIGHT), **DBSCAN_CALLS),
    "pipeline-success-stubbed": Path(calling("analyze_flight", FID_FLIGHT, **STAGE_PAIRS)),
    "pipeline-fetch-none": Path(calling("analyze_flight", 1, fetched=(None, 0.5))),
    "pipeline-fetch-empty": Path(calling("analyze_flight", 1, fetched=(pd.DataFrame(), 0.5))),
    "pipeline-filter-none": Path(calling("analyze_flight", 1, filtered=(None, 0.5))),
    "pipeline-detect-empty": Path(calling("analyze_flight", 1, filtered=(LEVELS, 0.5), detected=[pd.DataFrame(), 0.5])),
    "pipeline-three-item-pair": Path(calling("analyze_flight", 1, fetched=("frame", 1, 2))),
    "pipeline-not-iterable": Path(calling("analyze_flight", 1, fetched=5)),
    "pipeline-stage-raises": Path(calling("analyze_flight", 1, fetch_data=raising(RuntimeError, "boom"))),
    "pipeline-stage-interrupts": Path(calling("analyze_flight", 1, fetch_data=raising(Interrupt, "stop"))),
    "pipeline-dbscan-method": Path(
        calling(
            "analyze_flight",
            1,
            noise_method="dbscan",
            detected=(LEVELS, 0.25),
            dbscan_noise_filter=lambda df: (df, 0.5),
        )
    ),
    # analyze
    "analyze-report": Path(calling("analyze", **STAGE_PAIRS)),
    "analyze-silent": Path(calling("analyze", True, **STAGE_PAIRS)),
    "analyze-failed-record": Path(calling("analyze", fetched=(None, 0.5))),
    "analyze-no-flights": Path(calling("analyze", filtered=(LEVELS, 0.5), detected=(pd.DataFrame(), 0.5))),
    "analyze-stage-raises": Path(calling("analyze", analyze_flight=raising(RuntimeError, "boom"))),
    "analyze-interrupt": Path(calling("analyze", analyze_flight=raising(Interrupt, "stop"))),
    "analyze-not-a-dict": Path(calling("analyze", True, analyze_flight=lambda fid: [("fid", fid)])),
    "analyze-missing-key": Path(calling("analyze", analyze_flight=lambda fid: {"fid": fid})),
    # cli, with the module's AltitudeAnalyzer replaced by a stubbed subclass
    "cli-success": Path(cli_with("--fid", "42", "--loglevel", "DEBUG"), rebind={"AltitudeAnalyzer": Recorded}),
    "cli-silent": Path(cli_with("--fid", "42", "--silent", "yes"), rebind={"AltitudeAnalyzer": Recorded}),
    "cli-missing-fid": Path(cli_with(), rebind={"AltitudeAnalyzer": Recorded}),
    "cli-help": Path(cli_with("--help"), rebind={"AltitudeAnalyzer": Recorded}, calls=100, warmup=30),
    "cli-construction-fails": Path(
        cli_with("--fid", "1", "--timezone", "Nowhere/Never"), rebind={"AltitudeAnalyzer": Recorded}
    ),
    "cli-analyze-raises": Path(
        cli_with("--fid", "1"),
        rebind={
            "AltitudeAnalyzer": types.new_class(
                "Failing", (Recorded,), exec_body=lambda ns: ns.update(analyze_flight=raising(RuntimeError, "boom"))
            )
        },
    ),
}


@pytest.fixture(scope="module")
def env():
    saved_retry = quelmar.DEFAULT_RETRY_STRATEGY
    quelmar.DEFAULT_RETRY_STRATEGY = Retry(total=2, backoff_factor=0, status_forcelist=[500])
    try:
        with RawServer(canned(ANSWERS)) as server, RawServer(never_answer) as silent, root_handlers_removed():
            quelmar.DEFAULT_RETRY_STRATEGY = Retry(total=0, backoff_factor=0)
            silent_server = A(1, api_url=silent.url)
            quelmar.DEFAULT_RETRY_STRATEGY = Retry(total=2, backoff_factor=0, status_forcelist=[500])
            env = types.SimpleNamespace(
                analyzer=A(1),
                local_zone=A(1, timezone="Europe/Amsterdam"),
                bad_settings=A(1, simple_jump_threshold=1, dbscan_eps=0),
                fetcher=A(1, api_url=server.url),
                dbscan_fetcher=A(1, api_url=server.url, noise_method="dbscan"),
                refused=A(1, api_url=f"http://127.0.0.1:{free_port()}/"),
                silent_server=silent_server,
                sessionless=A(1, api_url=server.url),
                interrupted=A(1, api_url=server.url),
            )
            env.bad_settings.simple_jump_threshold = "x"  # compared with numbers: TypeError inside the filter
            env.sessionless.session = None
            env.interrupted.session = InterruptingSession()
            yield env
    finally:
        quelmar.DEFAULT_RETRY_STRATEGY = saved_retry


@contextlib.contextmanager
def quiet_process_state():
    """The module's logger at debug level into a NullHandler, stdout to
    /dev/null, and the root logger's handlers and level as they were; cli's
    basicConfig handler gets each construction's filter, dropped again after
    every call (the one growth that construction is meant to leave)."""
    logger = logging.getLogger("vantrosk")
    root = logging.getLogger()
    sink = logging.NullHandler()
    saved = (logger.level, root.level, sys.argv)
    logger.setLevel(logging.DEBUG)
    logger.addHandler(sink)
    try:
        with (
            open(os.devnull, "w") as devnull,
            contextlib.redirect_stdout(devnull),
            contextlib.redirect_stderr(devnull),
            root_handlers_removed(),
        ):
            yield root
    finally:
        logger.removeHandler(sink)
        logger.setLevel(saved[0])
        root.setLevel(saved[1])
        sys.argv = saved[2]


@pytest.mark.parametrize("path", PATHS.values(), ids=PATHS.keys())
def test_stage_and_run_paths_leak_nothing(env, monkeypatch, path):
    run_path(env, monkeypatch, path)


# Failing stages inside an `except` block: the stage makes its own exception
# the handled one for its handler and must give the outer one back, with no
# reference more or less.
HANDLED_PATHS = [
    "simple-missing-value",
    "simple-success",
    "dbscan-missing-value",
    "dbscan-success",
    "detect-missing-value",
    "fetch-404",
    "pipeline-stage-raises",
    "pipeline-filter-none",
    "analyze-stage-raises",
    "cli-analyze-raises",
]


@pytest.mark.parametrize("name", HANDLED_PATHS)
def test_paths_inside_an_except_block_leave_the_handled_exception_as_it_was(env, monkeypatch, name):
    try:
        raise KeyError("outer")
    except KeyError as outer:
        run_path(env, monkeypatch, PATHS[name], watched=[outer])
        assert sys.exception() is outer


# One input frame for every call: the stages must not keep a reference to it.
# (The paths above build inputs afresh, which the block count covers.)
INPUT_STAGES = {
    "simple_noise_filter": {},
    "dbscan_noise_filter": DBSCAN_CALLS,
    "detect_level_flights": DETECTION_CALLS,
}


@pytest.mark.parametrize("stage", INPUT_STAGES)
def test_stages_keep_no_reference_to_their_input(env, monkeypatch, stage):
    df = clustered()
    run_path(
        env,
        monkeypatch,
        Path(lambda env: functools.partial(getattr(env.analyzer, stage), df), **INPUT_STAGES[stage]),
        watched=[df],
    )


def run_path(env, monkeypatch, path, watched=()):
    for name, value in path.rebind.items():
        monkeypatch.setattr(quelmar, name, value)
    call = path.build(env)
    # The estimators still get n_jobs=-1; joblib's sequential backend runs
    # their work on this thread instead of starting a pool for every fit,
    # which is what makes a hundred DBSCAN runs affordable here.
    with quiet_process_state() as root, joblib.parallel_config(backend="sequential"):

        def once():
            try:
                call()
            finally:
                for handler in root.handlers:
                    handler.filters.clear()

        assert_no_leak(
            once,
            calls=path.calls,
            warmup=path.warmup,
            rounds=path.rounds,
            blocks_per_call=path.blocks_per_call,
            watched=watched,
        )
