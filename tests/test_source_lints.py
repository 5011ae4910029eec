"""Cheap checks on the C++ sources that keep the reference discipline visible."""

import pathlib
import re

import pytest

SOURCE = pathlib.Path(__file__).resolve().parent.parent / "src" / "vantrosk"
CPP_FILES = sorted(SOURCE.rglob("*.cpp")) + sorted(SOURCE.rglob("*.hpp"))


def outside_support():
    return [p for p in CPP_FILES if p.parent.name != "support"]


@pytest.mark.skipif(not CPP_FILES, reason="sources not available")
@pytest.mark.parametrize(
    "pattern,files",
    [
        # Reference counts are managed by Ref; raw decrements belong to support/.
        (r"\bPy_(X)?DECREF\b|\bPy_CLEAR\b|\bPy_SETREF\b", outside_support),
        # The single-object 3.13 error API only.
        (r"\bPyErr_(Fetch|Restore|NormalizeException)\b", lambda: CPP_FILES),
        # Borrowed-reference lookups that hide errors or lifetimes.
        (r"\bPyDict_GetItem(String)?\s*\(|\bPyObject_HasAttr(String)?\s*\(", lambda: CPP_FILES),
        # Raw transfers: references change hands through Ref and the support
        # helpers (Ref::borrow, tuple_of, list_of, iterate, Kept), never by hand.
        (r"\.release\(\)|\bPy(Tuple|List)_SET_ITEM\b|\bPyIter_Next\b|\bPy_X?(INCREF|NewRef)\b", outside_support),
        # Containers come from support::dict, tuple_of, list_of and slice.
        (r"\bPy(Dict|Tuple|List|Slice)_New\b", outside_support),
        # Interned names are "text"_py literals, one per distinct text.
        (r"\bName\s+\w+\s*\{", lambda: [p for p in CPP_FILES if p.name != "names.hpp"]),
        # The interpreter's private API (_PyType_Lookup and the like) changes
        # without notice between releases.
        (r"\b_Py[A-Za-z]\w*\s*\(", lambda: CPP_FILES),
    ],
    ids=[
        "no-raw-decref",
        "no-legacy-error-api",
        "no-borrowed-lookups",
        "no-raw-transfers",
        "no-raw-containers",
        "no-name-declarations",
        "no-private-api",
    ],
)
def test_forbidden_calls(pattern, files):
    offenders = [
        f"{path.relative_to(SOURCE)}:{number}"
        for path in files()
        for number, line in enumerate(path.read_text().splitlines(), 1)
        if re.search(pattern, line)
    ]
    assert offenders == []


@pytest.mark.skipif(not CPP_FILES, reason="sources not available")
def test_every_raise_goes_through_the_one_helper():
    # support::raise() chains the handled exception as __context__; setting
    # the error indicator by hand or throwing a built exception would not.
    helper = SOURCE / "support" / "error.cpp"
    pattern = r"\bPyErr_(SetString|SetObject|SetNone|Format|FormatV)\b|\bthrow\s+PythonError\s*\(\s*[^)\s]"
    offenders = [
        f"{path.relative_to(SOURCE)}:{number}"
        for path in CPP_FILES
        if path != helper
        for number, line in enumerate(path.read_text().splitlines(), 1)
        if re.search(pattern, line)
    ]
    assert offenders == []


# Each folder includes only its own headers and those of folders below it.
LAYERS = {
    "kernels": 0,
    "support": 1,
    "native": 2,
    "acquisition": 3,
    "filters": 3,
    "detection": 3,
    "analyzer": 4,
    "quelmar": 5,
    "kernels_probe": 5,
    "engine": 5,
}


@pytest.mark.skipif(not CPP_FILES, reason="sources not available")
def test_folders_depend_downwards_only():
    offenders = []
    for path in CPP_FILES:
        folder = path.relative_to(SOURCE).parts[0]  # a subfolder belongs to its folder
        for number, line in enumerate(path.read_text().splitlines(), 1):
            included = re.match(r'\s*#\s*include\s+"(\w+)/', line)
            if included is None:
                continue
            target = included.group(1)
            if target != folder and not LAYERS[target] < LAYERS[folder]:
                offenders.append(f"{path.relative_to(SOURCE)}:{number} includes {target}/")
    assert offenders == []


@pytest.mark.skipif(not CPP_FILES, reason="sources not available")
def test_every_catch_all_lets_a_forced_unwind_pass():
    # pthread_exit ends a daemon thread at interpreter exit with a forced
    # unwind; a catch (...) that swallows it aborts the process. Each one
    # starts with pass_forced_unwind(), except the one place that converts
    # the exception in flight, which such a catch reached first.
    converter = SOURCE / "support" / "error.cpp"
    offenders = []
    for path in CPP_FILES:
        lines = path.read_text().splitlines()
        for number, line in enumerate(lines):
            if re.search(r"^\s*}?\s*catch\s*\(\s*\.\.\.\s*\)", line) and path != converter:
                if "pass_forced_unwind();" not in "".join(lines[number + 1 : number + 2]):
                    offenders.append(f"{path.relative_to(SOURCE)}:{number + 1}")
    assert offenders == []
