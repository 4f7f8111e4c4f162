# Thin wrapper over CMake for the common tasks.
BUILD ?= build
JOBS ?= $(shell nproc)
DEBS = build-essential cmake pkg-config nlohmann-json3-dev libsimdjson-dev libcli11-dev libssl-dev \
       libicu-dev libpcre2-dev libsqlite3-dev libgtest-dev libgmock-dev libcpp-httplib-dev
BENCH_DEBS = libbenchmark-dev hyperfine time
# What the client tests need beside the build: npm (with Debian's node, unless the machine has an npm
# already) to install the clients, the browser the page's tests drive (playwright-core downloads
# none), and ip for the offline namespace the real hosts run in.
CLIENT_DEBS = $(if $(shell command -v npm),,nodejs npm) $(if $(wildcard /usr/bin/chromium),,chromium) iproute2

PREFIX ?= $(HOME)/.quarn

FUZZ_BUILD ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 60
FUZZ_DEBS = clang libclang-rt-14-dev

.PHONY: deps test-deps bench-deps install-debs clients build test test-sanitized demo bench clean install fuzz fuzz-deps

deps:
	@$(MAKE) --no-print-directory install-debs PKGS="$(DEBS)"

# Everything `make test` needs from Debian, asked for in one round before anything is built.
test-deps:
	@$(MAKE) --no-print-directory install-debs PKGS="$(DEBS) $(CLIENT_DEBS)"

bench-deps: deps
	@$(MAKE) --no-print-directory install-debs PKGS="$(BENCH_DEBS)"
	@command -v python3 >/dev/null || $(MAKE) --no-print-directory install-debs PKGS=python3
	@command -v node >/dev/null || $(MAKE) --no-print-directory install-debs PKGS=nodejs

# Installs the missing packages as root, or through sudo when it is there; without either it
# prints the one line to run as root and fails.
install-debs:
	@missing=""; for p in $(PKGS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -z "$$missing" ]; then exit 0; fi; \
	if [ "$$(id -u)" = 0 ]; then sudo=""; \
	elif command -v sudo >/dev/null 2>&1; then sudo="sudo"; \
	else \
	  echo "missing packages:$$missing" >&2; \
	  echo "Installing them needs root, and sudo is not available. Run this as root, then make again:" >&2; \
	  echo "  apt-get install -y$$missing" >&2; \
	  echo "(When apt-get cannot find a package, run apt-get update first.)" >&2; \
	  exit 1; \
	fi; \
	echo "installing from Debian:$$missing (a few minutes on a new machine)"; \
	$$sudo apt-get update -qq && $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The real clients the tests drive the engine with (the official MCP client, playwright-core, the
# Claude Code and Copilot CLIs) and the Node.js they run on (node-runtime/, from the npm registry:
# Debian 12's own node is 18), each pinned by its lockfile.
clients: tests/clients/node_modules/.installed tests/clients/node-runtime/node_modules/.installed

tests/clients/node_modules/.installed: tests/clients/package.json tests/clients/package-lock.json
	@command -v npm >/dev/null || $(MAKE) --no-print-directory install-debs PKGS="nodejs npm"
	@[ -x /usr/bin/chromium ] || $(MAKE) --no-print-directory install-debs PKGS=chromium
	@echo "installing the npm test clients into tests/clients (about 1 GB on a new machine)"
	cd tests/clients && npm ci --no-audit --no-fund --loglevel=http
	@touch $@

tests/clients/node-runtime/node_modules/.installed: tests/clients/node-runtime/package.json tests/clients/node-runtime/package-lock.json
	@command -v npm >/dev/null || $(MAKE) --no-print-directory install-debs PKGS="nodejs npm"
	@echo "installing the tests' Node.js into tests/clients/node-runtime"
	cd tests/clients/node-runtime && npm ci --no-audit --no-fund --loglevel=http
	@touch $@

test: test-deps
	@$(MAKE) --no-print-directory build clients
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The demo runs the engine alone: only its target is built, not the tests.
demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target quarn
	@BUILD=$(BUILD) ./examples/demo.sh

bench: bench-deps
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DQUARN_TESTS=OFF -DQUARN_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS)
	BUILD=$(BUILD)-bench ./bench/run

# The engine under PREFIX/lib/quarn with its build stamp beside it, and the launcher PREFIX/bin/quarn
# that hooks and MCP entries run. Installing a newer build over it changes no project file.
install: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target quarn
	./cmake/install.sh $(BUILD)/quarn "$(PREFIX)"

# The test suite built with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/.
SANITIZE = -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
test-sanitized: test-deps clients
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE)" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
	  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -E 'page_browser|real_hosts|mcp_official_client'

fuzz-deps: deps
	@$(MAKE) --no-print-directory install-debs PKGS="$(FUZZ_DEBS)"

# Every reader of outside input under libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer,
# FUZZ_SECONDS each; every input that crashed is kept in tests/fixtures/fuzz-crashes/<target>/.
fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_FUZZ=ON -DQUARN_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target quarn_fuzz
	./fuzz/seed.sh $(FUZZ_BUILD)/fuzz-corpus
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run.sh $(FUZZ_BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-asan
