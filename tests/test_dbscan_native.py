"""The DBSCAN filter's native path: the same results as scikit-learn, bit for
bit, and scikit-learn itself wherever that cannot be promised."""

from __future__ import annotations

import signal
import sys

import numpy as np
import pandas as pd
import pytest
import sklearn
import sklearn.cluster
import sklearn.cluster._dbscan as dbscan_module
import sklearn.metrics.cluster._unsupervised as unsupervised_module
from sklearn.cluster import DBSCAN
from sklearn.metrics import silhouette_score

from conftest import in_zone, load_real_flight, real_flight_params, records_of, root_handlers_removed, utc_zones
from service.generator import generate_flight
from vantrosk import _kernels

CANDIDATES = list(range(18, 180, 18))
EPS_CHOICES = [0.1, 0.51, 1, 100]


# scikit-learn's DBSCAN as a subclass: the filter cannot prove it is
# scikit-learn's own, so it calls it, and with it silhouette_score. Its name
# stays DBSCAN, which scikit-learn's error messages quote.
ReferenceDBSCAN = type("DBSCAN", (DBSCAN,), {"__module__": __name__})


class StillClock:
    """A `time` whose clock stands still, so that the log lines of two runs match."""

    @staticmethod
    def time():
        return 1000.0


# --- inputs ------------------------------------------------------------------


