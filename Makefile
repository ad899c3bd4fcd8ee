# Entry point for building, testing and trying echovane. Each target installs what is
# missing first (scripts/install-deps), so they work on a fresh Debian 12 machine.
PRESET ?= release
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
# Maintainer of the Debian packages, e.g. make package MAINTAINER="Jane Doe <jane@example.net>";
# kept in the build directory's cache until set again (default: cmake/Maintainer.cmake).
MAINTAINER ?=

.PHONY: all deps configure build test demo clean install package

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) $(if $(MAINTAINER),'-DECHOVANE_PACKAGE_MAINTAINER=$(MAINTAINER)') >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Installs the binary, echovane-plot, the man pages, the docs and the systemd unit under
# PREFIX (DESTDIR=/some/root is honoured for staged installs).
install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX) --strip

# Builds the Debian packages echovane_<version>_<arch>.deb and echovane-plot_<version>_all.deb
# in $(BUILD_DIR).
package: build
	@cd $(BUILD_DIR) && cpack -G DEB

# Builds the libFuzzer targets with clang (ASan + UBSan, build/fuzz-clang) and runs each for
# FUZZ_SECONDS, all at once; fails if any target crashed. Findings go to fuzz/artifacts/.
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DECHOVANE_FUZZ=ON -DECHOVANE_BUILD_TESTS=OFF -DECHOVANE_BUILD_BENCH=OFF >/dev/null
	@cmake --build build/fuzz-clang --target echovane_fuzz_targets -j $(JOBS)
	@bash fuzz/run.sh build/fuzz-clang $(FUZZ_SECONDS)

# A five-second server and client on 127.0.0.1: shows the client's per-second lines and its
# final summary, stops both with SIGINT and fails unless both exit with status 0.
demo: build
	@bash scripts/demo.sh $(BUILD_DIR)/echovane

clean:
	rm -rf build
