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
extra_logs=()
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
    for i in "${extra_logs[@]}"; do
        [ -s "$scratch/ctest-$i.log" ] || continue
        printf '%s build: ' "$i"
        grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$scratch/ctest-$i.log" | tail -n 1
    done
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

# Trees for other CPUs, each built with only the test programs of the areas it runs (their
# programs found from the folders' test lists: ctest names no program before it is built) and
# tested without the slow tests, which stay with the native run. Everything but what the target
# changes comes from the compiler cache.
#   extra_tree <name> <labels> <test folders> -- <cmake arguments>
extra_tree() {
    local name=$1 labels=$2 dirs=$3 tree=$build-$1 programs dir
    shift 4
    cmake -S "$here" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMARSH_BUILD_BENCH=OFF \
        -DQUILLMARSH_BUILD_PROGRAMS=OFF "$@" >/dev/null
    # the programs of the tests that run: a test's program is the first of its command's words
    # in the tree (after the emulator, if any); tests labelled slow are left out
    programs=$(for dir in $dirs; do
                   find "$tree/tests/$dir" -name CTestTestfile.cmake -exec cat {} +
               done | awk -v tree="$tree/" '
                   /^add_test\(/ { name = $1; sub(/^add_test\(\[=\[/, "", name); sub(/\]=\]$/, "", name)
                                   for (i = 2; i <= NF; ++i) if (index($i, "\"" tree) == 1) {
                                       p = $i; gsub(/"/, "", p); program[name] = substr(p, length(tree) + 1); break } }
                   /^set_tests_properties\(/ { name = $1; sub(/^set_tests_properties\(\[=\[/, "", name); sub(/\]=\]$/, "", name)
                                   if (!match($0, /LABELS "[^"]*"/) || substr($0, RSTART, RLENGTH) !~ /[";]slow[";]/)
                                       if (name in program) print program[name] }' | sort -u |
                   # a word in the tree that is no target of it is a test's argument (a script's output)
                   grep -Fxf <(ninja -C "$tree" -t targets all | sed 's/: .*//'))
    [ -n "$programs" ] || { echo "no test program for $name in $tree" >&2; exit 1; }
    cmake --build "$tree" -j "$jobs" --target $programs
    end_phase "$name-build"
    (cd "$tree" && ctest --output-on-failure -j "$jobs" -L "$labels" -LE slow) | tee "$scratch/ctest-$name.log" ||
        ctest_status=$((ctest_status == 0 ? 1 : ctest_status))
    end_phase "$name"
    extra_logs+=("$name")
}
if [ $# -eq 0 ]; then
    flags=$(grep -m1 '^flags' /proc/cpuinfo || true)
    # The kernels' AVX2 paths (the machines without AVX-512): a native build on an AVX-512 machine
    # leaves them out. The library and the numeric layers over it, whose graphs take other nodes
    # where the kernels' panels are narrower (a layer of 64 outputs is laid out as panels on AVX2,
    # not on AVX-512). Skipped where the native build is that already.
    if [[ " $flags " == *" avx512f "* && " $flags " == *" avx2 "* && " $flags " == *" fma "* &&
          " $flags " == *" f16c "* ]]; then
        extra_tree avx2 'tensor-ext|codecs|modules' "engine/tensor-ext engine/codecs engine/modules" -- \
            -DQUILLMARSH_CPU_TARGET=avx2
    fi
    # x86-64 with no vector extension: every kernel's portable form, as on CPUs outside the two.
    extra_tree portable 'tensor-ext' "engine/tensor-ext" -- -DQUILLMARSH_CPU_TARGET=portable
    # The desktop's own CPU, arm64 with NEON, cross-built and run under qemu-user: the library,
    # the graph core and sampling (in the library's test program already), the numeric layers, the
    # audio layer with the enhancement and voice-activity models, and the three families' model tests.
    extra_tree arm64 'tensor-ext|core|sampling|codecs|modules|audio|vad|qwen3_tts|cosyvoice3|chatterbox' \
        "engine/tensor-ext engine/core engine/sampling engine/codecs engine/modules engine/audio engine/models/enhancement engine/models/vad engine/models/qwen3_tts engine/models/cosyvoice3 engine/models/chatterbox" -- \
        -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchains/aarch64-linux-gnu.cmake"
    # The desktop's compiler family for that CPU: the engine compiles warning-free with clang for
    # aarch64 too (its libraries only; the GCC tree above runs the tests).
    cmake -S "$here" -B "$build-arm64-clang" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMARSH_BUILD_BENCH=OFF \
        -DQUILLMARSH_BUILD_PROGRAMS=OFF -DQUILLMARSH_BUILD_TESTS=OFF \
        -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchains/aarch64-linux-clang.cmake" >/dev/null
    cmake --build "$build-arm64-clang" -j "$jobs" --target vocalith ||
        ctest_status=$((ctest_status == 0 ? 1 : ctest_status))
    end_phase arm64-clang
fi
exit "$ctest_status"
