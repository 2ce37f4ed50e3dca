BUILD ?= build
JOBS ?= $(shell nproc)
RELEASE_BUILD ?= build-release
ARM64_BUILD ?= build-arm64
# Where make deb puts the packages.
DEB_DIR ?= .
# The package version is the project() version in CMakeLists.txt.
VERSION := $(shell sed -n 's/^project.tarnwell VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)

.PHONY: deps build run test test-asan test-tsan fuzz fuzz-regressions soak bench conformance release arm64 \
  deb deb-amd64 deb-arm64 deb-test clean

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-example.sh $(BUILD)/tarnwell

test: build
	cd $(BUILD) && ctest --output-on-failure -j 1

# The same suites built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j 1

# The whole unit suite built with ThreadSanitizer (it cannot be combined
# with the sanitizers above, so it has a build of its own).
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target tarnwell_unit
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/tarnwell_unit --gtest_brief=1

# libFuzzer targets built with clang 14, FUZZ_SECONDS (60) each; see tests/fuzz.
FUZZ_SECONDS ?= 60
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh

# Replays the inputs kept under tests/fuzz/regressions once each.
fuzz-regressions:
	scripts/fuzz.sh --regressions

# The built service under mixed load with faults for SOAK_SECONDS (600);
# the table and plot land in $(BUILD)/soak.
SOAK_SECONDS ?= 600
soak: build
	SOAK_SECONDS=$(SOAK_SECONDS) tests/soak/run.sh $(BUILD)/tarnwell $(BUILD)/soak

# Side by side with nginx, HAProxy and h2o (see bench/README.md), as root;
# FLOOR_SRC=path/to/floor.c adds the yardstick to the small scenario.
FLOOR_SRC ?=
bench: build
	FLOOR_SRC="$(FLOOR_SRC)" bench/run.sh $(BUILD)/tarnwell

# The HTTP/2 conformance suite in strict mode against the built service on
# port 443 in a private network namespace; RUNS=2 for two runs in a row. The
# suite is H2SPEC=/path/to/h2spec, else h2spec on the PATH, else built from
# a checkout of its sources given as H2SPEC_SRC=/path/to/h2spec.
conformance: build
	scripts/conformance.sh $(BUILD)/tarnwell

# The binary for routers, for this machine: -O2, LTO, section GC, stripped.
release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWELL_ROUTER_RELEASE=ON
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target tarnwell

# The router binary and the tests cross-built for 64-bit Arm; both suites
# run under qemu-user-static (about 1 and 2 minutes).
arm64: deps
	@scripts/install-arm64-deps.sh
	cmake -S . -B $(ARM64_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWELL_ROUTER_RELEASE=ON \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake
	cmake --build $(ARM64_BUILD) -j $(JOBS)
	cd $(ARM64_BUILD) && ctest --output-on-failure -j 1

# Debian packages of the router builds, tarnwell_$(VERSION)_{amd64,arm64}.deb
# in $(DEB_DIR), each checked with lintian; deb-arm64 runs make arm64 and its
# tests under qemu first (the longer part), deb-amd64 only make release.
deb: deb-amd64 deb-arm64

deb-amd64: release
	scripts/build-deb.sh amd64 $(RELEASE_BUILD)/tarnwell $(VERSION) $(DEB_DIR)

deb-arm64: arm64
	scripts/build-deb.sh arm64 $(ARM64_BUILD)/tarnwell $(VERSION) $(DEB_DIR)

# The amd64 package installed, started, upgraded, removed and purged in a
# throwaway root (an overlay of / in private namespaces); needs root.
deb-test: deb-amd64
	scripts/deb-test.sh $(DEB_DIR)/tarnwell_$(VERSION)_amd64.deb

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz $(RELEASE_BUILD) $(ARM64_BUILD)
	rm -f $(DEB_DIR)/tarnwell_*.deb
