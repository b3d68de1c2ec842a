# The two commands: `make demo` and `make test`. Both do all set-up on a fresh machine.
BUILD ?= build
PYTHON := /usr/bin/python3
JOBS ?= $(shell nproc)
export TZ ?= UTC

.PHONY: all bootstrap configure build test unit python-tests demo eval bench install clean

all: build

bootstrap:
	@bash scripts/bootstrap.sh

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(PYTHON) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

python-tests: build
	TOLVANE_BUILD_DIR=$(abspath $(BUILD)) $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

test: export WITH_BROWSER := 1
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	TOLVANE_BUILD_DIR=$(abspath $(BUILD)) $(PYTHON) -m pytest -q -p no:cacheprovider tests/python
	TOLVANE_BUILD_DIR=$(abspath $(BUILD)) $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e/cli
	TOLVANE_BUILD_DIR=$(abspath $(BUILD)) $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e/server
	TOLVANE_BUILD_DIR=$(abspath $(BUILD)) $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e/manager
	TOLVANE_BUILD_DIR=$(abspath $(BUILD)) $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e/records
	node tests/mcp/mcp_client_test.mjs $(BUILD)
	node tests/mcp/mcp_server_test.mjs $(BUILD)
	node tests/browser/dashboard_test.mjs $(BUILD)

demo: build
	@bash scripts/demo.sh $(BUILD)

# Scores the detector and reader through our pipeline: valid splits of ../shared/datasets and the
# synthetic held-out set (tools/eval/README.md); figures also in $(BUILD)/eval/figures.json.
eval: build
	@bash tools/eval/make-eval.sh $(BUILD)

bench: build
	@for program in $(BUILD)/bench/bench_*; do echo "== $$program"; $$program; done

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)

# The libFuzzer targets (clang) for longer than the short run `make test` gives each of them.
.PHONY: fuzz
FUZZ_SECONDS ?= 60
fuzz:
	bash fuzz/run.sh $(FUZZ_SECONDS) $(BUILD)
