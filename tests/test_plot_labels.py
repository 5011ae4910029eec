"""What the pictures write on themselves: the analyzer's thresholds, one flight level per
level flight, the fleet's rows in the order of their fids, and no text cut off at the
picture's edge. Checked on the drawn artists of real renderings (Agg)."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("matplotlib")

from vantrosk import plot  # noqa: E402
from vantrosk.quelmar import AltitudeAnalyzer  # noqa: E402

# (altitude at the start, at the end, samples 10 s apart): a climb, a cruise at FL380
# broken by a step up to FL391 and one to FL390, back to FL380 in between, a descent.
PROFILE = [
    (0, 37000, 60),
    (38000, 38000, 60),
    (39100, 39100, 36),
    (38000, 38000, 48),
    (39000, 39000, 30),
    (38000, 38000, 42),
    (37000, 0, 60),
]
# The level flights of PROFILE as the level-flight table gives them.
PROFILE_LEVELS = [38000, 39100, 38000, 39000, 38000]


def trace(profile):
    values = np.concatenate([np.linspace(start, end, n) for start, end, n in profile])
    times = pd.date_range("2024-05-01 10:00", periods=len(values), freq="10s", tz="UTC")
    return pd.DataFrame({"time": times, "value": values})


def analysed(raw, **settings):
    analyzer = AltitudeAnalyzer(0, api_url="http://127.0.0.1:9/", **settings)
    filtered, _ = analyzer.simple_noise_filter(raw)
    levels, _ = analyzer.detect_level_flights(filtered)
    return filtered, levels


def by_gid(ax, gid):
    return [a for a in [*ax.collections, *ax.patches, *ax.lines, *ax.texts] if a.get_gid() == gid]


def legend_texts(fig):
    return [t.get_text() for legend in fig.legends for t in legend.get_texts()]


@pytest.mark.parametrize(
    "given,altitude,minutes",
    [({}, 10000, 2), ({"altitude": 25000, "minutes": 5}, 25000, 5), ({"altitude": 38500}, 38500, 2)],
)
def test_the_minimum_altitude_is_a_labelled_line_and_the_minimum_duration_is_in_the_legend(given, altitude, minutes):
    raw = trace(PROFILE)
    filtered, levels = analysed(raw, **given)
    fig = plot.plot_flight(raw, filtered, levels, fid=1, method="simple", **given)
    ax = fig.axes[0]
    [line] = by_gid(ax, "minimum-altitude")
    assert list(line.get_ydata()) == [altitude, altitude]
    assert line.get_label() == f"minimum altitude {altitude:,} ft"
    texts = legend_texts(fig)
    assert f"minimum altitude {altitude:,} ft" in texts
    assert f"level flights ({len(levels)}), each longer than {minutes} min" in texts


def test_a_flight_without_level_flights_still_gives_the_thresholds():
    raw = trace([(0, 9000, 60), (9000, 9000, 120), (9000, 0, 60)])  # level, but below 10,000 ft
    filtered, levels = analysed(raw)
    assert len(levels) == 0
    fig = plot.plot_flight(raw, filtered, levels)
    assert {"minimum altitude 10,000 ft", "level flights (0), each longer than 2 min"} <= set(legend_texts(fig))


def test_a_failed_fetch_draws_no_threshold():
    fig = plot.plot_flight(None, None, None, fid=3, error="DATA_FETCH_FAILED", reason="connection refused")
    assert not by_gid(fig.axes[0], "minimum-altitude") and not fig.legends


def test_each_level_flight_is_labelled_with_the_tables_flight_level():
    raw = trace(PROFILE)
    filtered, levels = analysed(raw)
    assert list(levels["altitude"]) == PROFILE_LEVELS
    fig = plot.plot_flight(raw, filtered, levels, fid=1, method="simple")
    fig.canvas.draw()
    labels = sorted(by_gid(fig.axes[0], "level-flight-label"), key=lambda t: t.xy[0])
    # One label per level flight, the most common level (FL380) as the others.
    assert [t.get_text().split(" · ")[0] for t in labels] == ["FL380", "FL391", "FL380", "FL390", "FL380"]
    assert all(t.get_visible() for t in labels)


def fleet_levels(fids, days_apart=0.0):
    """Two level flights per fid, at FL300 + 10 per row, one fid every days_apart days."""
    rows = []
    for i, fid in enumerate(fids):
        start = pd.Timestamp("2024-05-01 08:00", tz="UTC") + pd.Timedelta(days=days_apart * i)
        for k in range(2):
            begin = start + pd.Timedelta(minutes=80 * k)
            rows.append({"fid": fid, "start": begin, "end": begin + pd.Timedelta(minutes=50), "duration_s": 3000.0,
                         "altitude": 30000 + 1000 * (i % 12), "noise_method": "simple"})  # fmt: skip
    return pd.DataFrame(rows)


@pytest.mark.parametrize(
    "fids,order",
    [
        ([10, "a", 2, 1], ["1", "2", "10", "a"]),
        (["-1", "-10", "-2", "10", "9"], ["-10", "-2", "-1", "9", "10"]),
        (["a10", "b", "a2", "007", 3], ["3", "007", "a2", "a10", "b"]),
    ],
)
def test_fleet_rows_are_in_the_natural_order_of_their_fids(fids, order):
    frame = fleet_levels(fids)
    fig = plot.plot_fleet(frame)  # the rows' order is the picture's own
    fig.canvas.draw()
    assert [t.get_text() for t in fig.axes[0].get_yticklabels()] == order
    # Each fid's bars on its row (the bars are drawn in the frame's order).
    bars = [p for p in fig.axes[0].patches if p.get_gid() == "level-flights"]
    rows = {str(fid): round(bar.get_y() + bar.get_height() / 2) for fid, bar in zip(frame["fid"], bars, strict=True)}
    assert rows == {fid: row for row, fid in enumerate(order)}


@pytest.fixture
def drawn_texts(monkeypatch):
    """Every text a draw puts on the canvas, with its box as drawn (tick labels beyond
    the axes' view are not drawn, so they are not here)."""
    import matplotlib.text as mtext

    drawn = []
    draw = mtext.Text.draw

    def recording(self, renderer):
        draw(self, renderer)
        if self.get_visible() and self.get_text():
            drawn.append((self.get_text(), self.get_window_extent(renderer)))

    monkeypatch.setattr(mtext.Text, "draw", recording)
    return drawn


def _fleet(n, days_apart=0.0):
    fids = [*range(1, n + 1), "a-flight-named-at-some-length"]
    failed = {n: "DATA_FETCH_FAILED"} if n else {}
    return plot.plot_fleet(fleet_levels(fids[: max(n - 1, 0)], days_apart), flights=fids, failed=failed)


PICTURES = {
    "fleet rows": lambda: _fleet(30),
    "fleet of other days": lambda: _fleet(12, days_apart=3),
    "fleet map": lambda: _fleet(300),
    "empty fleet": lambda: _fleet(0),
}


@pytest.mark.parametrize("size", [(1600, 900), (1200, 675), (800, 450)])
@pytest.mark.parametrize("picture", sorted(PICTURES))
def test_every_text_lies_inside_the_picture(drawn_texts, picture, size):
    fig = PICTURES[picture]()
    fig.set_size_inches(size[0] / 100, size[1] / 100)
    fig.canvas.draw()
    assert len(drawn_texts) > 10
    width, height = size
    outside = [(text, box.extents.round()) for text, box in drawn_texts
               if box.x0 < 0 or box.y0 < 0 or box.x1 > width or box.y1 > height]  # fmt: skip
    assert outside == []
