# Front door: `make run ARGS="-secret ..."` builds and runs the relay in the
# console; `make test` builds and runs every test. Both install what they need.
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
CMAKE_GEN := -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

.PHONY: all build run test windows fuzz bench soak clean

all: build

build:
	@scripts/install-deps.sh build
	cmake -S . -B build $(CMAKE_GEN) >/dev/null
	cmake --build build -j $(JOBS)

run: build
	./build/zjorvane-relay $(ARGS)

test:
	@scripts/install-deps.sh test
	scripts/test.sh

windows:
	@scripts/install-deps.sh windows
	cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
	cmake --build build-windows -j $(JOBS)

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
	rm -rf build build-* 
