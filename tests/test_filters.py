"""The two noise filters: simple (jump and rolling band) and DBSCAN."""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
import pytest

from conftest import load_real_flight, real_flight_files, real_flight_params, records_of

WORKING_COLUMNS = ["value_diff", "median", "q1", "q3", "iqr"]
CANDIDATES = [18, 36, 54, 72, 90, 108, 126, 144, 162]


class Stop(BaseException):
    """An exception outside the Exception hierarchy."""


class Exploding:
    """A value whose arithmetic and float conversion raise Stop."""

    def __sub__(self, other):
        raise Stop("sub")

    __rsub__ = __sub__

    def __float__(self):
        raise Stop("float")


def flight(values, index=None, times=None):
    """A flight sample table, one sample per second from 2024-01-01 UTC."""
    if times is None:
        times = pd.date_range("2024-01-01", periods=len(values), freq="s", tz="UTC")
    return pd.DataFrame({"time": times, "value": values}, index=index)


def as_fetched(rows):
    df = pd.DataFrame(rows)
    df["time"] = pd.to_datetime(df["time"], utc=True)
    return df[["time", "value"]]


@pytest.fixture
def analyzer(q):
    return q.AltitudeAnalyzer(1)


@pytest.fixture
def rolling_calls(monkeypatch):
    """Records the arguments of every Series.rolling call and delegates."""
    calls = []
    original = pd.Series.rolling

    def spy(self, *args, **kwargs):
        calls.append((args, kwargs))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(pd.Series, "rolling", spy)
    return calls


# --------------------------------------------------------------------------
# Both filters
# --------------------------------------------------------------------------

EARLY_EXITS = [
    ("simple_noise_filter", "Empty DataFrame received for filtering"),
    ("dbscan_noise_filter", "Insufficient data for DBSCAN filtering"),
]


@pytest.mark.parametrize("method, warning", EARLY_EXITS)
@pytest.mark.parametrize(
    "df",
    [pd.DataFrame({"time": [], "value": []}), pd.DataFrame(index=range(25))],
    ids=["no rows", "no columns"],
)
def test_empty_input_is_returned_as_is(analyzer, vantrosk_debug, method, warning, df):
    frame, elapsed = getattr(analyzer, method)(df)
    assert frame is df
    assert elapsed == 0.0 and type(elapsed) is float
    assert records_of(vantrosk_debug) == [("WARNING", warning)]


@pytest.mark.parametrize("method", ["simple_noise_filter", "dbscan_noise_filter"])
def test_non_frame_input_raises_before_any_log(analyzer, vantrosk_debug, method):
    with pytest.raises(AttributeError, match="empty"):
        getattr(analyzer, method)([1, 2, 3])
    assert records_of(vantrosk_debug) == []


@pytest.mark.parametrize("method", ["simple_noise_filter", "dbscan_noise_filter"])
def test_exceptions_outside_exception_propagate(analyzer, vantrosk_debug, method):
    df = flight([Exploding() for _ in range(25)])
    with pytest.raises(Stop):
        getattr(analyzer, method)(df)
    assert [level for level, _ in records_of(vantrosk_debug)] == ["DEBUG"]


@pytest.mark.parametrize("method", ["simple_noise_filter", "dbscan_noise_filter"])
def test_signature_and_binding(q, analyzer, method):
    function = getattr(q.AltitudeAnalyzer, method)
    assert function.__annotations__ == {"df": "pd.DataFrame", "return": "Tuple[Optional[pd.DataFrame], float]"}
    with pytest.raises(TypeError):
        getattr(analyzer, method)()
    with pytest.raises(TypeError):
        getattr(analyzer, method)(flight([1.0]), flight([1.0]))
    frame, elapsed = getattr(analyzer, method)(df=pd.DataFrame())
    assert frame.empty and elapsed == 0.0


# --------------------------------------------------------------------------
# Simple filter
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, kept",
    [
        ([1000.0, 1099.0, 1199.0], [0, 1]),  # 99 passes, 100 (the threshold) does not
        ([1000.0, 900.5, 1000.0], [0, 1, 2]),
        ([1000.0, 1200.0, 1290.0], [0, 2]),  # each jump measured on the sorted copy before removal
    ],
)
def test_simple_jump_threshold_is_strict(analyzer, values, kept):
    analyzer.simple_jump_threshold = 100
    frame, _ = analyzer.simple_noise_filter(flight(values))
    assert list(frame.index) == kept


