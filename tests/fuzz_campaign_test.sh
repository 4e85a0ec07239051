#!/bin/sh
# fuzz_campaign_test.sh SOURCE_DIR
# scripts/fuzz.sh keeps each target's logs and faults apart and sums them up.
# Stand-ins for the fuzz targets behave as libFuzzer's processes do: each
# writes fuzz-<job>.log into the folder it runs in, and one writes a fault.
set -u
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/fuzz" "$work/source/scripts" "$work/source/fuzz" "$work/source/examples"
cp "$source/scripts/fuzz.sh" "$work/source/scripts/"
for target in reader run; do
    cat > "$work/build/fuzz/quorl-fuzz-$target" <<STUB
#!/bin/sh
for job in 0 1; do
    printf 'target: %s\n#%d\tDONE   cov: %d ft: 9\nstat::number_of_executed_units: %d\nstat::new_units_added: 1\n' \\
        $target \$((job + 1)) \$((job + 10)) \$((job + 100)) > fuzz-\$job.log
done
[ $target = run ] && : > crash-0
exit 0
STUB
    chmod +x "$work/build/fuzz/quorl-fuzz-$target"
done

summary=$(sh "$work/source/scripts/fuzz.sh" "$work/build" 1 2 reader run) || { echo "fuzz.sh failed" >&2; exit 1; }
status=0
expect() {
    if [ "$2" != "$3" ]; then
        printf '%s:\n  got      %s\n  expected %s\n' "$1" "$2" "$3" >&2
        status=1
    fi
}
expect "the summary" "$summary" "reader: 2 processes, 201 executions, 11 edges at most in one, 2 inputs added, 0 faults
run: 2 processes, 201 executions, 11 edges at most in one, 2 inputs added, 1 faults"
for target in reader run; do
    expect "$target's logs" "$(cat "$work/build/fuzz/$target"/fuzz-*.log | grep -c "^target: $target\$")" 2
done
exit $status
