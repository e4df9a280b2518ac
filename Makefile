# Front door: `make run ARGS="-secret ..."` builds and runs the relay in the
# console; `make check` builds and runs the unit and in-process tests (the
# inner loop, about a minute; its last line says how many tests were skipped);
# `make test` builds and runs every test, and a test that needs a network
# namespace fails there when none can be made. All of
# them install what they need. The builds are the presets of CMakePresets.json.
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo

.PHONY: all build run check test windows dist fuzz bench soak clean

all: build

build:
	@scripts/install-deps.sh build
	cmake --preset native -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	cmake --build --preset native -j $(JOBS)

run: build
	./build/zjorvane-relay $(ARGS)

check: build
	scripts/ctest.sh --preset check -j $(JOBS) --no-tests=error

test:
	@scripts/install-deps.sh test
	scripts/test.sh

windows:
	@scripts/install-deps.sh windows
	cmake --preset mingw >/dev/null
	cmake --build --preset mingw -j $(JOBS)

# The release packages in dist/: the Debian package from the native build and
# the Windows zip from the cross build (only the program is built in each).
dist:
	@scripts/install-deps.sh dist
	cmake --preset native -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	cmake --build --preset native -j $(JOBS) --target zjorvane-relay
	cmake --preset mingw >/dev/null
	cmake --build --preset mingw -j $(JOBS) --target zjorvane-relay
	scripts/dist.sh deb windows

fuzz:
	@scripts/install-deps.sh fuzz
	scripts/fuzz.sh $(FUZZ_SECONDS)

bench:
	@scripts/install-deps.sh bench
	scripts/bench.sh

soak:
	@scripts/install-deps.sh test
	scripts/soak.sh $(SOAK_SECONDS)

clean:
	rm -rf build build-* dist