def test_simple_single_spike_removes_spike_and_next_row(analyzer):
    values = [1000.0] * 5 + [9000.0] + [1000.0] * 5
    frame, _ = analyzer.simple_noise_filter(flight(values))
    assert list(frame.index) == [0, 1, 2, 3, 4, 7, 8, 9, 10]
    assert list(frame.columns) == ["time", "value"]


def test_simple_missing_value_passes_jump_test_and_fails_band(analyzer, vantrosk_debug, clock):
    clock(100.0, 101.0)
    frame, elapsed = analyzer.simple_noise_filter(flight([1000.0, 1000.0, math.nan, 1000.0, 1000.0]))
    assert list(frame.index) == [0, 1, 3, 4]
    assert elapsed == 1.0
    assert records_of(vantrosk_debug)[-1] == ("DEBUG", "Filtered 4/5 records in 1.00s")


def test_simple_missing_value_hides_the_next_jump(analyzer):
    # The row after a null has no difference, so even a huge jump survives
    # the jump test; the row after that is measured against it and dropped.
    frame, _ = analyzer.simple_noise_filter(flight([1000.0, math.nan, 30000.0, 1000.0]))
    assert list(frame.index) == [0, 2]


@pytest.mark.parametrize(
    "rows, window_size, window",
    [(1, 30, 1), (2, 30, 1), (3, 30, 1), (4, 30, 2), (7, 30, 3), (10, 4, 4), (100, 30, 30)],
)
def test_simple_window_rule(analyzer, rolling_calls, rows, window_size, window):
    analyzer.simple_window_size = window_size
    analyzer.simple_noise_filter(flight([1000.0 + 10 * (i % 3) for i in range(rows)]))
    assert rolling_calls == [((), {"window": window, "min_periods": 1, "center": True})] * 3


def test_simple_window_tie_keeps_the_attribute(analyzer, rolling_calls):
    class Size(int):
        pass

    analyzer.simple_window_size = Size(5)
    analyzer.simple_noise_filter(flight([1000.0] * 10))
    assert all(type(kwargs["window"]) is Size for _, kwargs in rolling_calls)


@pytest.mark.parametrize("rows", [1, 2, 3])
def test_simple_up_to_three_rows_all_pass_the_band(analyzer, rows):
    df = flight([1000.0, 4000.0, 100.0][:rows])
    frame, _ = analyzer.simple_noise_filter(df)
    assert list(frame.index) == list(range(rows))


def test_simple_invalid_window_is_a_handled_failure(analyzer, vantrosk_debug, clock):
    clock(1.0, 3.5)
    analyzer.simple_window_size = 0
    frame, elapsed = analyzer.simple_noise_filter(flight([1000.0] * 4))
    assert frame is None and elapsed == 2.5
    assert records_of(vantrosk_debug)[-1] == ("ERROR", "Simple filtering failed: min_periods 1 must be <= window 0")


@pytest.mark.parametrize(
    "sign, spike, survives",
    [(1, 10.0, True), (1, 10.5, False), (-1, 10.0, True), (-1, 10.5, False)],
)
def test_simple_band_bounds_are_inclusive(analyzer, sign, spike, survives):
    # Window 5 around the spike holds 0, 0, 4, 4 and the spike: q1 0, q3 4,
    # iqr 4, so the band is [-6, 10] (and [-10, 6] mirrored).
    analyzer.simple_window_size = 5
    values = [sign * v for v in [0.0, 4.0, 0.0, 4.0, spike, 0.0, 4.0, 0.0, 4.0, 0.0]]
    frame, _ = analyzer.simple_noise_filter(flight(values))
    expected = [i for i in range(10) if survives or i != 4]
    assert list(frame.index) == expected


def test_simple_constant_values_sit_on_both_bounds(analyzer):
    frame, _ = analyzer.simple_noise_filter(flight([2500] * 40))
    assert len(frame) == 40


