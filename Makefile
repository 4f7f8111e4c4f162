# Thin wrapper over CMake for the common tasks.
BUILD ?= build
JOBS ?= $(shell nproc)
DEBS = build-essential cmake pkg-config nlohmann-json3-dev libsimdjson-dev libcli11-dev libssl-dev \
       libicu-dev libpcre2-dev libsqlite3-dev libgtest-dev libgmock-dev libcpp-httplib-dev
BENCH_DEBS = libbenchmark-dev hyperfine time
SUDO = $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps bench-deps build test demo bench clean

deps:
	@$(MAKE) --no-print-directory install-debs PKGS="$(DEBS)"

bench-deps: deps
	@$(MAKE) --no-print-directory install-debs PKGS="$(BENCH_DEBS)"
	@command -v python3 >/dev/null || $(MAKE) --no-print-directory install-debs PKGS=python3
	@command -v node >/dev/null || $(MAKE) --no-print-directory install-debs PKGS=nodejs

install-debs:
	@missing=""; for p in $(PKGS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@BUILD=$(BUILD) ./examples/demo.sh

bench: bench-deps
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DQUARN_TESTS=OFF -DQUARN_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS)
	BUILD=$(BUILD)-bench ./bench/run

clean:
	rm -rf $(BUILD) $(BUILD)-bench
