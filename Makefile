# Front doors: `make run` starts one reader with its state in var/, `make test`
# builds and runs every test, `make bench` builds and runs the benchmarks.
# `make test-asan` and `make test-tsan` run the whole suite in a checked build of its
# own (build-asan, build-tsan unless BUILD is given).
BUILD ?= build
JOBS  ?= $(shell nproc)
STATE ?= var
ARGS  ?=
SANITIZE ?=

.PHONY: all deps configure build run test bench clean test-asan test-tsan sanitized-test

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	        -DFW_SANITIZE=$(SANITIZE) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/reader --state $(STATE) $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# A checked run fails on a failed test and on any sanitizer report, from the test
# programs or from the readers the system tests start (scripts/sanitized-ctest).
SAN_BUILD = $(if $(filter file,$(origin BUILD)),build-$(1),$(BUILD))

test-asan:
	@$(MAKE) --no-print-directory sanitized-test BUILD=$(call SAN_BUILD,asan) SANITIZE=address,undefined

test-tsan:
	@$(MAKE) --no-print-directory sanitized-test BUILD=$(call SAN_BUILD,tsan) SANITIZE=thread

sanitized-test: build
	@scripts/sanitized-ctest $(BUILD) $(JOBS)

bench: build
	@cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf $(BUILD)
