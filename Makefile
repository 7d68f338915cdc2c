# Everyday commands; each installs what it needs first. Tests run through scripts/isolated: a
# network of their own where the machine allows it, so a Starloom running here is left alone.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure program e2e-deps build run test test-unit test-e2e test-asan test-asan-unit test-tsan bench fuzz package test-package clean windows test-windows package-windows test-package-windows

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

# Everything: the program, its tests and the benchmarks (so that they keep compiling).
build: configure
	@cmake --build build -j$(JOBS)

# The program alone: starting it never waits for the tests to compile.
program: configure
	@cmake --build build -j$(JOBS) --target starloom

run: program
	./build/starloom

test-unit: build e2e-deps
	cd build && ../scripts/isolated ctest --output-on-failure -j$(JOBS)

# The browser tests' npm packages (the pinned lock file), fetched here: the tests themselves
# run in a network namespace without the internet.
e2e-deps:
	@if [ -f tests/e2e/package-lock.json ] && { [ ! -f tests/e2e/node_modules/.package-lock.json ] || \
	  [ tests/e2e/package-lock.json -nt tests/e2e/node_modules/.package-lock.json ]; }; then \
	  cd tests/e2e && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund; fi

test-e2e: build e2e-deps
	@if [ -f tests/e2e/package.json ]; then scripts/isolated scripts/e2e; fi

test: test-unit test-e2e

test-asan: bootstrap e2e-deps
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSLM_SANITIZE=address >/dev/null
	@cmake --build build-asan -j$(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0 ../scripts/isolated ctest --output-on-failure -j$(JOBS)

# The unit tests alone under ASan/UBSan: what CI adds when its time allows.
test-asan-unit: bootstrap e2e-deps
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSLM_SANITIZE=address >/dev/null
	@cmake --build build-asan -j$(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0 ../scripts/isolated ctest --output-on-failure -j$(JOBS) -LE integration

# cpp-httplib is Debian's uninstrumented library: the sanitizer sees its memcpy/memcmp/send calls
# but not the guarded one-time set-up of its static tables, and reports those between two of its
# own pool threads as races. Interceptors called from uninstrumented code are therefore not
# checked; everything compiled here still is.
test-tsan: bootstrap e2e-deps
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSLM_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j$(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 ignore_noninstrumented_modules=1" ../scripts/isolated ctest --output-on-failure -j$(JOBS)

bench: bootstrap
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSLM_BENCH=ON >/dev/null
	@cmake --build build-bench -j$(JOBS)
	@if [ -x scripts/bench ]; then scripts/bench build-bench; fi

# Each target replays its corpus (kept crashers included), then mutates for FUZZ_SECONDS.
FUZZ_SECONDS ?= 20
fuzz: bootstrap
	@cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSLM_SANITIZE=address -DSLM_FUZZ=ON -DSLM_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j$(JOBS)
	@mkdir -p build-fuzz/crashes
	@set -e; for t in build-fuzz/*_fuzz; do \
	  n=$$(basename $$t); \
	  ASAN_OPTIONS=detect_leaks=0 $$t fuzz/corpus/$$n $(FUZZ_SECONDS) build-fuzz/crashes; \
	done

# The .deb in build-pkg, built without tests and with Debian's hardening flags.
# (Without the source path in the flags, so that the shared compiler cache serves every checkout.)
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath" DEB_CXXFLAGS_MAINT_STRIP=-g \
  dpkg-buildflags --get
package:
	@scripts/bootstrap package
	@cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DSLM_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-pkg -j$(JOBS)
	rm -f build-pkg/starloom_*.deb
	cd build-pkg && cpack

# Installs the .deb on this machine (through sudo when not root), runs it and removes it again.
test-package: package
	tests/package/deb_test.sh build-pkg/starloom_*.deb

# Windows: build-win/starloom.exe cross-built with MinGW-w64; the third-party libraries are
# built once into ~/.cache/starloom-win-deps by scripts/win-deps.
windows:
	@scripts/bootstrap windows
	@deps=$$(scripts/win-deps) && cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DSLM_WIN_DEPS="$$deps" $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-win -j$(JOBS) --target starloom

# The portable zip and the installer, both in build-win.
package-windows: windows
	@cmake --build build-win -j$(JOBS) --target package_windows

# The installer under Wine in a prefix of its own: installed silently, run, uninstalled.
test-package-windows: package-windows
	@cmake --build build-win -j$(JOBS) --target browser_stub shortcut_probe
	@scripts/isolated tests/package/windows_test.sh build-win

# The unit tests under Wine, then the smoke tests of the real starloom.exe under Wine driven
# from a Linux program (so the Linux build is needed too). WIN_TESTS narrows the unit tests
# (a ctest -R pattern).
WIN_TESTS ?=
test-windows: windows build
	@cmake --build build-win -j$(JOBS)
	@cmake --build build -j$(JOBS) --target windows_smoke
	@scripts/isolated scripts/test-windows build-win build "$(WIN_TESTS)"

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-pkg build-win
