"""Where an output keeps the settings its results were made with (``run_record``), and the
check a resumed run makes against them before anything in the output changes.

A Parquet file holds them in its own key-value metadata; JSON lines and CSV, and a Parquet
run's journal until the file is written, in ``PATH.settings.json`` beside the output,
replaced whole so that a killed run never leaves half of one."""

from __future__ import annotations

import json
import os
import warnings
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from ..errors import ResumeRefused, SettingsDiffer, SettingsNotRecorded
from ..run_record import differences

PARQUET_KEY = b"vantrosk.fleet.settings"


def settings_file_of(path: Path) -> Path:
    return path.with_name(path.name + ".settings.json")


def write_settings(path: Path, record: Mapping[str, Any] | None) -> None:
    """Record the settings of the results written to ``path``; None (settings not told)
    drops an earlier record, which would no longer be true of every result."""
    target = settings_file_of(path)
    if record is None:
        target.unlink(missing_ok=True)
        return
    text = json.dumps({"settings": dict(record)}, ensure_ascii=False, indent=1) + "\n"
    try:
        if target.read_text(encoding="utf-8") == text:
            return  # a resumed run of the same settings leaves its record alone
    except (OSError, UnicodeDecodeError):
        pass
    partial = target.with_name(target.name + ".partial")
    partial.write_text(text, encoding="utf-8")
    os.replace(partial, target)


def read_settings(path: Path) -> dict[str, Any] | None:
    """The settings recorded beside ``path``, None when there is no record."""
    target = settings_file_of(path)
    try:
        text = target.read_text(encoding="utf-8")
    except FileNotFoundError:
        return None
    except (OSError, UnicodeDecodeError) as exc:
        raise ResumeRefused(f"cannot resume {path}: cannot read {target} ({exc}); nothing was changed") from None
    try:
        settings = json.loads(text)["settings"]
        if not isinstance(settings, dict):
            raise TypeError
    except (ValueError, KeyError, TypeError):
        raise ResumeRefused(
            f"cannot resume {path}: {target} is not a settings record of vantrosk-fleet; nothing was changed"
        ) from None
    return settings


def parquet_settings(metadata: Mapping[bytes, bytes] | None) -> dict[str, Any] | None:
    """The settings a Parquet file's key-value metadata records, None when it records none."""
    if not metadata or PARQUET_KEY not in metadata:
        return None
    try:
        settings = json.loads(metadata[PARQUET_KEY])
    except ValueError:
        return None
    return settings if isinstance(settings, dict) else None


def check_settings(path: Path, recorded: list[dict[str, Any]], record: Mapping[str, Any] | None) -> None:
    """Refuse to resume ``path`` when a record of its settings differs from the run's
    (``SettingsDiffer``); warn when it records none (an output of an older version).
    ``record`` None: the caller did not tell its settings, nothing to check."""
    if record is None:
        return
    if not recorded:
        warnings.warn(
            SettingsNotRecorded(
                f"{path} records no settings (written by an older version): resumed without checking "
                "that its results were made with the same settings"
            ),  # fmt: skip
            stacklevel=4,  # the caller of open_output
        )
        return
    for settings in recorded:
        found = differences(settings, record)
        if found:
            raise SettingsDiffer(path, found)
