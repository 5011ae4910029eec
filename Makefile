# Every target creates .venv with Python 3.13 when it is missing and installs
# what it needs, so each works on a fresh clone.
# The first Python 3.13 that really runs: python3.13 on PATH (a pyenv shim may
# exist without the version being selected), else the newest under the pyenv root.
PYTHON313 ?= $(shell for c in $$(command -v python3.13) $$(ls -d $$(pyenv root 2>/dev/null)/versions/3.13*/bin/python3.13 2>/dev/null | sort -rV); do \
	"$$c" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1 && { echo "$$c"; break; }; done)
VENV := .venv
PY := $(VENV)/bin/python
# Host of the default flight-data service, e.g. make install API_HOST=data.example.com.
# Always passed: the build folder keeps the options of its last configuration, so a
# plain `make install` after one with API_HOST must set the default host back.
API_HOST_DEFAULT := $(shell sed -n "/'api_host'/,/description/ s/^ *value: *'\(.*\)',*$$/\1/p" meson.options)
API_HOST ?= $(API_HOST_DEFAULT)
SETUP_ARGS := -Csetup-args=-Dapi_host=$(API_HOST)
# Warnings are errors in our own builds (tests, sanitizer, CI), never in a user's pip install.
WERROR := -Csetup-args=-Dwerror=true
BUILD_DIR ?= build/release
PYTEST_ARGS ?=
# The suite runs on one worker per core (pytest-xdist); an idle worker takes
# queued tests from a busy one, so the few long real-flight tests do not pile
# up at the end. PYTEST_WORKERS=0 runs everything in one process.
PYTEST_WORKERS ?= auto
PYTEST_PARALLEL := -n $(PYTEST_WORKERS) --dist worksteal

.PHONY: venv install test test-asan test-oldest test-soak lint demo docs-picture docs-pictures service bench bench-fleet bench-peers clean

$(PY):
	@test -n "$(PYTHON313)" || { echo "Python 3.13 not found (neither python3.13 on PATH nor under the pyenv root)" >&2; exit 1; }
	$(PYTHON313) -m venv $(VENV)

venv: $(PY)

install: $(PY)
	$(PY) -m pip install --quiet "meson-python>=0.16" "meson>=1.4" ninja
	$(PY) -m pip install --quiet --no-build-isolation -Cbuild-dir=$(BUILD_DIR) $(WERROR) $(SETUP_ARGS) ".[test]"

test: install
	$(PY) -m pytest $(PYTEST_PARALLEL) $(PYTEST_ARGS)

# The whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the extension, installed beside the normal one and put first on
# sys.path; any sanitizer report aborts the run.
ASAN_SITE := build/asan-site
ASAN_RUNTIME = $(shell gcc -print-file-name=libasan.so):$(shell gcc -print-file-name=libubsan.so)
ASAN_ENV = ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LD_PRELOAD="$(ASAN_RUNTIME)" PYTHONPATH=$(abspath $(ASAN_SITE))

# A sanitizer worker with pandas and scikit-learn loaded takes well over a
# gigabyte (shadow memory, quarantine) and some tests start subprocesses under
# the same runtime: one worker per 3 GiB of available memory, at most one per
# core, and the DBSCAN runs on long real flights (over a gigabyte each) one after
# the other on one worker (their xdist_group), so the run does not exhaust
# the memory.
ASAN_WORKERS ?= $(shell n=$$(nproc); m=$$(awk '/MemAvailable/ {print int($$2 / 3145728)}' /proc/meminfo); \
	[ "$$m" -lt "$$n" ] && n=$$m; [ "$$n" -lt 1 ] && n=1; echo $$n)

