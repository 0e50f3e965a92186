#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test. Ends with the time budget
# (wall and CPU seconds of the build and the tests, and the machine's load), so every CI log
# shows how far the run is from CI's limit.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUILLMARSH_BUILD_DIR:-$here/build}
jobs=$(nproc)

scratch=$(mktemp -d)
now() { date +%s.%N; }
# User plus system seconds of every finished child so far: the second line of bash's `times`,
# which must run in this shell (a subshell has no children of its own yet).
child_cpu() {
    times >"$scratch/times"
    awk 'NR == 2 { n = split($0, f, /[ms]+ */); total = 0
                   for (i = 1; i + 1 <= n; i += 2) total += f[i] * 60 + f[i + 1]; printf "%.0f", total }' \
        "$scratch/times"
}
phase_name=()
phase_wall=()
phase_cpu=()
phase_start=$(now)
child_cpu >"$scratch/cpu"
phase_start_cpu=$(<"$scratch/cpu")
end_phase() {
    child_cpu >"$scratch/cpu"
    local cpu
    cpu=$(<"$scratch/cpu")
    phase_name+=("$1")
    phase_wall+=("$(awk -v a="$phase_start" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }')")
    phase_cpu+=("$((cpu - phase_start_cpu))")
    phase_start=$(now)
    phase_start_cpu=$cpu
}
report() {
    local status=$? i
    echo "== time budget: $jobs CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    # A full disk fails tests that write models; the log says so plainly.
    echo "== disk free: $(df -h --output=avail "$build" | tail -n 1 | tr -d ' ') in the build tree, $(df -h --output=avail "${TMPDIR:-/tmp}" | tail -n 1 | tr -d ' ') in the temporary directory"
    for i in "${!phase_name[@]}"; do
        printf '== %-6s %6s s wall %7s s CPU (user+sys)\n' "${phase_name[$i]}" "${phase_wall[$i]}" "${phase_cpu[$i]}"
    done
    # The test runner's own count closes the log, after the budget.
    if [ -s "$scratch/ctest.log" ]; then
        grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$scratch/ctest.log" | tail -n 1
    fi
    if [ -s "$scratch/ctest-avx2.log" ]; then
        printf 'AVX2 build: '
        grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$scratch/ctest-avx2.log" | tail -n 1
    fi
    rm -rf "$scratch"
    exit "$status"
}
trap report EXIT

"$here/scripts/install-deps.sh"
end_phase setup
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs"
end_phase build

cd "$build"
# Tests load models and build graphs in many small allocations: glibc's malloc on transparent
# huge pages saves a quarter of their CPU time in page faults. A value the caller set stays.
case "${GLIBC_TUNABLES:-}" in
    *glibc.malloc.hugetlb=*) ;;
    "") export GLIBC_TUNABLES=glibc.malloc.hugetlb=1 ;;
    *) export GLIBC_TUNABLES="$GLIBC_TUNABLES:glibc.malloc.hugetlb=1" ;;
esac
ctest_status=0
ctest --output-on-failure -j "$jobs" "$@" | tee "$scratch/ctest.log" || ctest_status=$?
end_phase tests

# The kernels' AVX2 paths (the machines without AVX-512): a native build on an AVX-512 machine
# leaves them out, so a second tree builds the tensor library for x86-64-v3 and runs there the
# tests of the library and of the numeric layers over it (codecs, modules), whose graphs take
# other nodes where the kernels' panels are narrower (a layer of 64 outputs is laid out as
# panels on AVX2, not on AVX-512). Only their test programs are built; everything but the library
# comes from the compiler cache. The slow tests stay with the native run. Skipped where the
# native build is that already, and when the caller picked tests.
flags=$(grep -m1 '^flags' /proc/cpuinfo || true)
if [ $# -eq 0 ] && [[ " $flags " == *" avx512f "* && " $flags " == *" avx2 "* && " $flags " == *" fma "* &&
      " $flags " == *" f16c "* ]]; then
    avx2_build=$build-avx2
    cmake -S "$here" -B "$avx2_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMARSH_CPU_TARGET=avx2 \
        -DQUILLMARSH_BUILD_BENCH=OFF >/dev/null
    # the programs of those tests (as the build's own paths), from their folders' test lists:
    # ctest names no program before it is built
    programs=$(grep -rhoE --include=CTestTestfile.cmake "add_test\(\[=\[[a-z0-9_]*\]=\] \"$avx2_build/[^\"]*\"" \
        "$avx2_build/tests/engine/tensor-ext" "$avx2_build/tests/engine/codecs" "$avx2_build/tests/engine/modules" |
        sed "s|.*\"$avx2_build/||; s|\"\$||" | sort -u)
    [ -n "$programs" ] || { echo "no test program of the tensor library in $avx2_build" >&2; exit 1; }
    cmake --build "$avx2_build" -j "$jobs" --target $programs
    end_phase avx2-build
    (cd "$avx2_build" && ctest --output-on-failure -j "$jobs" -L 'tensor-ext|codecs|modules' -LE slow) |
        tee "$scratch/ctest-avx2.log" ||
        ctest_status=$((ctest_status == 0 ? 1 : ctest_status))
    end_phase avx2
fi
exit "$ctest_status"
