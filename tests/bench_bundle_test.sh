#!/bin/sh
# bench_bundle_test.sh MAKE_BUNDLE BIN_DIR TOOL...
# Writes the benchmark's small bundle and ranks it with each tool: every one
# must print one line per resource and exit with status 0.
set -eu
make_bundle=$1
bin_dir=$2
shift 2
bundle=$(mktemp)
trap 'rm -f "$bundle"' EXIT
"$make_bundle" S 1 > "$bundle"
for tool in "$@"; do
    lines=$("$bin_dir/$tool" "$bundle" | wc -l)
    if [ "$lines" -ne 10000 ]; then
        echo "$tool printed $lines lines where 10000 are expected" >&2
        exit 1
    fi
done
