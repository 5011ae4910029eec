"""Pictures of a flight and of a fleet, checked on the drawn artists and on rendered files."""

from __future__ import annotations

import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from conftest import load_real_flight, real_flight_files

pytest.importorskip("matplotlib")

import matplotlib.dates as mdates  # noqa: E402
import matplotlib.image as mimage  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

from vantrosk import plot  # noqa: E402
from vantrosk.conventions import zone_of  # noqa: E402
from vantrosk.plot import flight_marks, reasons  # noqa: E402
from vantrosk.quelmar import AltitudeAnalyzer  # noqa: E402


def recorded(fid):
    for path in real_flight_files():
        if path.name.startswith(f"{fid}-"):
            return path
    pytest.skip("../shared/flights is absent")


def fetched_frame(fid):
    """The flight sample table, built from the recorded answer the way fetch_data builds it."""
    df = pd.DataFrame(load_real_flight(recorded(fid)))
    df["time"] = pd.to_datetime(df["time"], utc=True)
    return df[["time", "value"]]


def analysed(raw, timezone="UTC"):
    analyzer = AltitudeAnalyzer(0, timezone=timezone, api_url="http://127.0.0.1:9/")
    filtered, _ = analyzer.simple_noise_filter(raw)
    levels, _ = analyzer.detect_level_flights(filtered)
    return filtered, levels


@pytest.fixture(scope="module")
def flight6():
    raw = fetched_frame(6)
    return (raw, *analysed(raw))


def artists(ax, gid):
    return [a for a in [*ax.collections, *ax.patches, *ax.lines, *ax.texts] if a.get_gid() == gid]


def offsets_as_samples(collection):
    """(UTC time to the second, altitude) of each plotted point."""
    xy = collection.get_offsets()
    times = pd.DatetimeIndex(mdates.num2date(np.asarray(xy[:, 0]))).tz_convert("UTC").round("s")
    return sorted(zip(times, np.asarray(xy[:, 1], dtype=float), strict=True))


def test_removed_markers_are_exactly_the_removed_samples_by_reason(flight6):
    raw, filtered, levels = flight6
    ax = plot.plot_flight(raw, filtered, levels, fid=6, method="simple").axes[0]
    jumps, band = artists(ax, "removed-jump"), artists(ax, "removed-band")
    assert len(jumps) == len(band) == 1 and not artists(ax, "removed-removed")
    removed = raw.loc[raw.index.difference(filtered.index)]
    assert len(removed) > 0
    drawn = sorted(offsets_as_samples(jumps[0]) + offsets_as_samples(band[0]))
    assert drawn == sorted(zip(removed["time"], removed["value"].astype(float), strict=True))
    # The spikes are jumps; every sample the band test took lies near a level.
    assert min(value for _, value in offsets_as_samples(band[0])) > 10000
    assert max(value for _, value in offsets_as_samples(jumps[0])) == 107700
    # The spikes above the altitude scale are marked at its top edge too, one mark each.
    top = ax.get_ylim()[1]
    [edge] = artists(ax, "removed-off-scale")
    assert (removed["value"] > 50000).sum() >= 3
    assert len(edge.get_offsets()) == (removed["value"] > top).sum()
    assert np.all(edge.get_offsets()[:, 1] == top)


