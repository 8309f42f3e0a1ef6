# Everyday entry points. PRESET picks the CMake preset: debug, release (default) or asan.
PRESET ?= release

.PHONY: deps configure build test bench clean

deps:
	scripts/install-deps

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET)

bench: build
	bench/run build/$(PRESET)

clean:
	rm -rf build
