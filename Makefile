# The two commands a new user runs: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
DEMO ?= $(BUILD)/demo-kit
PORT ?= 8723

ifeq ($(CI),true)
CMAKE_FLAGS += -DSTASHD_WERROR=ON
endif

.PHONY: all deps configure build programs run demo test bench fuzz sanitize format format-check \
	clean

all: build

deps:
	@bash scripts/install-deps
	@bash scripts/install-node-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

# Everything, tests included.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Just the programs `make run` needs.
programs: configure
	cmake --build $(BUILD) -j $(JOBS) --target stashd standin-model-server pmtiles-pack basemap-assets

# A small demo kit with sample content under the build folder, served on
# 127.0.0.1:8723.
demo: programs
	bash scripts/make-demo-kit $(BUILD) $(DEMO)

run: demo
	$(BUILD)/stashd serve --root $(DEMO) --port $(PORT)

test: build
	@unshare --net true 2>/dev/null || echo "make test: no private network namespaces here (needs root), so the tests on the fixed ports 8723-8725 are skipped" >&2
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	bash bench/run-all $(BUILD)

# The fuzz targets under libFuzzer (clang 19), FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps --fuzz
	@bash scripts/install-node-deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash fuzz/run $(BUILD)-fuzz

# The unit tests built with ASan+UBSan, then with TSan, each in a build
# folder of its own; run in a private network namespace where one can be
# made. SANITIZERS=asan runs the first alone (as CI does).
SANITIZERS ?= asan tsan
sanitize: deps
	bash scripts/sanitize $(BUILD) $(JOBS) $(SANITIZERS)

# The C++ sources in the house style (.clang-format, clang-format 14).
CLANG_FORMAT ?= clang-format-14
FORMATTED = git ls-files -z -- '*.cpp' '*.h'
format:
	@bash scripts/install-deps
	$(FORMATTED) | xargs -0 $(CLANG_FORMAT) -i
format-check:
	@bash scripts/install-deps
	@$(FORMATTED) | xargs -0 $(CLANG_FORMAT) --dry-run --Werror && echo "format-check: ok"

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(BUILD)-asan $(BUILD)-tsan
