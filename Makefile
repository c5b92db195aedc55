# The two commands for users are `make run` and `make test`; the rest are for developers.
.PHONY: run test build deps asan fuzz bench deb format tidy clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release

# Builds in release mode and starts the gateway (with a local redis-server when none is configured).
run: build
	@scripts/run.sh

# Builds and runs every test; the tests start their own redis-server and fake upstream.
test: build
	@ctest --preset release

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

# Every libFuzzer target (clang, ASan and UBSan, in build-fuzz/), each run for FUZZ_SECONDS
# (default 60) on a copy of its seed corpus; prints executions and coverage per target.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@scripts/fuzz.sh

# Load and micro benchmarks, on loopback only.
bench: build
	@scripts/bench.sh

# The Debian package zenfa_<version>_<arch>.deb, written here, packed from the release build.
deb_file = zenfa_$(patsubst v%,%,$(shell cat VERSION))_$(shell dpkg --print-architecture).deb
deb: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target zenfa
	@cpack --config build/CPackConfig.cmake -B build/deb >/dev/null
	@cp build/deb/$(deb_file) .
	@echo $(deb_file)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format-14 -i

tidy: build
	@git ls-files '*.cpp' | grep -v '^tests/' | xargs clang-tidy-14 -p build --quiet

clean:
	@rm -rf build build-asan build-fuzz zenfa_*.deb
