# Thin wrapper over CMake + Ninja. `make test` is what CI runs.
RELEASE_DIR := build/release
SANITIZE_DIR := build/sanitize
FUZZ_DIR := build/fuzz
TSAN_DIR := build/tsan
# Seconds each fuzz target runs: `make fuzz`, and the smoke pass of `make test`.
FUZZ_SECONDS ?= 600
SMOKE_SECONDS ?= 20
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)

.PHONY: all deps build check-includes test test-release test-sanitize test-tsan test-fuzz fuzz fuzz-build demo install bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(RELEASE_DIR)

test: test-release test-sanitize test-tsan test-fuzz

# Imports flow one way, from the commands down to the platform.
check-includes:
	@scripts/check-includes.py src

test-release: check-includes build
	ctest --test-dir $(RELEASE_DIR) --output-on-failure -j $(JOBS)
	tests/browser/run.sh $(RELEASE_DIR)
	editors/vscode/tests/run.sh $(RELEASE_DIR)
	editors/bash/test.sh

test-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DHALVIX_SANITIZE=ON -DHALVIX_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(SANITIZE_DIR)
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

test-tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DHALVIX_TSAN=ON -DHALVIX_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_DIR)
	ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS)

fuzz-build: deps
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++ -DHALVIX_FUZZ=ON -DHALVIX_BUILD_TESTS=OFF \
		-DHALVIX_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_DIR)

test-fuzz: fuzz-build
	fuzz/run.sh --smoke $(FUZZ_DIR) $(SMOKE_SECONDS)

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

demo: build
	@[ -d demo ] || $(RELEASE_DIR)/halvix create demo
	cd demo && ../$(RELEASE_DIR)/halvix start

install: build
	install -D -m 0755 $(RELEASE_DIR)/halvix $(DESTDIR)$(PREFIX)/bin/halvix
	install -D -m 0644 editors/bash/halvix $(DESTDIR)$(PREFIX)/share/bash-completion/completions/halvix

bench: build
	bench/run.sh $(RELEASE_DIR)

clean:
	rm -rf build
