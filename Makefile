# Front doors: `make run` starts one reader with its state in var/, `make test`
# builds and runs every test, `make bench` builds and runs the benchmarks.
# `make test-asan` and `make test-tsan` run the whole suite in a checked build of its
# own (build-asan, build-tsan unless BUILD is given).
# `make fuzz` runs every libFuzzer harness (fuzz/) for a bounded time; `make test` runs
# each over its committed seeds and a few seconds more. `make soak` runs the power-cut
# tests 100 rounds each and the port load with 10,000 commands per port.
BUILD ?= build
JOBS  ?= $(shell nproc)
STATE ?= var
ARGS  ?=
SANITIZE ?=
SAN_TESTS ?=
FUZZ_BUILD   ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 600
FUZZ_RUNS    ?= 10000000

.PHONY: all deps configure build run test bench clean test-asan test-tsan sanitized-test \
        fuzz-build fuzz soak

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	        -DFW_SANITIZE=$(SANITIZE) -DFW_FUZZ_BUILD=$(abspath $(FUZZ_BUILD)) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/reader --state $(STATE) $(ARGS)

test: build fuzz-build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# A checked run fails on a failed test and on any sanitizer report, from the test
# programs or from the readers the system tests start (scripts/sanitized-ctest).
SAN_BUILD = $(if $(filter file,$(origin BUILD)),build-$(1),$(BUILD))

test-asan:
	@$(MAKE) --no-print-directory sanitized-test BUILD=$(call SAN_BUILD,asan) SANITIZE=address,undefined

test-tsan:
	@$(MAKE) --no-print-directory sanitized-test BUILD=$(call SAN_BUILD,tsan) SANITIZE=thread

# SAN_TESTS chooses tests by ctest's arguments (e.g. SAN_TESTS="-LE system").
sanitized-test: build
	@scripts/sanitized-ctest $(BUILD) $(JOBS) $(SAN_TESTS)

bench: build
	@cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

soak: build
	cd $(BUILD) && POWER_CUT_ROUNDS=100 LOAD_COMMANDS=10000 ctest --output-on-failure -j $(JOBS) \
	  -R 'PowerCutTest|SettingsPersistence.AKill|PortLoadTest' --timeout 3600

# The harnesses: clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, in
# a build folder of their own.
fuzz-build: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	        -DFW_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzzers -j $(JOBS)

# Every harness for FUZZ_SECONDS or FUZZ_RUNS inputs, whichever ends first, JOBS at a
# time; what they find stays in $(FUZZ_BUILD)/runs/NAME.
fuzz: fuzz-build
	@ls fuzz/*_fuzzer.cpp | sed 's|fuzz/\(.*\)_fuzzer.cpp|\1|' | \
	  xargs -P $(JOBS) -I{} scripts/run-fuzzer $(FUZZ_BUILD)/fuzz/{}_fuzzer fuzz/corpus/{} \
	    $(FUZZ_SECONDS) $(FUZZ_BUILD)/runs/{} $(FUZZ_RUNS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
