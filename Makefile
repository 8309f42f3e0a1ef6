# Everyday entry points. PRESET picks the CMake preset: debug, release (default) or asan.
PRESET ?= release

.PHONY: deps configure build test run demo bench crash soak clean

# Crash trials: `make crash TRIALS=500 JOBS=6`; SEED=S starts from a given seed (a failed trial's, to replay
# it); JOBS trials run at once; DEVICES devices sync the space in each trial and in the soak.
TRIALS ?= 20
SEED ?=
JOBS ?= 4
DEVICES ?= 2

deps:
	scripts/install-deps

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET)

run: configure
	cmake --build --preset $(PRESET) --target halvex-desktop
	build/$(PRESET)/apps/desktop/halvex-desktop

# The desktop signed in to a loopback stand-in for the service, in a temporary home removed at the end.
demo: configure
	cmake --build --preset $(PRESET) --target halvex-desktop halvex-fake-service halvex-fake-tool
	testing/demo/run-demo build/$(PRESET)

# `make bench LARGE=1` adds the sync benchmark's 100,000-file figures.
LARGE ?=

bench: build
	cmake --build --preset $(PRESET) --target halvex-desktop-bench
	bench/run build/$(PRESET) $(if $(LARGE),--large)

crash: configure
	cmake --build --preset $(PRESET) --target halvex-crash-run
	build/$(PRESET)/testing/halvex-crash-run --trials $(TRIALS) --jobs $(JOBS) --devices $(DEVICES) $(if $(SEED),--seed $(SEED))

# A soak: `make soak SECONDS=600`, one run with one request in five failing, no kills.
soak: configure
	cmake --build --preset $(PRESET) --target halvex-crash-run halvex-sync-run
	build/$(PRESET)/testing/halvex-crash-run --soak $(or $(SECONDS),600) --devices $(DEVICES) $(if $(SEED),--seed $(SEED))

clean:
	rm -rf build
