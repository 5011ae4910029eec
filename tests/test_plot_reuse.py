"""A flight picture is the same whatever was drawn before it: the figure that
``save_figure`` keeps for the thread's next flight carries nothing of the last one,
threads drawing at once get the pictures they would get alone, and the caller's
matplotlib settings are left as they were. Compared on the PNG files' bytes."""

from __future__ import annotations

import threading

import pandas as pd
import pytest

from conftest import load_real_flight, real_flight_files

pytest.importorskip("matplotlib")

import matplotlib  # noqa: E402

from vantrosk import plot  # noqa: E402
from vantrosk.quelmar import AltitudeAnalyzer  # noqa: E402


def flight(fid, method="simple"):
    paths = [p for p in real_flight_files() if p.name.startswith(f"{fid}-")]
    if not paths:
        pytest.skip("../shared/flights is absent")
    raw = pd.DataFrame(load_real_flight(paths[0]))
    raw["time"] = pd.to_datetime(raw["time"], utc=True)
    raw = raw[["time", "value"]]
    analyzer = AltitudeAnalyzer(fid, api_url="http://127.0.0.1:9/", noise_method=method)
    filtered, _ = analyzer.dbscan_noise_filter(raw) if method == "dbscan" else analyzer.simple_noise_filter(raw)
    levels, _ = analyzer.detect_level_flights(filtered)
    return {"raw": raw, "filtered": filtered, "levels": levels, "fid": fid, "method": method}


FAILED_FETCH = {"raw": None, "filtered": None, "levels": None, "fid": 9, "error": "DATA_FETCH_FAILED",
                "reason": "Data fetch failed: connection refused"}  # fmt: skip
# Pictures that set different parts of the figure: level flights and off-scale spikes,
# no level flight (DBSCAN), a failed fetch, a part of a flight, other thresholds.
PICTURES = {
    "spikes and levels": lambda: flight(6),
    "no level flight": lambda: flight(4, "dbscan"),
    "failed fetch": lambda: dict(FAILED_FETCH),
    "part of a flight": lambda: {**flight(6), "time_range": ("2020-06-30 20:40", "2020-06-30 21:00")},
    "other thresholds": lambda: {**flight(1), "altitude": 30000, "minutes": 12},
}
NAMES = sorted(PICTURES)


def png(tmp_path, picture):
    given = dict(picture)
    fig = plot.plot_flight(given.pop("raw"), given.pop("filtered"), given.pop("levels"), **given)
    path = tmp_path / "picture.png"
    plot.save_figure(fig, path)
    return path.read_bytes()


def in_new_thread(fn):
    """fn's result, run on a thread of its own: a thread that has drawn nothing yet."""
    out = []
    thread = threading.Thread(target=lambda: out.append(fn()))
    thread.start()
    thread.join()
    assert out, "the drawing thread failed"
    return out[0]


@pytest.fixture(scope="module")
def pictures():
    return {name: PICTURES[name]() for name in NAMES}


@pytest.mark.parametrize("name", NAMES)
def test_a_picture_drawn_after_others_is_the_one_drawn_first(tmp_path, pictures, name):
    alone = in_new_thread(lambda: png(tmp_path, pictures[name]))
    others = [n for n in NAMES if n != name]
    i = NAMES.index(name)
    before = [others[i % len(others)], others[(i + 1) % len(others)]]

    def after_others():
        firsts = [png(tmp_path, pictures[n]) for n in before]
        return firsts, png(tmp_path, pictures[name]), png(tmp_path, pictures[before[0]])

    firsts, again, other_again = in_new_thread(after_others)
    assert again == alone
    assert other_again == firsts[0]  # A, B, A: the same A


def test_threads_drawing_at_once_get_the_pictures_they_get_alone(tmp_path, pictures):
    names = ["spikes and levels", "no level flight"]
    alone = {n: in_new_thread(lambda n=n: png(tmp_path, pictures[n])) for n in names}
    settings = dict(matplotlib.rcParams)
    results, start = {}, threading.Barrier(4)

    def draw(k):
        folder = tmp_path / f"thread-{k}"
        folder.mkdir()
        start.wait()
        results[k] = [png(folder, pictures[n]) for n in (names * 2)[k % 2 : k % 2 + 2]]

    threads = [threading.Thread(target=draw, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(results) == [0, 1, 2, 3]
    for k, drawn in results.items():
        assert drawn == [alone[n] for n in (names * 2)[k % 2 : k % 2 + 2]]
    assert dict(matplotlib.rcParams) == settings  # the pictures' style did not stay behind


def test_a_change_of_the_callers_settings_is_not_carried_into_later_pictures(tmp_path, pictures):
    picture = pictures["no level flight"]

    def drawn():
        with matplotlib.rc_context({"axes.linewidth": 5.0}):
            thick = png(tmp_path, picture)
        return thick, png(tmp_path, picture)

    thick, after = in_new_thread(drawn)
    assert thick != after
    assert after == in_new_thread(lambda: png(tmp_path, picture))


def test_what_a_caller_adds_to_a_flight_figure_goes_with_it(tmp_path, pictures):
    picture = pictures["failed fetch"]

    def drawn():
        given = dict(picture)
        fig = plot.plot_flight(given.pop("raw"), given.pop("filtered"), given.pop("levels"), **given)
        fig.text(0.5, 0.5, "a note of the caller's", fontsize=40)
        fig.add_subplot(3, 3, 5)
        plot.save_figure(fig, tmp_path / "noted.png")
        return png(tmp_path, picture)

    assert in_new_thread(drawn) == in_new_thread(lambda: png(tmp_path, picture))