@pytest.mark.parametrize(
    "timezone,shown",
    [("UTC", "UTC"), ("Europe/Amsterdam", "Europe/Amsterdam"), ("America/New_York", "America/New_York"), ("", "UTC")],
)
def test_bands_match_the_level_flight_table_in_the_requested_time_zone(timezone, shown):
    raw = fetched_frame(6)
    filtered, levels = analysed(raw, timezone)
    assert len(levels) >= 2
    fig = plot.plot_flight(raw, filtered, levels, fid=6, timezone=timezone)
    ax = fig.axes[0]
    bands = sorted(artists(ax, "level-flight"), key=lambda r: r.get_x())
    tz = zone_of(timezone)
    local = "%Y-%m-%d %H:%M:%S"
    drawn = [
        (
            mdates.num2date(r.get_x(), tz).strftime(local),
            mdates.num2date(r.get_x() + r.get_width(), tz).strftime(local),
            round(r.get_y() + r.get_height() / 2),
        )
        for r in bands
    ]
    assert drawn == list(zip(levels["start_time"], levels["end_time"], levels["altitude"], strict=True))
    labels = [t.get_text() for t in artists(ax, "level-flight-label")]
    assert [label.split(" · ")[0] for label in labels] == [f"FL{a // 100:03d}" for a in levels["altitude"]]

    assert ax.get_xlabel() == f"Time ({shown})"
    fig.canvas.draw()
    ticks = [
        (loc, t.get_text())
        for loc, t in zip(ax.get_xticks(), ax.get_xticklabels(), strict=True)
        if len(t.get_text()) == 5 and t.get_text()[2] == ":"
    ]
    assert len(ticks) >= 3
    assert all(mdates.num2date(loc, tz).strftime("%H:%M") == text for loc, text in ticks)


def _trace(values):
    times = pd.date_range("2024-05-01 10:00", periods=len(values), freq="10s", tz="UTC")
    return pd.DataFrame({"time": times, "value": values})


# A spike (a jump up, then the jump back), a sample 300 ft off a level, a small DBSCAN
# noise sample, and the first sample of a second cluster 10,000 ft up (a DBSCAN jump).
SIMPLE_TRACE = [10000.0] * 5 + [30000.0] + [10000.0] * 9 + [10300.0] + [10000.0] * 8
DBSCAN_TRACE = [5000.0] * 30 + [7777.0] + [15000.0] * 30
REASON_CASES = [
    ("simple", SIMPLE_TRACE, {}, {5: "jump", 6: "jump", 15: "band"}),
    ("dbscan", DBSCAN_TRACE, {}, {30: "noise", 31: "jump"}),
    ("simple", SIMPLE_TRACE, {"jump_threshold": 50000}, {5: "removed", 6: "removed", 15: "removed"}),
    ("dbscan", DBSCAN_TRACE, {"dbscan_eps": 3000}, {30: "removed", 31: "removed"}),
]


@pytest.mark.parametrize("method,values,given,expected", REASON_CASES)
def test_removed_samples_are_told_apart_by_the_test_that_removed_them(method, values, given, expected):
    raw = _trace(values)
    analyzer = AltitudeAnalyzer(0, api_url="http://127.0.0.1:9/")
    filtered, _ = analyzer.simple_noise_filter(raw) if method == "simple" else analyzer.dbscan_noise_filter(raw)
    settings = {"jump_threshold": 5000, "window_size": 30, "dbscan_eps": 0.51, **given}
    # Settings other than the filter's do not reproduce its output: no reason rather than a wrong one.
    assert reasons.removal_reasons(raw, filtered, method, **settings).to_dict() == expected
    ax = plot.plot_flight(raw, filtered, None, method=method, **given).axes[0]
    drawn = {r: len(artists(ax, f"removed-{r}")[0].get_offsets()) for r in set(expected.values())}
    assert drawn == {r: list(expected.values()).count(r) for r in set(expected.values())}


def test_repeated_row_labels_draw_the_removed_samples_without_a_reason():
    raw = _trace(SIMPLE_TRACE)
    raw.index = [*range(len(raw) - 1), 0]  # a caller's frame, not the fetched table: label 0 twice
    filtered, _ = AltitudeAnalyzer(0, api_url="http://127.0.0.1:9/").simple_noise_filter(raw)
    ax = plot.plot_flight(raw, filtered, None, method="simple").axes[0]
    [removed] = artists(ax, "removed-removed")
    assert len(removed.get_offsets()) == (~raw.index.isin(filtered.index)).sum()


