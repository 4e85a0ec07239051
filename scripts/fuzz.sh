#!/bin/sh
# fuzz.sh FUZZ_DIR SECONDS PROCESSES TARGET...
# Fuzzes each target, built into FUZZ_DIR/fuzz/quorl-fuzz-TARGET, for SECONDS
# with PROCESSES processes, growing fuzz/corpus/TARGET (see fuzz/README.md).
# Each target runs in a folder of its own, FUZZ_DIR/fuzz/TARGET/, which holds
# its processes' logs (fuzz-0.log, fuzz-1.log, ...) and the inputs that made
# a fault; a line per target sums the logs up.
set -eu
[ $# -ge 4 ] || { echo "usage: fuzz.sh FUZZ_DIR SECONDS PROCESSES TARGET..." >&2; exit 2; }
fuzz_dir=$(cd "$1" && pwd)/fuzz
seconds=$2
processes=$3
shift 3
source=$(cd "$(dirname "$0")/.." && pwd)

# The inputs in a target's folder that made a fault.
count_faults() {
    find "$fuzz_dir/$1" -maxdepth 1 \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) |
        wc -l
}

# The executions, the edges covered, the inputs added and the new faults of
# a target's campaign, from its logs and its folder.
summarise() {
    target=$1
    faults=$(($(count_faults "$target") - $2))
    cat "$fuzz_dir/$target"/fuzz-*.log | awk -v target="$target" -v processes="$processes" -v faults="$faults" '
        /^stat::number_of_executed_units:/ { runs += $2 }
        /^stat::new_units_added:/ { added += $2 }
        / cov: / { for (i = 1; i < NF; ++i) if ($i == "cov:" && $(i + 1) > cov) cov = $(i + 1) }
        END { printf "%s: %d processes, %d executions, %d edges at most in one, %d inputs added, %d faults\n",
                     target, processes, runs, cov, added, faults }'
}

for target in "$@"; do
    mkdir -p "$source/fuzz/corpus/$target" "$fuzz_dir/$target"
    # The run target also starts from the reader's corpus.
    seeds=
    [ "$target" = reader ] || seeds=$source/fuzz/corpus/reader
    rm -f "$fuzz_dir/$target"/fuzz-*.log
    faults_before=$(count_faults "$target")
    status=0
    (cd "$fuzz_dir/$target" &&
        "$fuzz_dir/quorl-fuzz-$target" -max_total_time="$seconds" -jobs="$processes" -workers="$processes" \
            -dict="$source/fuzz/bundle.dict" -max_len=4096 -timeout=10 -print_final_stats=1 \
            "$source/fuzz/corpus/$target" $seeds "$source/examples") || status=$?
    summarise "$target" "$faults_before"
    [ "$status" -eq 0 ] || exit "$status"
done