def test_simple_debug_total_counts_rows_after_jump_test(analyzer, vantrosk_debug, clock):
    values = [1000.0] * 100
    for spike in (30, 60):  # each spike drops itself and the row after it
        values[spike] = 9000.0
    outliers = [10, 25, 40, 55, 70, 85]  # small bumps off a flat band
    for row in outliers:
        values[row] = 1100.0
    clock(50.0, 50.125)
    frame, elapsed = analyzer.simple_noise_filter(flight(values))
    assert list(frame.index) == [i for i in range(100) if i not in {30, 31, 60, 61, *outliers}]
    assert elapsed == 0.125
    assert records_of(vantrosk_debug) == [
        ("DEBUG", "Applying simple noise filters"),
        ("DEBUG", "Filtered 90/96 records in 0.12s"),
    ]


@pytest.mark.parametrize("column", WORKING_COLUMNS)
def test_simple_input_column_named_like_working_column(analyzer, column):
    df = flight([1000.0] * 6)
    df[column] = "keep me?"
    df["extra"] = list("abcdef")
    before = df.copy()
    frame, _ = analyzer.simple_noise_filter(df)
    assert list(frame.columns) == ["time", "value", "extra"]
    assert list(frame["extra"]) == list("abcdef")
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("missing", ["time", "value"])
def test_simple_missing_column_is_a_handled_failure(analyzer, vantrosk_debug, clock, missing):
    clock(10.0, 12.25)
    df = flight([1000.0, 1001.0]).drop(columns=[missing])
    frame, elapsed = analyzer.simple_noise_filter(df)
    assert frame is None and elapsed == 2.25
    assert records_of(vantrosk_debug) == [
        ("DEBUG", "Applying simple noise filters"),
        ("ERROR", f"Simple filtering failed: '{missing}'"),
    ]


def test_simple_unsorted_input_comes_back_sorted_with_its_labels(analyzer):
    times = pd.to_datetime(
        ["2024-01-01T00:00:03Z", "2024-01-01T00:00:01Z", "2024-01-01T00:00:04Z", "2024-01-01T00:00:02Z"]
    )
    df = flight([1030.0, 1010.0, 1040.0, 1020.0], index=["c", "a", "d", "b"], times=times)
    before = df.copy()
    frame, _ = analyzer.simple_noise_filter(df)
    assert list(frame.index) == ["a", "b", "c", "d"]
    assert list(frame["value"]) == [1010.0, 1020.0, 1030.0, 1040.0]
    pd.testing.assert_frame_equal(df, before)


def test_simple_error_handler_failure_chains_the_original(analyzer, vantrosk_debug, clock):
    class BrokenLogger:
        def debug(self, message):
            pass

        def error(self, message):
            raise RuntimeError("logger down")

    clock(1.0)
    analyzer.logger = BrokenLogger()
    with pytest.raises(RuntimeError, match="logger down") as raised:
        analyzer.simple_noise_filter(pd.DataFrame({"value": [1.0]}))
    assert isinstance(raised.value.__context__, KeyError)


# --------------------------------------------------------------------------
# DBSCAN filter
# --------------------------------------------------------------------------


class FakeDBSCAN:
    """Records every estimator; labels come from `labels_for(min_samples)`."""

    def __init__(self, labels_for):
        self.labels_for = labels_for
        self.built = []  # keyword items of each construction, in order
        self.fitted = []  # min_samples of each fit
        self.scored = []  # min_samples of each silhouette call
        self.scores = {}

    def __call__(self, *args, **kwargs):
        assert args == ()
        self.built.append(list(kwargs.items()))
        fake = self

        class Estimator:
            def fit_predict(self, X):
                fake.X = X
                fake.fitted.append(kwargs["min_samples"])
                return np.array(fake.labels_for(kwargs["min_samples"]))

        return Estimator()

    def silhouette(self, *args, **kwargs):
        assert kwargs == {}
        X, labels = args
        assert X is self.X and len(labels) == len(X)
        candidate = self.fitted[-1]
        self.scored.append(candidate)
        score = self.scores[candidate]
        if isinstance(score, BaseException):
            raise score
        return score


@pytest.fixture
def fake_dbscan(q, monkeypatch):
    def install(labels_for, scores=None):
        fake = FakeDBSCAN(labels_for)
        fake.scores = scores or {}
        monkeypatch.setattr(q, "DBSCAN", fake)
        monkeypatch.setattr(q, "silhouette_score", fake.silhouette)
        return fake

    return install


