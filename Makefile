# Every target creates .venv with Python 3.13 when it is missing and installs
# what it needs, so each works on a fresh clone.
# The first Python 3.13 that really runs: python3.13 on PATH (a pyenv shim may
# exist without the version being selected), else the newest under the pyenv root.
PYTHON313 ?= $(shell for c in $$(command -v python3.13) $$(ls -d $$(pyenv root 2>/dev/null)/versions/3.13*/bin/python3.13 2>/dev/null | sort -rV); do \
	"$$c" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1 && { echo "$$c"; break; }; done)
VENV := .venv
PY := $(VENV)/bin/python
# Host of the default flight-data service, e.g. make install API_HOST=data.example.com
API_HOST ?=
SETUP_ARGS := $(if $(API_HOST),-Csetup-args=-Dapi_host=$(API_HOST))
BUILD_DIR ?= build/release
PYTEST_ARGS ?=

.PHONY: venv install test test-asan demo bench clean

$(PY):
	@test -n "$(PYTHON313)" || { echo "Python 3.13 not found (neither python3.13 on PATH nor under the pyenv root)" >&2; exit 1; }
	$(PYTHON313) -m venv $(VENV)

venv: $(PY)

install: $(PY)
	$(PY) -m pip install --quiet "meson-python>=0.16" "meson>=1.4" ninja
	$(PY) -m pip install --quiet --no-build-isolation -Cbuild-dir=$(BUILD_DIR) $(SETUP_ARGS) ".[test]"

test: install
	$(PY) -m pytest $(PYTEST_ARGS)

# The whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the extension, installed beside the normal one and put first on
# sys.path; any sanitizer report aborts the run.
ASAN_SITE := build/asan-site
ASAN_RUNTIME = $(shell gcc -print-file-name=libasan.so):$(shell gcc -print-file-name=libubsan.so)
ASAN_ENV = ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LD_PRELOAD="$(ASAN_RUNTIME)" PYTHONPATH=$(abspath $(ASAN_SITE))

test-asan: install
	$(PY) -m pip install --quiet --no-build-isolation --no-deps --upgrade --target $(ASAN_SITE) \
		-Cbuild-dir=build/asan -Csetup-args=-Db_sanitize=address,undefined -Csetup-args=-Db_lundef=false \
		-Csetup-args=-Dcpp_args=-fno-sanitize-recover=all $(SETUP_ARGS) .
	$(ASAN_ENV) $(PY) -c "import vantrosk.quelmar as q; assert '$(ASAN_SITE)' in q.__file__, q.__file__"
	$(ASAN_ENV) $(PY) -m pytest -p no:cacheprovider $(PYTEST_ARGS)

# Analyses a synthetic flight served by the sample service on loopback,
# with both noise methods, and prints the two console reports.
demo: install
	$(PY) demo/run_demo.py

# Benchmarks (bench/, never part of `make test`): stage timings against the
# plain-Python baseline, memory, import time; rewrites BENCHMARKS.md.
# BENCH_SECONDS sets the measured seconds per case and implementation.
BENCH_RESULTS := build/bench
BENCH_ARGS ?=

bench: install
	$(PY) -m pip install --quiet "pytest-benchmark>=5.1"
	rm -f $(BENCH_RESULTS)/timings.json $(BENCH_RESULTS)/extra.json
	$(PY) -m pytest -c bench/pytest.ini --rootdir=. bench --benchmark-json=$(BENCH_RESULTS)/timings.json $(BENCH_ARGS)
	$(PY) -m bench.report $(BENCH_RESULTS) BENCHMARKS.md

clean:
	rm -rf build .venv
