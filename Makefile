# Front door of the build: every target drives CMake in build/.
#   make          programs in build/bin, static libraries in build/lib
#   make check    Release and ASan+UBSan builds, every test in both, then a short fuzz run
#   make demo     every program end to end on shipped or generated data
#   make bench    benchmarks beside their peer tools
#   make fuzz     every fuzz target for FUZZ_SECONDS (default 300) each
#   make install  programs, libraries, headers, speechkit.pc and man pages under PREFIX
#                 (default /usr/local), staged under DESTDIR when it is given
#   make clean
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
FUZZ_SECONDS ?= 300
CHECK_FUZZ_SECONDS ?= 20
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all check demo bench fuzz clean bootstrap install

all:
	@scripts/bootstrap build web
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS)

install: all
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

bootstrap:
	@scripts/bootstrap build test fuzz bench demo web

check:
	@scripts/bootstrap build test fuzz web
	cmake -S . -B build/check-release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/check-release -j $(JOBS)
	JOBS=$(JOBS) scripts/lint.sh build/check-release
	cd build/check-release && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B build/check-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLKIT_SANITIZE=ON >/dev/null
	cmake --build build/check-asan -j $(JOBS)
	cd build/check-asan && ctest --output-on-failure -j $(JOBS)
	CC=clang CXX=clang++ FUZZ_SECONDS=$(CHECK_FUZZ_SECONDS) cmake -S . -B build/check-fuzz $(CMAKE_GEN) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLKIT_FUZZ=ON >/dev/null
	cmake --build build/check-fuzz -j $(JOBS) --target all_fuzzers
	cd build/check-fuzz && ctest --output-on-failure -j $(JOBS)

demo: all
	@scripts/bootstrap demo web
	@scripts/demo.sh build/bin

bench:
	@scripts/bootstrap build bench
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_BENCH=ON >/dev/null
	cmake --build build/bench -j $(JOBS)
	@scripts/bench.sh build/bench

fuzz:
	@scripts/bootstrap build fuzz
	CC=clang CXX=clang++ FUZZ_SECONDS=$(FUZZ_SECONDS) cmake -S . -B build/fuzz $(CMAKE_GEN) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLKIT_FUZZ=ON >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target all_fuzzers
	cd build/fuzz && ctest --output-on-failure -j $(JOBS) --timeout $$(( $(FUZZ_SECONDS) * 2 + 120 ))

clean:
	rm -rf build