NOISY = [-1] + [0] * 12 + [1] * 12  # qualifies: noise and a cluster
CLEAN = [0] * 12 + [1] * 13  # two clusters, no noise: never scored
ALL_NOISE = [-1] * 25  # a single label: never scored


@pytest.mark.parametrize(
    "kinds, scores, chosen",
    [
        ({}, {}, 18),
        (dict.fromkeys(CANDIDATES, ALL_NOISE), {}, 18),
        ({36: NOISY, 54: NOISY, 72: NOISY, 90: NOISY}, {36: 0.2, 54: 0.5, 72: 0.5, 90: 0.4}, 54),
        ({108: NOISY}, {108: -1}, 18),
        ({108: NOISY}, {108: -1.0}, 18),
        ({144: NOISY}, {144: -0.5}, 144),
        ({18: NOISY, 162: NOISY}, {18: 0.1, 162: 0.9}, 162),
    ],
    ids=["no noise", "all noise", "tie to smaller", "int -1", "float -1", "negative", "last"],
)
def test_dbscan_candidate_search(analyzer, vantrosk_debug, fake_dbscan, kinds, scores, chosen):
    fake = fake_dbscan(lambda m: kinds.get(m, CLEAN), scores)
    df = flight([1000.0 + i for i in range(25)])
    frame, _ = analyzer.dbscan_noise_filter(df)
    assert fake.fitted == CANDIDATES + [chosen]
    assert fake.built == [[("eps", 0.51), ("min_samples", m), ("n_jobs", -1)] for m in fake.fitted]
    assert fake.scored == [m for m in CANDIDATES if kinds.get(m, CLEAN) is NOISY]
    assert ("DEBUG", f"Using DBSCAN params: eps=0.51, min_samples={chosen}") in records_of(vantrosk_debug)
    assert isinstance(fake.X, np.ndarray) and fake.X.shape == (25, 1)
    assert list(fake.X[:, 0]) == list(df["value"])
    assert len(frame) == sum(label != -1 for label in kinds.get(chosen, CLEAN))


class Unorderable:
    def __gt__(self, other):
        raise Stop("no order")


@pytest.mark.parametrize(
    "failure",
    [ValueError("bad labels"), Stop("not an Exception"), np.array([0.7, 0.9]), Unorderable()],
    ids=["ValueError", "BaseException", "ambiguous truth", "comparison raises"],
)
def test_dbscan_scoring_failures_are_discarded(analyzer, vantrosk_debug, fake_dbscan, failure):
    scores = {m: failure for m in CANDIDATES}
    scores[72] = 0.25
    scores[126] = 0.3
    fake = fake_dbscan(lambda m: NOISY, scores)
    frame, _ = analyzer.dbscan_noise_filter(flight([1000.0] * 25))
    assert fake.scored == CANDIDATES
    assert fake.fitted[-1] == 126
    assert len(frame) == 24
    assert [level for level, _ in records_of(vantrosk_debug)] == ["DEBUG"] * 3


def test_dbscan_every_scoring_failing_falls_back_to_18(analyzer, vantrosk_debug, fake_dbscan):
    fake = fake_dbscan(lambda m: NOISY, {m: Stop("down") for m in CANDIDATES})
    frame, _ = analyzer.dbscan_noise_filter(flight([1000.0] * 25))
    assert fake.fitted == CANDIDATES + [18]
    assert ("DEBUG", "Using DBSCAN params: eps=0.51, min_samples=18") in records_of(vantrosk_debug)
    assert frame is not None


def test_dbscan_missing_scorer_is_discarded_too(q, analyzer, fake_dbscan, monkeypatch):
    fake = fake_dbscan(lambda m: NOISY)
    monkeypatch.delattr(q, "silhouette_score")
    frame, _ = analyzer.dbscan_noise_filter(flight([1000.0] * 25))
    assert fake.fitted == CANDIDATES + [18]
    assert len(frame) == 24


