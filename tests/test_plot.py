"""Pictures of a flight and of a fleet, checked on the drawn artists and on rendered files."""

from __future__ import annotations

import subprocess
import sys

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


def test_red_markers_are_exactly_the_removed_samples(flight6):
    raw, filtered, levels = flight6
    ax = plot.plot_flight(raw, filtered, levels, fid=6, method="simple").axes[0]
    [markers] = artists(ax, "removed")
    removed = raw.loc[raw.index.difference(filtered.index)]
    assert len(removed) > 0
    assert offsets_as_samples(markers) == sorted(zip(removed["time"], removed["value"].astype(float), strict=True))
    # The spikes above the altitude scale are marked at its top edge too, one mark each.
    top = ax.get_ylim()[1]
    [edge] = artists(ax, "removed-off-scale")
    assert (removed["value"] > 50000).sum() >= 3
    assert len(edge.get_offsets()) == (removed["value"] > top).sum()
    assert np.all(edge.get_offsets()[:, 1] == top)


@pytest.mark.parametrize("timezone,shown", [("UTC", "UTC"), ("Europe/Amsterdam", "Europe/Amsterdam"),
                                            ("America/New_York", "America/New_York"), ("", "UTC")])
def test_bands_match_the_level_flight_table_in_the_requested_time_zone(timezone, shown):
    raw = fetched_frame(6)
    filtered, levels = analysed(raw, timezone)
    assert len(levels) >= 2
    fig = plot.plot_flight(raw, filtered, levels, fid=6, timezone=timezone)
    ax = fig.axes[0]
    bands = sorted(artists(ax, "level-flight"), key=lambda r: r.get_x())
    tz = zone_of(timezone)
    local = "%Y-%m-%d %H:%M:%S"
    drawn = [(mdates.num2date(r.get_x(), tz).strftime(local),
              mdates.num2date(r.get_x() + r.get_width(), tz).strftime(local),
              round(r.get_y() + r.get_height() / 2)) for r in bands]
    assert drawn == list(zip(levels["start_time"], levels["end_time"], levels["altitude"], strict=True))
    labels = [t.get_text() for t in artists(ax, "level-flight-label")]
    assert [label.split(" · ")[0] for label in labels] == [f"FL{a // 100:03d}" for a in levels["altitude"]]

    assert ax.get_xlabel() == f"Time ({shown})"
    fig.canvas.draw()
    ticks = [(loc, t.get_text()) for loc, t in zip(ax.get_xticks(), ax.get_xticklabels(), strict=True)
             if len(t.get_text()) == 5 and t.get_text()[2] == ":"]
    assert len(ticks) >= 3
    assert all(mdates.num2date(loc, tz).strftime("%H:%M") == text for loc, text in ticks)


def test_band_label_gives_flight_level_and_duration():
    assert plot._band_label(35000, pd.Timedelta(minutes=36, seconds=2)) == "FL350 · 36 min"
    assert plot._band_label(9000, pd.Timedelta(hours=1, minutes=38, seconds=36)) == "FL090 · 1 h 39 min"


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
    assert artists(ax, "removed")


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
    assert fig.axes == []  # freed after saving


def test_svg_and_unknown_suffix(flight6, tmp_path):
    plot.save_figure(plot.plot_flight(*flight6), tmp_path / "f.svg")
    assert (tmp_path / "f.svg").read_text().lstrip().startswith("<?xml")
    fig = plot.plot_flight(*flight6)
    with pytest.raises(ValueError, match="use a .png or .svg name"):
        plot.save_figure(fig, tmp_path / "f.jpg")
    assert fig.axes == [] and not (tmp_path / "f.jpg").exists()


def fleet_frame(n_flights, *, days_apart):
    """Level flights of n flights (every fourth has none), one flight every days_apart days."""
    rows = []
    for i in range(n_flights):
        base = pd.Timestamp("2024-05-01 08:00", tz="UTC") + pd.Timedelta(days=days_apart * i)
        for k in range(i % 4):
            start = base + pd.Timedelta(minutes=30 + 70 * k)
            rows.append({"fid": 100 + i, "start": start, "end": start + pd.Timedelta(minutes=50),
                         "duration_s": 3000.0, "altitude": 30000 + 1000 * ((i + k) % 12), "noise_method": "simple"})
    return pd.DataFrame(rows, columns=["fid", "start", "end", "duration_s", "altitude", "noise_method"])


@pytest.mark.parametrize("n_flights,days_apart,rows", [(0, 0, 0), (1, 0, 1), (2, 0, 2), (200, 1, 200), (450, 0.2, 150)])
def test_fleet_overview(tmp_path, n_flights, days_apart, rows):
    frame = fleet_frame(n_flights, days_apart=days_apart)
    flights = [100 + i for i in range(n_flights)]
    fig = plot.plot_fleet(frame, flights=flights)
    rows_ax, hist_ax = fig.axes[:2]
    bars = [p for p in rows_ax.patches if p.get_gid() == "level-flights"]
    assert len(bars) == len(frame)
    per_row = -(-n_flights // rows) if rows else 1
    expected_rows = [(fid - 100) // per_row for fid in frame["fid"]]
    assert [round(b.get_y() + b.get_height() / 2) for b in bars] == expected_rows
    assert rows_ax.get_ylim() == ((rows - 0.5, -0.5) if rows else (0.5, -0.5))
    counts = [p.get_width() for p in hist_ax.patches if p.get_gid() == "flight-levels"]
    assert sum(counts) == len(frame)
    if per_row > 1:
        assert f"{per_row} consecutive flights per row" in fig._suptitle.get_text()
    plot.save_figure(fig, tmp_path / "fleet.png")
    assert mimage.imread(tmp_path / "fleet.png").shape[:2] == (900, 1600)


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


def test_long_reason_is_cut_to_fit_the_picture(flight6):
    reason = "DBSCAN filtering failed: Input X contains NaN.\n" + "A long explanation of missing values. " * 30
    fig = plot.plot_flight(flight6[0], None, None, fid=6, method="dbscan", error="FILTERING_FAILED", reason=reason)
    [box] = artists(fig.axes[0], "error")
    lines = box.get_text().splitlines()
    assert lines[:2] == ["FILTERING_FAILED", "DBSCAN filtering failed: Input X contains NaN."]
    assert len(lines) == 4 and lines[-1].endswith(" …")
    fig.canvas.draw()
    outline = box.get_bbox_patch().get_window_extent()
    assert fig.bbox.x0 <= outline.x0 and outline.x1 <= fig.bbox.x1