test-asan: install
	$(PY) -m pip install --quiet --no-build-isolation --no-deps --upgrade --target $(ASAN_SITE) \
		-Cbuild-dir=build/asan -Csetup-args=-Db_sanitize=address,undefined -Csetup-args=-Db_lundef=false \
		-Csetup-args=-Dcpp_args=-fno-sanitize-recover=all $(WERROR) $(SETUP_ARGS) .
	$(ASAN_ENV) $(PY) -c "import vantrosk.quelmar as q; assert '$(ASAN_SITE)' in q.__file__, q.__file__"
	$(ASAN_ENV) $(PY) -m pytest -p no:cacheprovider -n $(ASAN_WORKERS) --dist loadgroup $(PYTEST_ARGS)

# Thousands of analyses in one process, reporting resident memory at the
# start and the end; left out of the default run for its length.
test-soak: install
	$(PY) -m pytest -m soak -s --timeout=0 $(PYTEST_ARGS) tests/test_soak.py

# The suite against the lowest releases pyproject.toml admits: every runtime
# dependency pinned to its lower bound in a venv of its own, the package and
# its test tools installed under those pins so nothing gets upgraded.
VENV_OLDEST := .venv-oldest
PY_OLDEST := $(VENV_OLDEST)/bin/python
OLDEST_PINS := build/oldest-pins.txt
# pandas 2.2 takes a frame referenced only from C for a chained assignment and
# warns on every column store; the module's own FutureWarning filter hides it
# outside pytest, which resets the filters for each test.
OLDEST_WARNINGS := -W "ignore:ChainedAssignmentError:FutureWarning"

$(PY_OLDEST):
	@test -n "$(PYTHON313)" || { echo "Python 3.13 not found (neither python3.13 on PATH nor under the pyenv root)" >&2; exit 1; }
	$(PYTHON313) -m venv $(VENV_OLDEST)

test-oldest: $(PY_OLDEST)
	@mkdir -p build
	$(PY_OLDEST) -c 'import tomllib; deps = tomllib.load(open("pyproject.toml", "rb"))["project"]["dependencies"]; \
		assert all(d.count(">=") == 1 and "," not in d for d in deps), deps; \
		print("\n".join(d.replace(">=", "==") for d in deps))' > $(OLDEST_PINS)
	$(PY_OLDEST) -m pip install --quiet -r $(OLDEST_PINS) "meson-python>=0.16" "meson>=1.4" ninja
	$(PY_OLDEST) -m pip install --quiet --no-build-isolation -Cbuild-dir=build/oldest -c $(OLDEST_PINS) $(WERROR) $(SETUP_ARGS) ".[test]"
	$(PY_OLDEST) -c 'import importlib.metadata as m, sys; pins = [p.split("==") for p in open(sys.argv[1]).read().split()]; \
		release = lambda v: [int(x) for x in v.split(".")] + [0] * (4 - v.count(".")); \
		wrong = [(n, v, m.version(n)) for n, v in pins if release(m.version(n)) != release(v)]; assert not wrong, wrong; \
		print("testing with", ", ".join(n + " " + v for n, v in pins))' $(OLDEST_PINS)
	$(PY_OLDEST) -m pytest -p no:cacheprovider $(OLDEST_WARNINGS) $(PYTEST_PARALLEL) $(PYTEST_ARGS)

# Style checks: ruff (lint and format) over the Python parts, mypy over the
# package (settings in pyproject.toml), clang-format (.clang-format) over the
# C++ sources, and stubtest of the type stubs against the built module. The
# tools are pinned: a newer release may judge the same code differently.
# .pre-commit-config.yaml runs the same checks on a commit's files.
CXX_SOURCES = $(shell find src/vantrosk -name '*.cpp' -o -name '*.hpp' | sort)

lint: install
	$(PY) -m pip install --quiet "ruff==0.17.7" "clang-format==23.1.5"
	$(PY) -m ruff check service bench tests demo src
	$(PY) -m ruff format --check service bench tests demo src
	$(PY) -m mypy src/vantrosk
	$(PY) -m mypy.stubtest vantrosk.quelmar --mypy-config-file tests/stubtest.ini
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES)