def test_a_flight_without_kept_samples_is_drawn_on_the_scale_of_its_samples():
    raw = fetched_frame(4)
    ax = plot.plot_flight(raw, raw.iloc[0:0], pd.DataFrame(), fid=4, method="dbscan").axes[0]
    low, high = ax.get_ylim()
    assert low <= raw["value"].min() and raw["value"].max() <= high < 2 * raw["value"].max()


def test_time_range_draws_that_part_of_the_flight_with_the_whole_flights_reasons(flight6):
    raw, filtered, levels = flight6
    start, end = pd.Timestamp("2020-06-30 20:40", tz="UTC"), pd.Timestamp("2020-06-30 21:00", tz="UTC")
    ax = plot.plot_flight(raw, filtered, levels, fid=6, method="simple", time_range=("2020-06-30 20:40", end)).axes[0]
    assert tuple(mdates.num2date(x) for x in ax.get_xlim()) == (start, end)
    [points] = artists(ax, "fetched")
    inside = raw[(raw["time"] >= start) & (raw["time"] <= end)]
    assert len(points.get_offsets()) == len(inside)
    removed = inside.loc[inside.index.difference(filtered.index)]
    jumps = [value for _, value in offsets_as_samples(artists(ax, "removed-jump")[0])]
    assert len(jumps) + len(offsets_as_samples(artists(ax, "removed-band")[0])) == len(removed)
    assert 0 < len(jumps) < len(removed)  # told apart as in the whole flight, not "removed"
    [band] = artists(ax, "level-flight")  # FL230, cut to the range
    assert mdates.num2date(band.get_x() + band.get_width()) == end
    assert "3 level flights" in ax.get_title(loc="left")  # the title is the whole flight's


def test_band_label_gives_flight_level_and_duration():
    assert flight_marks.band_label(35000, pd.Timedelta(minutes=36, seconds=2)) == "FL350 · 36 min"
    assert flight_marks.band_label(9000, pd.Timedelta(hours=1, minutes=38, seconds=36)) == "FL090 · 1 h 39 min"


def _unsorted(raw):
    return raw.sample(frac=1.0, random_state=3)


def _one_sample(raw):
    return raw.iloc[[2000]]


def _no_samples(raw):
    return raw.iloc[0:0]


# name, how to change flight 6's samples, (raw, filtered, levels) kept or None, error, title fragment
EDGE_CASES = [
    ("no-level-flights", None, ("raw", "filtered", "empty"), None, "0 level flights"),
    ("no-level-table", None, ("raw", "filtered", None), None, "0 level flights"),
    ("one-sample", _one_sample, ("raw", "filtered", "levels"), None, "1 of 1 samples kept"),
    ("no-samples", _no_samples, ("raw", "filtered", "levels"), None, "0 of 0 samples kept"),
    ("unsorted-rows", _unsorted, ("raw", "filtered", "levels"), None, "3 level flights"),
    ("fetch-failed", None, (None, None, None), "DATA_FETCH_FAILED", "DATA_FETCH_FAILED"),
    ("filter-failed", None, ("raw", None, None), "FILTERING_FAILED", "10,397 samples fetched · FILTERING_FAILED"),
]


@pytest.mark.parametrize("name,change,given,error,title", EDGE_CASES, ids=[c[0] for c in EDGE_CASES])
def test_edge_cases_draw(name, change, given, error, title):
    raw = fetched_frame(6)
    if change is not None:
        raw = change(raw)
    filtered, levels = analysed(raw)
    frames = {"raw": raw, "filtered": filtered, "levels": levels, "empty": pd.DataFrame(), None: None}
    args = [frames[g] for g in given]
    reason = "connection refused" if error else None
    fig = plot.plot_flight(*args, fid=6, method="simple", error=error, reason=reason)
    fig.canvas.draw()
    ax = fig.axes[0]
    assert title in ax.get_title(loc="left")
    if error:
        [box] = artists(ax, "error")
        assert box.get_text() == f"{error}\nconnection refused"
    if args[1] is not None:
        [line] = [a for a in ax.lines if a.get_gid() == "kept"]
        x = line.get_xdata()
        assert np.all(np.diff(x[~np.isnan(x)]) >= 0)  # drawn in time order whatever the row order