def test_dbscan_eps_is_read_for_every_estimator(analyzer, vantrosk_debug, fake_dbscan):
    class CountingAnalyzer(type(analyzer)):
        reads = 0

        @property
        def dbscan_eps(self):
            CountingAnalyzer.reads += 1
            return CountingAnalyzer.reads

        @dbscan_eps.setter
        def dbscan_eps(self, value):
            pass

    counting = CountingAnalyzer(1)
    fake = fake_dbscan(lambda m: CLEAN)
    counting.dbscan_noise_filter(flight([1000.0] * 25))
    assert [items[0] for items in fake.built] == [("eps", n) for n in [1, 2, 3, 4, 5, 6, 7, 8, 9, 11]]
    assert ("DEBUG", "Using DBSCAN params: eps=10, min_samples=18") in records_of(vantrosk_debug)


def test_dbscan_eps_string_is_inserted_unchanged(analyzer, vantrosk_debug, fake_dbscan):
    fake_dbscan(lambda m: CLEAN)
    analyzer.dbscan_eps = "wide"
    analyzer.dbscan_noise_filter(flight([1000.0] * 25))
    assert ("DEBUG", "Using DBSCAN params: eps=wide, min_samples=18") in records_of(vantrosk_debug)


@pytest.mark.parametrize(
    "rows, logs",
    [
        (19, [("WARNING", "Insufficient data for DBSCAN filtering")]),
        (
            20,
            [
                ("DEBUG", "Applying DBSCAN noise detection"),
                ("DEBUG", "Using DBSCAN params: eps=0.51, min_samples=18"),
                ("DEBUG", "DBSCAN filtered 20/20 records in 1.50s"),
            ],
        ),
    ],
)
def test_dbscan_twenty_rows_is_the_minimum(analyzer, vantrosk_debug, clock, rows, logs):
    clock(7.0, 8.5)
    df = flight([3000.0] * rows)
    frame, elapsed = analyzer.dbscan_noise_filter(df)
    assert records_of(vantrosk_debug) == logs
    if rows == 19:
        assert frame is df and elapsed == 0.0
    else:
        assert frame is not df and elapsed == 1.5
        pd.testing.assert_frame_equal(frame, df)


def test_dbscan_empty_frame_length_is_not_taken(analyzer, vantrosk_debug):
    class EmptyLooking:
        empty = True

        def __len__(self):
            raise AssertionError("len taken")

    df = EmptyLooking()
    frame, _ = analyzer.dbscan_noise_filter(df)
    assert frame is df
    assert records_of(vantrosk_debug) == [("WARNING", "Insufficient data for DBSCAN filtering")]


def test_dbscan_all_noise_gives_empty_frame(analyzer, vantrosk_debug, fake_dbscan, clock):
    fake_dbscan(lambda m: ALL_NOISE)
    clock(1.0, 1.25)
    df = flight([1000.0] * 25, index=range(100, 125))
    df["extra"] = "x"
    frame, elapsed = analyzer.dbscan_noise_filter(df)
    assert frame is not None and len(frame) == 0
    assert list(frame.columns) == ["time", "value", "extra"]
    assert elapsed == 0.25
    assert records_of(vantrosk_debug)[-1] == ("DEBUG", "DBSCAN filtered 0/25 records in 0.25s")


def test_dbscan_single_non_noise_sample_is_kept(analyzer, fake_dbscan):
    labels = [-1] * 25
    labels[17] = 0
    fake_dbscan(lambda m: labels)
    frame, _ = analyzer.dbscan_noise_filter(flight([1000.0 * i for i in range(25)], index=range(50, 75)))
    assert list(frame.index) == [67]


@pytest.mark.parametrize("jump, kept", [(5000.0, False), (4999.5, True), (-5000.0, False), (-4999.5, True)])
def test_dbscan_jump_limit_is_5000_exclusive(analyzer, jump, kept):
    # Two dense groups of 20 identical samples; the first sample of the
    # second group is compared with the last of the first.
    analyzer.simple_jump_threshold = 10
    df = flight([10000.0] * 20 + [10000.0 + jump] * 20)
    frame, _ = analyzer.dbscan_noise_filter(df)
    assert list(frame.index) == [i for i in range(40) if kept or i != 20]


def test_dbscan_spike_among_non_noise_drops_spike_and_next(analyzer, fake_dbscan):
    values = [1000.0] * 25
    values[3] = 99999.0  # noise: skipped by the jump test
    values[6] = 9000.0  # non-noise spike
    labels = [0] * 25
    labels[3] = -1
    fake_dbscan(lambda m: labels)
    frame, _ = analyzer.dbscan_noise_filter(flight(values))
    assert list(frame.index) == [i for i in range(25) if i not in (3, 6, 7)]