def generated(seed):
    """(values, eps) of one shape of altitude trace, chosen by the seed."""
    rng = np.random.default_rng(seed)
    eps = EPS_CHOICES[seed % len(EPS_CHOICES)]
    kind = (seed // len(EPS_CHOICES)) % 6
    n = int(rng.integers(20, 600)) if seed % 25 else int(rng.integers(2000, 5000))
    if kind == 0:  # integer altitudes in levels, with climbs between them
        levels = rng.choice([3000, 12000, 35000, 35100, 36000], size=n // 40 + 1)
        values = np.repeat(levels, 40)[:n] + rng.integers(-3, 4, n)
    elif kind == 1:  # thirds of feet, as the recorded flights hold them
        values = np.round(rng.integers(37000, 37600, n) / 3 * 100) / 100 + 12466.666666666667 - 12466
    elif kind == 2:  # long runs of one value among scattered ones
        values = np.where(rng.random(n) < 0.8, 12466.666666666667, rng.uniform(0, 40000, n))
    elif kind == 3:  # values exactly eps apart, and eps-multiples rounded
        values = rng.integers(0, 30, n) * eps + rng.choice([0.0, 1000.0, 12466.666666666667])
    elif kind == 4:  # two dense groups whose borders reach both
        gap = 2 * eps
        left = np.full(n // 2, 5000.0)
        right = np.full(n - n // 2, 5000.0 + gap)
        values = np.concatenate([left, right])
        values[rng.integers(0, n, n // 10)] = 5000.0 + eps
        rng.shuffle(values)
    else:  # uniform noise: distinct values everywhere
        values = rng.uniform(10000, 10000 + 60 * eps, n)
    return np.asarray(values, dtype=np.float64), eps


def frame_of(values):
    times = pd.date_range("2024-01-01", periods=len(values), freq="4s", tz="UTC")
    return pd.DataFrame({"time": times, "value": values})


def fetched_flight(path):
    df = pd.DataFrame(load_real_flight(path))
    df["time"] = pd.to_datetime(df["time"], utc=True)
    return df[["time", "value"]]


# --- the kernels, call by call -------------------------------------------------

GENERATED_SEEDS = range(500)


def kernel_labels(values, eps, min_samples):
    return np.frombuffer(_kernels.dbscan_labels(values, eps, min_samples), dtype=np.int64)


@pytest.mark.parametrize("first_seed", GENERATED_SEEDS[::25], ids=lambda s: f"seeds{s}")
def test_kernels_label_and_score_as_scikit_learn(first_seed):
    for seed in range(first_seed, first_seed + 25):
        values, eps = generated(seed)
        column = values.reshape(-1, 1)
        for min_samples in [2, 5, *CANDIDATES]:
            expected = DBSCAN(eps=eps, min_samples=min_samples).fit_predict(column)
            labels = kernel_labels(values, eps, min_samples)
            assert (labels == expected).all(), (seed, min_samples)
            if len(np.unique(expected)) >= 2:
                assert _kernels.silhouette(values, labels) == silhouette_score(column, expected), (seed, min_samples)


def test_kernel_refuses_to_score_where_scikit_learn_raises():
    values = np.arange(20, dtype=np.float64)
    for labels in (np.zeros(20, dtype=np.int64), np.arange(20, dtype=np.int64)):
        with pytest.raises(ValueError, match="Number of labels is"):
            silhouette_score(values.reshape(-1, 1), labels)
        assert _kernels.silhouette(values, labels) is None


def test_kernel_labels_fifty_thousand_integer_altitudes_as_scikit_learn():
    rng = np.random.default_rng(50_000)
    values = (np.repeat(rng.integers(50, 400, 500) * 100, 100) + rng.integers(-40, 40, 50_000)).astype(np.float64)
    for min_samples in (18, 162):
        expected = DBSCAN(eps=1, min_samples=min_samples).fit_predict(values.reshape(-1, 1))
        assert (kernel_labels(values, 1.0, min_samples) == expected).all()


@pytest.mark.parametrize("count", [1, 7, 8, 9, 127, 128, 129, 1000, 8191, 8192, 8193, 16005, 50_001])
def test_mean_is_summed_as_this_numpy_sums(count):
    # Whole arrays pairwise in newer numpy, pieces of np.getbufsize() in older.
    values = np.random.default_rng(count).normal(size=count) * 10.0 ** (count % 7)
    chunk = _kernels.summation_chunk(count)
    assert chunk is not None
    assert _kernels.numpy_sum(values, chunk) == np.add.reduce(values)
    assert _kernels.numpy_sum(values, chunk) / count == float(np.mean(values))


# --- how this numpy sums: every size up to 40,000, a spread up to 1,000,000 ---

BUFFER = np.getbufsize()
SUMMATION_SIZES = [*range(1, 40_001), *np.geomspace(40_001, 1_000_000, 40).astype(int).tolist()]
SUMMATION_PARTS = 8


def sizes_of_part(part):
    return SUMMATION_SIZES[part::SUMMATION_PARTS]


def same_additions_either_way(count, buffer):
    # Two pieces that are the two halves the pairwise sum splits the array
    # into: the orders perform the very same additions, nothing can part them.
    return count == 2 * buffer and count > 128


class ChunkedAdd:
    """np.add as numpy before 2.3 reduces one float64 array: pieces of the
    buffer size, pairwise each. Any other reduction (pandas makes them in
    the filter) goes to the real np.add."""

    def __init__(self, chunk, add=np.add):
        self.chunk = chunk
        self.add = add

    def reduce(self, array, *args, **kwargs):
        if args or kwargs:
            return self.add.reduce(array, *args, **kwargs)
        return self.sum(array)

    def sum(self, array):
        return _kernels.numpy_sum(array, self.chunk)


class InexactAdd(ChunkedAdd):
    """np.add summing one float64 array in neither known way: a millionth off."""

    def sum(self, array):
        return _kernels.numpy_sum(array, 0) * (1 + 1e-6)


@pytest.mark.parametrize("part", range(SUMMATION_PARTS))
def test_summation_order_of_this_numpy_is_found_at_every_size(part):
    chunks = {count: _kernels.summation_chunk(count) for count in sizes_of_part(part)}
    assert [count for count, chunk in chunks.items() if chunk is None] == []
    assert {chunks[count] for count in chunks if count <= BUFFER} == {0}
    # One order for every size the two orders part at.
    assert (
        len(
            {
                chunk
                for count, chunk in chunks.items()
                if count > BUFFER and not same_additions_either_way(count, BUFFER)
            }
        )
        == 1
    )


@pytest.mark.parametrize("part", range(SUMMATION_PARTS))
def test_summation_in_pieces_of_the_buffer_is_found_at_every_size(monkeypatch, part):
    monkeypatch.setattr(np, "add", ChunkedAdd(BUFFER))
    wrong = [
        count
        for count in sizes_of_part(part)
        if _kernels.summation_chunk(count)
        != (BUFFER if count > BUFFER and not same_additions_either_way(count, BUFFER) else 0)
    ]
    assert wrong == []


@pytest.mark.parametrize("buffer", [128, 1000, 8192 * 3])
def test_summation_order_is_found_for_other_buffer_sizes(monkeypatch, buffer):
    monkeypatch.setattr(np, "getbufsize", lambda: buffer)
    sizes = [*range(1, 3 * buffer + 200, max(1, buffer // 50)), *range(2 * buffer - 3, 2 * buffer + 20), 123_457]
    # A numpy that sums whole arrays (the installed one may cut at its own buffer).
    monkeypatch.setattr(np, "add", ChunkedAdd(0))
    assert [count for count in sizes if _kernels.summation_chunk(count) != 0] == []
    monkeypatch.setattr(np, "add", ChunkedAdd(buffer))
    wrong = [
        count
        for count in sizes
        if _kernels.summation_chunk(count)
        != (buffer if count > buffer and not same_additions_either_way(count, buffer) else 0)
    ]
    assert wrong == []


@pytest.mark.parametrize("count", [1, 200, 8193, 10_367, 16_384, 100_000])
def test_numpy_summing_in_neither_known_way_gets_no_order(q, monkeypatch, scikit_learn_refused, count):
    monkeypatch.setattr(np, "add", InexactAdd(0))
    assert _kernels.summation_chunk(count) is None
    q.AltitudeAnalyzer(1).dbscan_noise_filter(two_levels(max(count, 200) - 1))
    assert scikit_learn_refused[:1] == ["dbscan"]


def test_unreadable_buffer_size_gets_no_order(monkeypatch):
    monkeypatch.setattr(np, "getbufsize", lambda: -1)
    assert _kernels.summation_chunk(10_367) is None


def test_kernel_scores_more_rows_than_numpys_buffer_as_scikit_learn():
    rng = np.random.default_rng(9)
    count = np.getbufsize() + 1500
    values = (rng.choice([3000, 12000, 35000], count) + rng.integers(-2, 3, count)).astype(np.float64)
    values[::97] = rng.uniform(0, 40000, len(values[::97]))  # noise among three levels
    labels = kernel_labels(values, 1.0, 18)
    assert len(np.unique(labels)) >= 2
    expected = silhouette_score(values.reshape(-1, 1), labels)
    assert _kernels.silhouette(values, labels, _kernels.summation_chunk(len(values))) == expected


# --- the filter, native against scikit-learn -----------------------------------


def run_filter(q, monkeypatch, caplog, df, eps, reference):
    monkeypatch.setattr(q, "time", StillClock)
    if reference:
        monkeypatch.setattr(q, "DBSCAN", ReferenceDBSCAN)
    caplog.clear()
    analyzer = q.AltitudeAnalyzer(1, dbscan_eps=eps)
    frame, elapsed = analyzer.dbscan_noise_filter(df)
    monkeypatch.undo()
    return frame, elapsed, records_of(caplog)


def assert_same_run(q, monkeypatch, caplog, df, eps):
    caplog.set_level("DEBUG", logger="vantrosk")
    frame, elapsed, logs = run_filter(q, monkeypatch, caplog, df, eps, reference=False)
    expected_frame, expected_elapsed, expected_logs = run_filter(q, monkeypatch, caplog, df, eps, reference=True)
    assert logs == expected_logs  # including the chosen min_samples
    assert type(elapsed) is type(expected_elapsed) is float
    if expected_frame is None:
        assert frame is None
    else:
        pd.testing.assert_frame_equal(frame, expected_frame, check_exact=True)
        assert frame.index.equals(expected_frame.index)
    return logs


@pytest.mark.parametrize("path", real_flight_params())
@pytest.mark.slow
@pytest.mark.xdist_group("dbscan-on-real-flights")
def test_filter_matches_scikit_learn_on_recorded_flights(q, monkeypatch, caplog, path):
    assert_same_run(q, monkeypatch, caplog, fetched_flight(path), 0.51)


FILTER_SEEDS = [3, 10, 17, 26, 31, 40, 45, 52, 58, 63, 77, 89, 100, 122, 135]


@pytest.mark.parametrize("seed", FILTER_SEEDS)
def test_filter_matches_scikit_learn_on_generated_traces(q, monkeypatch, caplog, seed):
    values, eps = generated(seed)
    assert_same_run(q, monkeypatch, caplog, frame_of(values), eps)


@pytest.mark.parametrize(
    "values",
    [
        pytest.param(np.arange(300, dtype=np.int64) // 10 * 100, id="int64"),
        pytest.param(np.r_[np.full(100, 35000.0), [np.nan], np.full(100, 20.0)], id="nan"),
        pytest.param(np.r_[np.full(100, 35000.0), [np.inf], np.full(100, 20.0)], id="inf"),
        pytest.param(np.r_[np.full(100, 35000.0), [-np.inf], np.full(100, 20.0)], id="minus-inf"),
    ],
)
def test_filter_matches_scikit_learn_on_integers_and_non_finite_values(q, monkeypatch, caplog, values):
    assert_same_run(q, monkeypatch, caplog, frame_of(values), 0.51)


def with_one_subnormal(seed):
    values, eps = generated(seed)
    values[len(values) // 2] = 5e-324
    return values, eps


# Seeds whose best candidate under the default state is not 18.
@pytest.mark.parametrize("seed", [85, 99, 109])
def test_filter_matches_scikit_learn_with_a_subnormal_under_raised_underflow(q, monkeypatch, caplog, seed):
    # scikit-learn's silhouette_score raises FloatingPointError at the
    # subnormal's square for every candidate, and the search keeps 18.
    values, eps = with_one_subnormal(seed)
    with np.errstate(under="raise"):
        logs = assert_same_run(q, monkeypatch, caplog, frame_of(values), eps)
    assert [line for level, line in logs if line.startswith("Using DBSCAN params")][0].endswith(", min_samples=18")


# --- when the native path is taken -------------------------------------------


@pytest.mark.parametrize(
    "settings",
    [{"under": "raise"}, {"all": "raise"}, {"divide": "ignore"}, {"over": "print"}, {"invalid": "call"}],
    ids=str,
)
def test_floating_point_errors_not_as_by_default_send_the_call_to_scikit_learn(q, scikit_learn_calls, settings):
    with np.errstate(**settings):
        q.AltitudeAnalyzer(1).dbscan_noise_filter(two_levels())
    assert scikit_learn_calls[:1] == ["dbscan"]


@pytest.fixture
def scikit_learn_calls(monkeypatch):
    """Records which of scikit-learn's inner steps a call reaches, without
    touching anything the filter inspects."""
    calls = []
    neighbors, samples = dbscan_module.NearestNeighbors, unsupervised_module.silhouette_samples

    def recording_neighbors(*args, **kwargs):
        calls.append("dbscan")
        return neighbors(*args, **kwargs)

    def recording_samples(*args, **kwargs):
        calls.append("silhouette")
        return samples(*args, **kwargs)

    monkeypatch.setattr(dbscan_module, "NearestNeighbors", recording_neighbors)
    monkeypatch.setattr(unsupervised_module, "silhouette_samples", recording_samples)
    return calls


def two_levels(count=200):
    return frame_of(np.r_[np.full(count // 2, 35000.0), np.full(count // 2, 12000.0), [20000.0]])


def wrapped_method(name):
    original = getattr(DBSCAN, name)

    def method(self, *args, **kwargs):
        return original(self, *args, **kwargs)

    return method


SWITCHED_OFF = {
    "DBSCAN rebound": lambda q, mp: mp.setattr(q, "DBSCAN", ReferenceDBSCAN),
    "silhouette_score rebound": lambda q, mp: mp.setattr(
        q, "silhouette_score", lambda X, labels: silhouette_score(X, labels)
    ),
    "np rebound": lambda q, mp: mp.setattr(q, "np", _numpy_copy()),
    "DBSCAN.fit replaced": lambda q, mp: mp.setattr(DBSCAN, "fit", wrapped_method("fit")),
    "DBSCAN.fit_predict replaced": lambda q, mp: mp.setattr(DBSCAN, "fit_predict", wrapped_method("fit_predict")),
    "release below": lambda q, mp: mp.setattr(
        sklearn, "__version__", _release(_kernels.verified_scikit_learn()[0], -1)
    ),
    "release above": lambda q, mp: mp.setattr(
        sklearn, "__version__", ".".join(map(str, _kernels.verified_scikit_learn()[1]))
    ),
    "pre-release": lambda q, mp: mp.setattr(sklearn, "__version__", sklearn.__version__ + "rc1"),
}


def _release(parts, step):
    major, minor, patch = parts
    return f"{major}.{minor}.{patch + step}" if patch + step >= 0 else f"{major}.{minor - 1}.99"


def _numpy_copy():
    namespace = type(sys)("numpy")
    namespace.__dict__.update({k: v for k, v in vars(np).items() if not k.startswith("__")})
    return namespace


@pytest.mark.parametrize("switch", SWITCHED_OFF.values(), ids=SWITCHED_OFF.keys())
def test_each_guard_condition_alone_sends_the_call_to_scikit_learn(q, monkeypatch, scikit_learn_calls, switch):
    analyzer = q.AltitudeAnalyzer(1)
    expected, _ = analyzer.dbscan_noise_filter(two_levels())
    assert scikit_learn_calls == []  # the native path, with everything as imported
    switch(q, monkeypatch)
    frame, _ = analyzer.dbscan_noise_filter(two_levels())
    assert "dbscan" in scikit_learn_calls
    pd.testing.assert_frame_equal(frame, expected, check_exact=True)


def test_dbscan_rebound_to_a_built_in_type_in_both_places_is_called(q, monkeypatch):
    # A static built-in type keeps its attributes outside tp_dict; the guard
    # must see that it is not scikit-learn's DBSCAN and call it as given.
    monkeypatch.setattr(dbscan_module, "DBSCAN", int)
    monkeypatch.setattr(q, "DBSCAN", int)
    frame, elapsed = q.AltitudeAnalyzer(1).dbscan_noise_filter(two_levels())
    assert frame is None and isinstance(elapsed, float)


DATA_OFF = {
    "float32": (two_levels().astype({"value": np.float32}), 0.51),
    "int32": (two_levels().astype({"value": np.int32}), 0.51),
    "object": (two_levels().astype({"value": object}), 0.51),
    "int64 beyond 2**53": (frame_of(np.r_[np.full(30, 2**53 + 1), np.full(30, 7)]), 0.51),
    "beyond 1e150": (frame_of(np.r_[np.full(30, 2e150), np.full(30, 7.0)]), 0.51),
    "eps bool": (two_levels(), True),
    "eps numpy float": (two_levels(), np.float64(0.51)),
    "eps tiny": (two_levels(), 1e-150),
    "eps huge": (two_levels(), 1e150),
    "eps int too large for float": (two_levels(), 10**400),
}


@pytest.mark.parametrize("df, eps", DATA_OFF.values(), ids=DATA_OFF.keys())
def test_data_the_kernels_do_not_take_goes_to_scikit_learn(q, scikit_learn_calls, df, eps):
    analyzer = q.AltitudeAnalyzer(1)
    analyzer.dbscan_eps = eps  # as set, unconverted
    analyzer.dbscan_noise_filter(df)
    assert scikit_learn_calls[:1] == ["dbscan"]


def test_eps_read_through_a_property_is_read_at_every_use(q, scikit_learn_calls):
    # One read instead of one per candidate would show here: such an
    # attribute goes through scikit-learn, read as often as it always was.
    reads = []

    class Counting(q.AltitudeAnalyzer):
        @property
        def dbscan_eps(self):
            reads.append(1)
            return 0.51

        @dbscan_eps.setter
        def dbscan_eps(self, value):
            pass

    Counting(1).dbscan_noise_filter(two_levels())
    assert "dbscan" in scikit_learn_calls
    assert len(reads) == 11  # nine candidates, the parameter line, the final fit


class RebindingLogger:
    """A logger whose parameter line changes what the final clustering uses."""

    def __init__(self, change):
        self.change = change

    def debug(self, message):
        if message.startswith("Using DBSCAN params"):
            self.change()

    warning = error = debug


def test_final_clustering_follows_what_the_parameter_line_rebound(q, monkeypatch):
    final_fits = []

    class Recording(DBSCAN):
        def fit_predict(self, X, y=None, sample_weight=None):
            final_fits.append(self.eps)
            return super().fit_predict(X)

    analyzer = q.AltitudeAnalyzer(1)
    analyzer.logger = RebindingLogger(lambda: monkeypatch.setattr(q, "DBSCAN", Recording))
    analyzer.dbscan_noise_filter(two_levels())
    assert final_fits == [0.51]


def test_final_clustering_uses_the_eps_the_parameter_line_set(q, monkeypatch):
    # Samples 0.01 ft apart form a cluster at eps 0.51 and are all noise at 0.001.
    df = frame_of(np.r_[35000.0 + 0.01 * np.arange(60), np.full(60, 12000.0), [20000.0]])

    def run(reference):
        if reference:
            monkeypatch.setattr(q, "DBSCAN", ReferenceDBSCAN)
        analyzer = q.AltitudeAnalyzer(1)
        analyzer.logger = RebindingLogger(lambda: setattr(analyzer, "dbscan_eps", 1e-3))
        frame, _ = analyzer.dbscan_noise_filter(df)
        monkeypatch.undo()
        return frame

    native = run(reference=False)
    assert len(native) == 60  # only the 12000 ft samples are left
    pd.testing.assert_frame_equal(native, run(reference=True), check_exact=True)


@pytest.mark.parametrize("eps", [1, 0.51, 1e-149, 1e149])
def test_plain_numbers_in_range_take_the_native_path(q, scikit_learn_calls, eps):
    analyzer = q.AltitudeAnalyzer(1)
    analyzer.dbscan_eps = eps
    analyzer.dbscan_noise_filter(two_levels())
    assert scikit_learn_calls == []


UTC_ZONES = utc_zones()


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
@pytest.mark.parametrize("zone", UTC_ZONES.values(), ids=UTC_ZONES.keys())
def test_times_in_any_utc_zone_and_unit_take_the_native_path(q, monkeypatch, caplog, scikit_learn_calls, zone, unit):
    df = two_levels()
    df["time"] = in_zone(df["time"].dt.as_unit(unit), zone)
    frame, _ = q.AltitudeAnalyzer(1).dbscan_noise_filter(df)
    assert scikit_learn_calls == []
    assert frame["time"].dt.tz is zone and frame["time"].dtype == df["time"].dtype
    assert_same_run(q, monkeypatch, caplog, df, 0.51)  # last: it undoes the recording


@pytest.fixture
def scikit_learn_refused(monkeypatch):
    """Like scikit_learn_calls, but a call that reaches scikit-learn fails at
    once (the filter logs it and returns None) instead of taking a minute on
    a long flight."""
    calls = []

    def refuse(name):
        def step(*args, **kwargs):
            calls.append(name)
            raise RuntimeError(f"scikit-learn's {name} reached")

        return step

    monkeypatch.setattr(dbscan_module, "NearestNeighbors", refuse("dbscan"))
    monkeypatch.setattr(unsupervised_module, "silhouette_samples", refuse("silhouette"))
    return calls


def recorded_flights_without_nulls():
    return [
        param
        for param in real_flight_params()
        if param.values[0] is None or not fetched_flight(param.values[0])["value"].isna().any()
    ]


@pytest.mark.parametrize("path", recorded_flights_without_nulls())
def test_every_recorded_flight_without_nulls_takes_the_native_path(q, scikit_learn_refused, path):
    frame, _ = q.AltitudeAnalyzer(1).dbscan_noise_filter(fetched_flight(path))
    assert scikit_learn_refused == []
    assert frame is not None


@pytest.mark.parametrize("rows", range(8_000, 20_001, 97))
def test_generated_flights_of_every_length_take_the_native_path(q, scikit_learn_refused, rows):
    df = pd.DataFrame(generate_flight(rows, rows=rows, spikes=3))
    df["time"] = pd.to_datetime(df["time"], utc=True)
    frame, _ = q.AltitudeAnalyzer(1).dbscan_noise_filter(df)
    assert scikit_learn_refused == []
    assert frame is not None


def test_installed_scikit_learn_is_a_verified_release():
    lowest, first_unverified = _kernels.verified_scikit_learn()
    release = tuple(int(part) for part in sklearn.__version__.split(".")[:3])
    assert lowest <= release < first_unverified, sklearn.__version__


# --- Ctrl-C -----------------------------------------------------------------


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("entry", ["dbscan_noise_filter", "analyze_flight", "cli"])
def test_interrupt_in_scoring_propagates(q, monkeypatch, caplog, interrupt, entry):
    scored = []

    def interrupting_score(X, labels):
        scored.append(len(labels))
        raise interrupt()

    monkeypatch.setattr(q, "silhouette_score", interrupting_score)
    df = two_levels()

    class Fetched(q.AltitudeAnalyzer):
        def fetch_data(self, *args):
            return df, 0.25

    monkeypatch.setattr(q, "AltitudeAnalyzer", Fetched)
    with pytest.raises(interrupt), root_handlers_removed():
        if entry == "dbscan_noise_filter":
            Fetched(1).dbscan_noise_filter(df)
        elif entry == "analyze_flight":
            Fetched(1, noise_method="dbscan").analyze_flight(1)
        else:
            monkeypatch.setattr(sys, "argv", ["vantrosk", "--fid", "1", "--noise-method", "dbscan"])
            q.cli()
    assert scored == [len(df)]  # the first scored candidate stopped the search
    assert not [message for _, message in records_of(caplog) if "failed" in message or "wrong" in message]


def test_value_error_in_scoring_is_still_discarded(q, monkeypatch):
    def failing_score(X, labels):
        raise ValueError("no score")

    monkeypatch.setattr(q, "silhouette_score", failing_score)
    frame, _ = q.AltitudeAnalyzer(1).dbscan_noise_filter(two_levels())
    # min_samples fell back to 18: the 20000 ft sample is noise, the jump drops the first at 12000 ft
    assert len(frame) == 199


def test_ctrl_c_stops_the_native_search(q, vantrosk_debug, scikit_learn_calls):
    # A repeating alarm raises KeyboardInterrupt once it fires while no Python
    # frame runs above this test, which is inside the kernels' signal checks.
    # Firings before the filter has logged its start are let pass: on a busy
    # machine one can land on this frame's own bytecode between arming the
    # timer and entering the filter, which would stop the test, not the search.
    # Only while the filter's call is the innermost Python frame: once the filter has
    # returned, that frame is gone, so no firing can land in the cleanup below.
    fired = []
    started = ("DEBUG", "Applying DBSCAN noise detection")

    def search():
        return analyzer.dbscan_noise_filter(df)

    def handler(signum, frame):
        if frame is not None and frame.f_code is search.__code__ and started in records_of(vantrosk_debug):
            fired.append(True)
            raise KeyboardInterrupt

    values = np.random.default_rng(16_000).permutation(16_000) * 0.75 + 1000.0  # all distinct
    df = frame_of(values)
    analyzer = q.AltitudeAnalyzer(1, dbscan_eps=1)
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    try:
        with pytest.raises(KeyboardInterrupt):
            search()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, previous)
    assert fired == [True]
    assert scikit_learn_calls == []
    assert records_of(vantrosk_debug) == [started]