def test_missing_values_are_left_out_of_the_trace():
    raw = fetched_frame(7)  # 130 null altitudes
    assert raw["value"].isna().sum() > 0
    filtered, levels = analysed(raw)
    fig = plot.plot_flight(raw, filtered, levels, fid=7)
    fig.canvas.draw()
    [points] = artists(fig.axes[0], "fetched")
    assert len(points.get_offsets()) == raw["value"].notna().sum()
    assert f" · {raw['value'].isna().sum()} without altitude or time" in fig.axes[0].get_title(loc="left")


def test_draws_into_given_axes(flight6):
    fig = Figure()
    ax = fig.add_subplot()
    assert plot.plot_flight(*flight6, ax=ax) is fig
    assert artists(ax, "removed-jump") and artists(ax, "removed-band")


def freed(fig):
    """Whether a saved figure let go of what its flight drew (it may be drawn again for another)."""
    drawn = [a for ax in fig.axes for a in [*ax.collections, *ax.lines, *ax.patches, *ax.texts, *ax.images]]
    return not drawn and not fig.legends


@pytest.mark.parametrize("size", [(1600, 900), (800, 450)])
def test_rendered_png_is_a_real_picture_of_the_requested_size(flight6, tmp_path, size):
    fig = plot.plot_flight(*flight6, fid=6, method="simple")
    path = tmp_path / "flight-6.png"
    plot.save_figure(fig, path, size=size)
    pixels = mimage.imread(path)
    assert pixels.shape[:2] == (size[1], size[0])
    if pixels.shape[2] == 4:
        assert np.all(pixels[..., 3] == 1.0)  # opaque: same picture on dark and light viewers
    rgb = pixels[..., :3]
    ink = (rgb < 0.9).any(axis=2).mean()
    assert 0.03 < ink < 0.6
    red = (rgb[..., 0] > 0.7) & (rgb[..., 1] < 0.3) & (rgb[..., 2] < 0.3)
    green = (rgb[..., 1] > rgb[..., 0] + 0.1) & (rgb[..., 1] > rgb[..., 2] + 0.1)
    assert red.any() and green.any()
    assert freed(fig)


@pytest.mark.parametrize("size", [(1600, 900), (800, 450)])
def test_legend_fits_below_the_axes_at_any_size(flight6, size):
    fig = plot.plot_flight(*flight6, fid=6, method="simple")
    fig.set_size_inches(size[0] / 100, size[1] / 100)
    fig.canvas.draw()
    [legend] = fig.legends
    box, axes = legend.get_window_extent(), fig.axes[0].get_tightbbox()
    assert fig.bbox.x0 <= box.x0 and box.x1 <= fig.bbox.x1 and fig.bbox.y0 <= box.y0
    assert box.y1 <= axes.y0 + 1  # under the time axis' labels, hiding nothing


def test_svg_and_unknown_suffix(flight6, tmp_path):
    plot.save_figure(plot.plot_flight(*flight6), tmp_path / "f.svg")
    assert (tmp_path / "f.svg").read_text().lstrip().startswith("<?xml")
    fig = plot.plot_flight(*flight6)
    with pytest.raises(ValueError, match="use a .png or .svg name"):
        plot.save_figure(fig, tmp_path / "f.jpg")
    assert freed(fig) and not (tmp_path / "f.jpg").exists()


def fleet_frame(n_flights, *, days_apart):
    """Level flights of n flights (every fourth has none), one flight every days_apart days."""
    rows = []
    for i in range(n_flights):
        base = pd.Timestamp("2024-05-01 08:00", tz="UTC") + pd.Timedelta(days=days_apart * i)
        for k in range(i % 4):
            start = base + pd.Timedelta(minutes=30 + 70 * k)
            rows.append(
                {
                    "fid": 100 + i,
                    "start": start,
                    "end": start + pd.Timedelta(minutes=50),
                    "duration_s": 3000.0,
                    "altitude": 30000 + 1000 * ((i + k) % 12),
                    "noise_method": "simple",
                }
            )
    return pd.DataFrame(rows, columns=["fid", "start", "end", "duration_s", "altitude", "noise_method"])


