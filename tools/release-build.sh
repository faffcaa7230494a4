#!/usr/bin/env bash
# Builds the whole tree (programs, tests, benchmarks) as a user or a packager does: a Release
# build (-O3) with Debian's default build flags (dpkg-buildflags: hardening, _FORTIFY_SOURCE,
# -Wformat-security) and warnings as errors, in a scratch folder. A warning that only the
# optimiser or the distribution's flags bring out fails here, not in a user's build.
#
#   tools/release-build.sh SCRATCH_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
scratch=${1:?usage: tools/release-build.sh SCRATCH_DIR}
command -v dpkg-buildflags >/dev/null || { echo "release-build: needs dpkg-buildflags (dpkg-dev)" >&2; exit 1; }

rm -rf "$scratch"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S "$src" -B "$scratch" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_WERROR=ON \
  -DORV_BUILD_BENCH=ON >/dev/null
cmake --build "$scratch" -j"$(nproc 2>/dev/null || echo 2)"
echo "release-build: the whole tree built at Release with Debian's build flags, no warning"
