"""The fleet package's layout holds: its modules import in one direction only (imports
inside functions included), no wing imports a wing above it, and no file is too long
to read in one sitting (the plot package too: no circle, no long file). Checked on the
source, as the other source lints are."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

from conftest import REPO_ROOT

FLEET = REPO_ROOT / "src" / "vantrosk" / "fleet"
LONGEST = 330
# What each wing may import of the package besides itself; modules at the top of the
# package (api, cli, ...) may import anything, the base modules only each other.
MAY_IMPORT = {"base": {"base"}, "inputs": {"base"}, "outputs": {"base"}, "running": {"base", "inputs"}}
TOP = {"api", "cli", "cli_lines", "cli_options", "cli_tables", "__init__", "__main__"}


def module_name(path: Path, root: Path, package: str) -> str:
    parts = list(path.relative_to(root).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join([package, *parts])


def imported(path: Path, name: str, package: str) -> set[str]:
    """Every module of ``package`` that the file imports, anywhere in it."""
    is_package = path.name == "__init__.py"
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = name.split(".")
                base = base[: len(base) - node.level + (1 if is_package else 0)]
                target = ".".join(base + ([node.module] if node.module else []))
            else:
                target = node.module or ""
            found.add(target)
            found.update(f"{target}.{alias.name}" for alias in node.names)  # a submodule imported by name
    return {module for module in found if module == package or module.startswith(package + ".")}


def import_graph(root: Path, package: str) -> dict[str, set[str]]:
    modules = {module_name(p, root, package): p for p in root.rglob("*.py")}
    return {name: imported(path, name, package) & modules.keys() - {name} for name, path in modules.items()}


def cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """One import circle of the graph, or None."""
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(node: str) -> list[str] | None:
        state[node] = 1
        stack.append(node)
        for target in sorted(graph[node]):
            if state.get(target) == 1:
                return stack[stack.index(target) :] + [target]
            if target not in state and (found := visit(target)):
                return found
        state[node] = 2
        stack.pop()
        return None

    for node in sorted(graph):
        if node not in state and (found := visit(node)):
            return found
    return None


def wing(module: str) -> str:
    parts = module.split(".")[2:]  # after vantrosk.fleet
    if not parts:
        return "top"
    if len(parts) > 1 or parts[0] in MAY_IMPORT:
        return parts[0]
    return "top" if parts[0] in TOP else "base"


@pytest.mark.parametrize(
    "root, package",
    [
        (FLEET, "vantrosk.fleet"),
        (REPO_ROOT / "bench", "bench"),
        (REPO_ROOT / "src" / "vantrosk" / "plot", "vantrosk.plot"),
    ],
    ids=["fleet", "bench", "plot"],
)
def test_no_import_circle(root, package):
    assert cycle(import_graph(root, package)) is None


def test_wings_import_downwards_only():
    wrong = []
    for module, targets in import_graph(FLEET, "vantrosk.fleet").items():
        own = wing(module)
        if own == "top":
            continue
        allowed = MAY_IMPORT[own] | {own}
        wrong += [f"{module} -> {target}" for target in sorted(targets) if wing(target) not in allowed]
    assert wrong == []


@pytest.mark.parametrize("root", [FLEET, REPO_ROOT / "src" / "vantrosk" / "plot"], ids=["fleet", "plot"])
def test_no_file_is_too_long(root):
    long = {str(p.relative_to(root)): n for p in root.rglob("*.py") if (n := len(p.read_text().splitlines())) > LONGEST}
    assert long == {}


def test_the_checks_see_a_circle_and_a_wing_upside_down(tmp_path):
    package = tmp_path / "pkg"
    (package / "running").mkdir(parents=True)
    (package / "outputs").mkdir()
    (package / "__init__.py").write_text("")
    (package / "running" / "__init__.py").write_text("")
    (package / "outputs" / "__init__.py").write_text("")
    (package / "running" / "loop.py").write_text("def f():\n    from ..outputs import writer\n")
    (package / "outputs" / "writer.py").write_text("from ..running.loop import f\n")
    graph = import_graph(package, "vantrosk.fleet")
    assert cycle(graph) == [
        "vantrosk.fleet.outputs.writer",
        "vantrosk.fleet.running.loop",
        "vantrosk.fleet.outputs.writer",
    ]
    assert wing("vantrosk.fleet.outputs.writer") not in MAY_IMPORT["running"]