# Analyses a synthetic flight served by the sample service on loopback,
# with both noise methods, and prints the two console reports.
demo: install
	$(PY) demo/run_demo.py

# Redraws the README's picture: recorded flight 6 served by the sample service,
# analysed with the simple filter, drawn by vantrosk.plot.
docs-picture: install
	$(PY) docs/make_picture.py --fid 6 --flights ../shared/flights --out docs/flight-6.png

# Redraws every picture of the README: the one above, those of "What counts as a
# level flight", each measured on the recorded flights (the figures are printed), and
# the gallery of the pictures `make demo` writes for its table of flights.
docs-pictures: docs-picture
	$(PY) docs/make_level_pictures.py --flights ../shared/flights --out docs
	$(PY) docs/make_gallery.py --flights ../shared/flights --out docs/gallery

# The sample flight-data service on loopback, with the recorded flights when
# their folder exists. `python -m service` finds the service/ package only when
# run from the repository root (it is not installed); make runs it from there.
SERVICE_PORT ?= 8080
FLIGHTS_DIR ?= ../shared/flights

service: $(PY)
	@echo "sample flight-data service (Ctrl-C stops it); its base URL, for api_url or --api-url:"
	@$(PY) -m service --port $(SERVICE_PORT) $(if $(wildcard $(FLIGHTS_DIR)),--flights $(FLIGHTS_DIR))

# Benchmarks (bench/, never part of `make test`): stage timings against the
# plain-Python baseline, memory, import time, the fleet, the peers, the flight pictures
# against bare matplotlib figures (bench/plots.py), and the engine against its kernels
# alone with the differential sweep (bench/engine.py); rewrites BENCHMARKS.md.
# BENCH_SECONDS sets the measured seconds per case and implementation.
BENCH_RESULTS := build/bench
BENCH_ARGS ?=

bench: install
	$(PY) -m pip install --quiet "pytest-benchmark>=5.1" $(PEERS_PACKAGES)
	rm -f $(BENCH_RESULTS)/timings.json $(BENCH_RESULTS)/extra.json
	$(PY) -m pytest -c bench/pytest.ini --rootdir=. bench --benchmark-json=$(BENCH_RESULTS)/timings.json $(BENCH_ARGS)
	$(PY) -m bench.fleet $(FLEET_BENCH_ARGS)
	$(PY) -m bench.peers $(PEERS_BENCH_ARGS)
	$(PY) -m bench.plots $(PLOTS_BENCH_ARGS)
	$(PY) -m bench.engine --sweep $(ENGINE_BENCH_ARGS)
	$(PY) -m bench.report $(BENCH_RESULTS) BENCHMARKS.md

# Fleet throughput alone (a few minutes): vantrosk-fleet against a one-process
# loop and a process per flight, then 10,000 flights from one table against their
# trace files with peak memory (bench/tables.py); updates their sections of BENCHMARKS.md.
# e.g. make bench-fleet FLEET_BENCH_ARGS="--flights 200 --dbscan-flights 0 --table-flights 1000"
FLEET_BENCH_ARGS ?=

bench-fleet: install
	$(PY) -m bench.fleet $(FLEET_BENCH_ARGS)

# vantrosk-fleet --samples against an analyst's polars and DuckDB queries and a bare
# Parquet read, on three generated tables (cached under build/bench/peers), with the
# fleet's first-result latency and peak memory; updates its section of BENCHMARKS.md.
# e.g. make bench-peers PEERS_BENCH_ARGS="--scale 0.1"
PEERS_BENCH_ARGS ?=
PEERS_PACKAGES := "polars>=2.1"

bench-peers: install
	$(PY) -m pip install --quiet $(PEERS_PACKAGES)
	$(PY) -m bench.peers $(PEERS_BENCH_ARGS)

clean:
	rm -rf build .venv $(VENV_OLDEST)