@pytest.mark.parametrize("n_flights,days_apart", [(0, 0), (1, 0), (2, 0), (200, 1)])
def test_fleet_overview_has_a_row_per_flight(tmp_path, n_flights, days_apart):
    frame = fleet_frame(n_flights, days_apart=days_apart)
    flights = [100 + i for i in range(n_flights)]
    fig = plot.plot_fleet(frame, flights=flights)
    rows_ax, hist_ax = fig.axes[:2]
    bars = [p for p in rows_ax.patches if p.get_gid() == "level-flights"]
    assert len(bars) == len(frame)
    assert [round(b.get_y() + b.get_height() / 2) for b in bars] == [fid - 100 for fid in frame["fid"]]
    assert rows_ax.get_ylim() == ((n_flights - 0.5, -0.5) if n_flights else (0.5, -0.5))
    counts = [p.get_width() for p in hist_ax.patches if p.get_gid() == "flight-levels"]
    assert sum(counts) == len(frame)
    plot.save_figure(fig, tmp_path / "fleet.png")
    assert mimage.imread(tmp_path / "fleet.png").shape[:2] == (900, 1600)


@pytest.mark.parametrize("n_flights,days_apart", [(201, 0.2), (3000, 0)])
def test_a_large_fleet_is_a_map_of_flights_in_level_flight_by_time_and_level(n_flights, days_apart):
    frame = fleet_frame(n_flights, days_apart=days_apart)
    fig = plot.plot_fleet(frame, flights=[100 + i for i in range(n_flights)])
    map_ax = fig.axes[0]
    assert not [p for p in map_ax.patches if p.get_gid() == "level-flights"]  # no bars over each other
    [mesh] = [c for c in map_ax.collections if c.get_gid() == "level-map"]
    x_edges, y_edges = mesh.get_coordinates()[0, :, 0], mesh.get_coordinates()[:, 0, 1]
    values = mesh.get_array().filled(0)
    # Flights times the width of a time bin, summed: the fleet's time in level flight.
    unit = pd.Timedelta(hours=1) if days_apart else pd.Timedelta(days=1)
    level_time = ((frame["end"] - frame["start"]) / unit).sum()
    assert (values * np.diff(x_edges)).sum() == pytest.approx(level_time, rel=1e-6)
    # Each level's row of the map holds that level's time: FL350 holds 34,500 to 35,499 ft.
    for row, centre in enumerate((y_edges[:-1] + y_edges[1:]) / 2):
        at_level = frame[((frame["altitude"] / 1000).round() * 10) == round(centre)]
        expected = ((at_level["end"] - at_level["start"]) / unit).sum()
        assert (values[row] * np.diff(x_edges)).sum() == pytest.approx(expected, rel=1e-6, abs=1e-9)


def test_a_large_fleet_without_level_flights_or_with_instant_ones_draws():
    flights = [100 + i for i in range(300)]
    instant = pd.Timestamp("2024-05-01 09:00", tz="UTC")
    for frame in (None, fleet_frame(300, days_apart=0).assign(start=instant, end=instant)):
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)  # no division by a time bin of no width
            fig = plot.plot_fleet(frame, flights=flights)
            fig.canvas.draw()
        assert fig.get_suptitle().startswith("Fleet · 300 flights · ")


