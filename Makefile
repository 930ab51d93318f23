# Thin wrapper over CMake + Ninja. `make test` is what CI runs.
RELEASE_DIR := build/release
SANITIZE_DIR := build/sanitize
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-release test-sanitize demo install bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(RELEASE_DIR)

test: test-release test-sanitize

test-release: build
	ctest --test-dir $(RELEASE_DIR) --output-on-failure -j $(JOBS)
	tests/browser/run.sh $(RELEASE_DIR)

test-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DHALVIX_SANITIZE=ON -DHALVIX_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(SANITIZE_DIR)
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

demo: build
	@[ -d demo ] || $(RELEASE_DIR)/halvix create demo
	cd demo && ../$(RELEASE_DIR)/halvix start

install: build
	install -D -m 0755 $(RELEASE_DIR)/halvix $(DESTDIR)$(PREFIX)/bin/halvix

bench: build
	bench/run.sh $(RELEASE_DIR)

clean:
	rm -rf build
