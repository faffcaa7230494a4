#!/bin/sh
# Builds the benchmarks (preset "bench": Release, tests off) and runs them all, printing
# Markdown tables: the micro-benchmarks, whole updates on the real clock with 1 ms per report,
# the same on the virtual clock (the program's CPU per chunk without the wire's sleeps), and
# the Linux program's peak resident set.
#
#   tools/run-bench.sh            everything (about 4 minutes; the 1 MiB updates take ~1 min each)
#   tools/run-bench.sh --quick    micro-benchmarks and the 128 KiB updates only
#   tools/run-bench.sh --verify   only the plain and verified boot-loader updates, side by side
#   tools/run-bench.sh --program  only the shipped program on emulated hidraw: --all on 1 to 8
#                                 controllers, and the waiting around a one-controller run
#   tools/run-bench.sh --record   only what recording a run (--record) costs a whole update
#   tools/run-bench.sh --backup   only what a backup before the erase (--backup) adds to one
#   tools/run-bench.sh --window   only the window beside the terminal program's host: a whole
#                                 update each, and how often the window draws its progress
#   tools/run-bench.sh --wine     only the shipped orvane-update.exe through Wine's HID driver
#                                 against the Linux command line (tools/wine-hid-bench.sh)
set -eu
cd "$(dirname "$0")/.."
quick=0
verify_only=0
program_only=0
record_only=0
backup_only=0
window_only=0
wine_only=0
[ "${1:-}" = "--quick" ] && quick=1
[ "${1:-}" = "--wine" ] && wine_only=1
[ "${1:-}" = "--record" ] && record_only=1
[ "${1:-}" = "--backup" ] && backup_only=1
[ "${1:-}" = "--program" ] && program_only=1
[ "${1:-}" = "--verify" ] && verify_only=1
[ "${1:-}" = "--window" ] && window_only=1

# The exe through Wine's HID driver against the Linux command line on the same emulated
# controller (its own builds: the mingw preset and the default one).
wine_section() {
    wine_log=$(mktemp)
    if ! bash tools/wine-hid-bench.sh 2>"$wine_log"; then
        echo "(run failed: tools/wine-hid-bench.sh)"
        tail -5 "$wine_log"
    fi
    rm -f "$wine_log"
}
if [ $wine_only -eq 1 ]; then
    wine_section
    exit 0
fi

cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target orv_bench_micro orv_bench_record orv_bench_backup orv_bench_e2e orv_bench_program \
    orv_bench_window orvane-update >/dev/null

bin=build/bench/bench
echo "## Machine"
echo
echo "- $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo)"
echo "- $(uname -sr), $(g++ --version | head -1)"
echo "- load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "- $(date -u '+%Y-%m-%d %H:%M UTC')"
echo

e2e() {
    "$bin/orv_bench_e2e" "$@" || echo "(run failed: orv_bench_e2e $*)"
}
# The simulated wire sleeps twice per exchange. With the default timer slack (50 us) the kernel
# may wake each of those sleeps late by that much, which is the simulation's cost, not the
# program's: the runs take the slack down to 1 ns so that the wire keeps its time.
slack="--timer-slack-ns 1"

# Read-back verification next to the plain update (its rows are in the first table of a full run).
verify_section() {
    echo "## Whole updates with read-back verification (--verify), real clock, 1 ms per report"
    echo
    first=--header
    for size in 128K 1M; do
        if [ $verify_only -eq 1 ]; then
            e2e --mode boot --size $size $first $slack
            first=
        fi
        e2e --mode boot --size $size --verify $first $slack
        first=
        if [ $quick -eq 1 ]; then break; fi
    done
}

# The shipped program against simulated controllers on emulated hidraw (umockdev).
program_section() {
    echo "## The shipped program on emulated hidraw: --all, and the waiting around one update"
    echo
    echo '```'
    "$bin/orv_bench_program" 2>&1 | grep -v WARNING
    echo '```'
    echo "- load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# A whole update with and without --record's recording: the ratio of the real-clock times is
# what recording costs the user (at most 1.02); the virtual clock shows its processor time.
record_section() {
    echo "## Recording a run (--record): whole 128 KiB updates with and without a recording"
    echo
    echo '```'
    "$bin/orv_bench_record" 2>&1 | grep -v WARNING
    echo '```'
}

# A boot-loader update with and without --backup's read before the erase: what the backup adds,
# and its time against the write phase's (the goal: at most the write phase's again).
backup_section() {
    echo "## A backup before the erase (--backup): whole 128 KiB boot-loader updates"
    echo
    echo '```'
    "$bin/orv_bench_backup" 2>&1 | grep -v WARNING
    echo '```'
}

# The window (in process, Qt's offscreen platform) beside the terminal program's host.
window_section() {
    echo "## The window beside the terminal program's host, real clock, 1 ms per report"
    echo
    echo '```'
    "$bin/orv_bench_window" 2>&1 | grep -v WARNING
    echo '```'
}

if [ $window_only -eq 1 ]; then
    window_section
    exit 0
fi
if [ $verify_only -eq 1 ]; then
    verify_section
    exit 0
fi
if [ $record_only -eq 1 ]; then
    record_section
    exit 0
fi
if [ $backup_only -eq 1 ]; then
    backup_section
    exit 0
fi
if [ $program_only -eq 1 ]; then
    program_section
    exit 0
fi

echo "## Micro-benchmarks"
echo
echo '```'
"$bin/orv_bench_micro" --benchmark_min_time=0.2 2>&1 | grep -v WARNING
echo '```'
echo

echo "## Whole updates, real clock, 1 ms per report each way"
echo
e2e --mode boot --size 128K --header $slack
e2e --mode app --size 128K $slack
if [ $quick -eq 0 ]; then
    e2e --mode boot --size 1M $slack
    e2e --mode app --size 1M $slack
fi
echo
verify_section
echo
echo "## Whole updates, virtual clock (same protocol timing, no real sleeps)"
echo
e2e --mode boot --size 128K --virtual --header
e2e --mode app --size 128K --virtual
if [ $quick -eq 0 ]; then
    e2e --mode boot --size 1M --virtual
    e2e --mode app --size 1M --virtual
fi
echo
echo "## The Linux program, orvane-update --simulate (its built-in controller, no latency)"
echo
first=--header
for mode in boot app; do
    for size in 16K 0x7C000 1M; do
        e2e --program build/bench/orvane-update --mode "$mode" --size "$size" $first
        first=
    done
done
echo
record_section
echo
backup_section
echo
program_section
echo
window_section
echo
wine_section