def test_dbscan_jump_test_follows_stored_row_order(analyzer, fake_dbscan):
    # Stored order 1000, 7000, 7000, ... with times running backwards: in
    # stored order the second row jumps; in time order the first would.
    times = pd.date_range("2024-01-01", periods=25, freq="s", tz="UTC")[::-1]
    df = flight([1000.0] + [7000.0] * 24, index=range(200, 225), times=times)
    before = df.copy()
    fake_dbscan(lambda m: CLEAN)
    frame, _ = analyzer.dbscan_noise_filter(df)
    assert list(frame.index) == [200] + list(range(202, 225))
    pd.testing.assert_frame_equal(df, before)


def test_dbscan_rejected_eps_is_a_handled_failure(q, analyzer, vantrosk_debug, clock):
    analyzer.dbscan_eps = 0
    clock(3.0, 3.75)
    frame, elapsed = analyzer.dbscan_noise_filter(flight([1000.0] * 25))
    assert frame is None and elapsed == 0.75
    with pytest.raises(Exception) as rejected:
        q.DBSCAN(eps=0, min_samples=18).fit_predict(np.zeros((25, 1)))
    assert records_of(vantrosk_debug) == [
        ("DEBUG", "Applying DBSCAN noise detection"),
        ("ERROR", f"DBSCAN filtering failed: {rejected.value}"),
    ]


def test_dbscan_missing_value_column_is_a_handled_failure(analyzer, vantrosk_debug, fake_dbscan):
    fake = fake_dbscan(lambda m: CLEAN)
    frame, _ = analyzer.dbscan_noise_filter(flight([1.0] * 25).drop(columns=["value"]))
    assert frame is None and fake.fitted == []
    assert records_of(vantrosk_debug)[-1][1].startswith("DBSCAN filtering failed: ")
    assert "value" in records_of(vantrosk_debug)[-1][1]


def test_dbscan_fit_failure_in_search_is_not_discarded(analyzer, vantrosk_debug, fake_dbscan):
    def labels_for(min_samples):
        if min_samples == 54:
            raise RuntimeError("fit broke")
        return NOISY

    fake = fake_dbscan(labels_for, dict.fromkeys(CANDIDATES, 0.5))
    frame, _ = analyzer.dbscan_noise_filter(flight([1.0] * 25))
    assert frame is None and fake.fitted == [18, 36, 54]
    assert records_of(vantrosk_debug)[-1] == ("ERROR", "DBSCAN filtering failed: fit broke")


# --------------------------------------------------------------------------
# Real flights
# --------------------------------------------------------------------------


@pytest.mark.parametrize("path", real_flight_params())
def test_simple_filter_on_real_flights(analyzer, path):
    df = as_fetched(load_real_flight(path))
    before = df.copy()
    frame, elapsed = analyzer.simple_noise_filter(df)
    assert frame is not None and 0 < len(frame) <= len(df)
    assert frame["value"].notna().all()
    assert frame["time"].is_monotonic_increasing
    assert (frame["value"] < 50000).all()
    assert set(frame.index) <= set(df.index)
    pd.testing.assert_frame_equal(df, before)
    # What is kept are input samples, unchanged, so with the notna check
    # above every missing one (130 in flight 7, five in flight 8) was dropped.
    pd.testing.assert_frame_equal(frame[["time", "value"]], df.loc[frame.index, ["time", "value"]])


@pytest.mark.slow
@pytest.mark.xdist_group("dbscan-on-real-flights")
def test_dbscan_filter_on_the_refuelling_flight(analyzer):
    spiky = [p for p in real_flight_files() if p.name.startswith("6-")]
    if not spiky:
        pytest.skip("../shared/flights is absent")
    df = as_fetched(load_real_flight(spiky[0]))
    assert (df["value"] > 50000).sum() == 3
    frame, _ = analyzer.dbscan_noise_filter(df)
    assert frame is not None and len(frame) > len(df) // 2
    assert (frame["value"] < 50000).all()
    assert list(frame.index) == sorted(frame.index)