def test_fleet_levels_are_ticked_on_their_bins_and_neighbours_have_distinct_colours():
    frame = fleet_frame(30, days_apart=0)  # FL300 to FL410
    fig = plot.plot_fleet(frame)
    fig.canvas.draw()
    rows_ax, hist_ax, colour_bar = fig.axes[:3]
    bars = {round(p.get_y() + p.get_height() / 2): p.get_facecolor() for p in hist_ax.patches}
    assert sorted(bars) == list(range(300, 420, 10))
    ticks = [(round(t.get_position()[1]), t.get_text()) for t in hist_ax.get_yticklabels()]
    assert ticks == [(level, f"FL{level}") for level in range(300, 420, 10)]
    assert [t.get_text() for t in colour_bar.get_yticklabels()] == [f"FL{level}" for level in range(300, 420, 10)]

    def lightness(rgba):
        return 0.2126 * rgba[0] + 0.7152 * rgba[1] + 0.0722 * rgba[2]

    for level in range(300, 410, 10):  # each bin and the next: lightness far apart
        assert abs(lightness(bars[level]) - lightness(bars[level + 10])) > 0.08
    drawn = [p for p in rows_ax.patches if p.get_gid() == "level-flights"]  # in the frame's order
    for bar, altitude in zip(drawn, frame["altitude"], strict=True):
        assert tuple(bar.get_facecolor()) == tuple(bars[round(altitude / 1000) * 10])


def test_fleet_without_level_flights_or_frame():
    for frame in (None, fleet_frame(0, days_apart=0)):
        fig = plot.plot_fleet(frame, flights=[1, 2, 3])
        fig.canvas.draw()
        assert [t.get_text() for t in fig.axes[0].get_yticklabels()] == ["1", "2", "3"]


def test_fleet_times_are_absolute_within_two_days():
    frame = fleet_frame(2, days_apart=0)
    [bar] = [p for p in plot.plot_fleet(frame).axes[0].patches if p.get_gid() == "level-flights"]
    start = frame["start"].iloc[0]
    assert mdates.num2date(bar.get_x()) == start.to_pydatetime()


def test_import_without_matplotlib_names_the_extra():
    code = "import sys; sys.modules['matplotlib'] = None; import vantrosk.plot"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 1
    assert "ImportError: vantrosk.plot needs matplotlib: pip install 'vantrosk[plot]'" in result.stderr


def test_fleet_rows_tell_failed_flights_from_flights_without_levels():
    frame = fleet_frame(3, days_apart=0)  # 100 has no level flight, 101 and 102 have some
    fig = plot.plot_fleet(frame, flights=[100, 101, 102, 103], failed={103: "FILTERING_FAILED"})
    notes = {t.get_gid(): (t.get_text(), round(t.get_position()[1])) for t in fig.axes[0].texts}
    assert notes == {"no-level-flight": ("no level flight", 0), "failed-flight": ("FILTERING_FAILED", 3)}
    assert fig._suptitle.get_text().endswith("· 1 failed")


@pytest.mark.parametrize(
    "reason,shown",
    [
        # The module's own line, without the advice scikit-learn appends to its message.
        (
            "DBSCAN filtering failed: Input X contains NaN.\nDBSCAN does not accept missing values encoded as NaN "
            "natively. For supervised learning, you might want to consider sklearn.ensemble.HistGradientBoosting",
            ["DBSCAN filtering failed: Input X contains NaN."],
        ),
        ("Data fetch failed: " + "HTTPConnectionPool(host='127.0.0.1', port=1): Max retries exceeded. " * 6, None),
    ],
)
def test_a_failed_flight_shows_the_modules_reason_cut_to_fit(flight6, reason, shown):
    fig = plot.plot_flight(flight6[0], None, None, fid=6, method="dbscan", error="FILTERING_FAILED", reason=reason)
    [box] = artists(fig.axes[0], "error")
    lines = box.get_text().splitlines()
    assert lines[0] == "FILTERING_FAILED"
    if shown is not None:
        assert lines[1:] == shown
    else:  # one long line: wrapped to three lines and cut
        assert len(lines) == 4 and lines[-1].endswith(" …") and lines[1].startswith("Data fetch failed: ")
    fig.canvas.draw()
    outline = box.get_bbox_patch().get_window_extent()
    assert fig.bbox.x0 <= outline.x0 and outline.x1 <= fig.bbox.x1
