"""What table files give the run: each file once however it is named, and columns whose
types differ between files taken where no value changes, else refused before any flight."""

from __future__ import annotations

import os

import pandas as pd
import pytest
from fleet_helpers import fleet_main, read_jsonl

from vantrosk.fleet import analyze_samples
from vantrosk.fleet.errors import InputWarning

pytest.importorskip("duckdb")

START = 1_572_773_290  # 2019-11-03 09:28:10 UTC


def two_flights(fids=(1, 2)) -> pd.DataFrame:
    """Each flight 30 samples at 11000 ft then 30 at 20000 ft, 10 s apart."""
    rows = [(fid, START + 10 * i, 11000 if i < 30 else 20000) for fid in fids for i in range(60)]
    return pd.DataFrame(rows, columns=["flight_id", "time", "value"])


def second_name(path, how: str):
    """The file named again: the same path, a hard link or a symbolic link to it."""
    if how == "same path":
        return path
    other = path.with_name(f"again-{how.replace(' ', '-')}{''.join(path.suffixes)}")
    (os.link if how == "hard link" else os.symlink)(path, other)
    return other


def counts(results) -> dict:
    return {r["fid"]: (r["error"], r["samples_fetched"], len(r["level_flights"])) for r in results}


@pytest.mark.parametrize("how", ["same path", "hard link", "symbolic link"])
@pytest.mark.parametrize("suffix", [".parquet", ".csv"])
def test_a_file_named_twice_is_read_once_with_a_warning_naming_both(tmp_path, capsys, how, suffix):
    path = tmp_path / f"adsb{suffix}"
    frame = two_flights()
    frame.to_parquet(path) if suffix == ".parquet" else frame.to_csv(path, index=False)
    again = second_name(path, how)
    once = {1: (None, 60, 2), 2: (None, 60, 2)}
    with pytest.warns(InputWarning) as caught:
        assert counts(analyze_samples([path, again], workers=1)) == once
    assert [str(w.message) for w in caught] == [f"{again}: the same file as {path}; read once"]
    done = fleet_main(capsys, "--samples", path, again, "--workers", 1)
    assert done.returncode == 0, done.stderr
    assert counts(read_jsonl(done.stdout, is_text=True)) == once
    assert f"vantrosk-fleet: warning: {again}: the same file as {path}; read once\n" in done.stderr


def test_a_file_in_a_folder_given_beside_it_is_read_once(tmp_path, capsys):
    folder = tmp_path / "day"
    folder.mkdir()
    two_flights().to_parquet(folder / "part-0.parquet")
    two_flights((3,)).to_parquet(folder / "part-1.parquet")
    with pytest.warns(InputWarning, match="part-0.parquet: the same file as .*part-0.parquet; read once"):
        got = counts(analyze_samples([folder / "part-0.parquet", folder], workers=1))
    assert got == {1: (None, 60, 2), 2: (None, 60, 2), 3: (None, 60, 2)}
