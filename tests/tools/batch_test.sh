#!/bin/bash
# batch_test.sh BIN_DIR EXAMPLES_DIR MAKE_BUNDLE TOOL...
# quorl-batch on this machine, with the real GNU parallel: its rankings are
# the tools' own, byte for byte; hostile file names, options and OUTDIRs are
# never run as code; links planted in a shared OUTDIR are never followed; a
# bad bundle fails alone, and so does one whose ranking cannot be put in
# place or written (a real tmpfs filled up, a file system that fails at
# close); reruns lose nothing; --resume, interrupted and killed runs, the
# refusals before anything runs, index.tsv, and the progress bar. The parts
# that need root (mounts, another user) are skipped with a message without it.
set -u
bin=$1
examples=$2
make_bundle=$3
shift 3
tools=("$@")
batch=$bin/quorl-batch
support=$(cd -- "$(dirname -- "$0")/../support" && pwd)

tmp=$(mktemp -d)
# Only this shell cleans up. A child of it that a signal meets after its fork
# and before its exec (a runner killed at once, below) would run this trap too,
# and take the test's folders away in the middle of the run.
trap '[ "$BASHPID" = "$$" ] && { unmount_all; rm -rf -- "$tmp"; }' EXIT
# Nothing may appear in the home folder (GNU parallel's own files, say) or
# stay behind in the temporary folder.
export HOME=$tmp/home TMPDIR=$tmp/tmpdir
mkdir -p "$HOME" "$TMPDIR"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The bundles: the examples, a generated one, and one cut short.
mkdir -p "$tmp/in"
cp "$examples/minimal.bundle" "$examples/small.bundle" "$tmp/in/"
"$make_bundle" S 1 > "$tmp/in/generated.bundle" || { echo "FAIL: $make_bundle does not run" >&2; exit 1; }
head -n 3 "$examples/small.bundle" > "$tmp/in/cut.bundle"

# same_ranking TOOL BUNDLE RANK [TOOL-OPTION...]: RANK holds what TOOL prints.
same_ranking() {
    local tool=$1 bundle=$2 rank=$3
    shift 3
    if [ ! -f "$rank" ]; then
        fail "no $rank"
    elif ! cmp -s <("$bin/$tool" "$@" "$bundle") "$rank"; then
        fail "$rank differs from $tool $* $bundle"
    fi
}

# job_lines JOBLOG: the number of jobs the log holds.
job_lines() {
    grep -c '^[0-9]' "$1"
}

skipped() {
    echo "SKIPPED: $*"
}

# hidden_files OUTDIR: what a run left behind in OUTDIR, its own folder too.
hidden_files() {
    find "$1" -mindepth 1 -maxdepth 1 -name '.*' -printf '%f\n'
}

# index_line OUTDIR NAME: the line of index.tsv for NAME (escaped as there).
index_line() {
    name=$2 awk -F '\t' '$1 == ENVIRON["name"]' "$1/index.tsv"
}

# Mounts made by the test, undone at its end.
mounts=()
unmount_all() {
    local point
    for point in "${mounts[@]}"; do
        umount "$point" 2> /dev/null || fusermount -u "$point" 2> /dev/null || umount -l "$point" 2> /dev/null
    done
    mounts=()
}
# mount_tmpfs SIZE FOLDER: a real tmpfs of SIZE at FOLDER, or status 1.
mount_tmpfs() {
    mkdir -p "$2"
    mount -t tmpfs -o "size=$1" quorl-batch-test "$2" 2> /dev/null || return 1
    mounts+=("$2")
}

test_every_tool_ranks_like_a_direct_run() {
    local tool out
    for tool in "${tools[@]}"; do
        out=$tmp/every/$tool
        "$batch" "$tool" "$out" "$tmp/in/minimal.bundle" "$tmp/in/small.bundle" "$tmp/in/generated.bundle" \
            -- -p 17 > "$tmp/stdout" 2> "$tmp/stderr"
        local status=$?
        [ "$status" -eq 0 ] || fail "$tool: status $status: $(cat "$tmp/stderr")"
        [ -s "$tmp/stdout" ] && fail "$tool: quorl-batch printed on standard output"
        [ -s "$tmp/stderr" ] && fail "$tool: quorl-batch printed on standard error: $(cat "$tmp/stderr")"
        for name in minimal small generated; do
            same_ranking "$tool" "$tmp/in/$name.bundle" "$out/$name.rank" -p 17
        done
        [ "$(job_lines "$out/joblog")" -eq 3 ] || fail "$tool: the job log does not hold 3 jobs"
        grep -q $'^1\t.*/generated\.bundle' "$out/joblog" || fail "$tool: the largest bundle was not the first job"
        [ -z "$(find "$out" -name '*.err' -o -name '.*')" ] || fail "$tool: stray files in $out"
    done
}

# Names with spaces, quotes, shell code and a newline; a leading dash; three
# bundles that share the name x, two of them in different folders.
test_hostile_and_shared_names() {
    local dir=$tmp/names
    mkdir -p "$dir/one" "$dir/two"
    local hostile=('a b.bundle' '$(touch pwned).bundle' ';rm.bundle' "q'uote\"s.bundle" '`touch pwned`.bundle'
                   $'new\nline.bundle' '-dash.bundle' '*.bundle' '|pipe&.bundle')
    local name
    for name in "${hostile[@]}"; do cp "$examples/small.bundle" "$dir/$name"; done
    cp "$examples/minimal.bundle" "$dir/one/x.bundle"
    cp "$examples/small.bundle" "$dir/two/x.bundle"
    cp "$tmp/in/generated.bundle" "$dir/one/x"
    local inputs
    inputs=$(cd "$dir" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
    # As operands a name may not begin with a dash; in a list it may.
    local operands=("${hostile[@]/#/./}" one/x.bundle two/x.bundle one/x)
    local lines=()
    for name in "${hostile[@]}" one/x.bundle two/x.bundle one/x; do
        [ "$name" = "${name/$'\n'/}" ] && lines+=("$name")
    done

    # The same bundles as operands, as a NUL-separated list file and as a
    # list on standard input give the same files.
    (cd "$dir" && "$batch" quorl-uniform out-operands "${operands[@]}") || fail "hostile names as operands: status $?"
    (cd "$dir" && find . -path ./out-operands -prune -o -type f -print0 > "$tmp/list0" &&
        "$batch" -0 --list "$tmp/list0" quorl-uniform out-null) || fail "hostile names from a NUL list: status $?"
    (cd "$dir" && printf '%s\n' "${lines[@]}" | "$batch" quorl-uniform out-stdin) ||
        fail "names from standard input: status $?"

    [ -z "$(find "$tmp" -name pwned)" ] && [ ! -e "$HOME/pwned" ] || fail "a file name was run as shell code"
    [ "$(cd "$dir" && find . -path './out-*' -prune -o -type f -print0 | sort -z | xargs -0 sha256sum)" = "$inputs" ] ||
        fail "the input bundles changed"
    for name in "${hostile[@]}"; do
        same_ranking quorl-uniform "$examples/small.bundle" "$dir/out-operands/${name%.bundle}.rank"
    done
    # The three x get three names, the same in every run, each its own ranking.
    local xs=("$dir"/out-operands/x~????????.rank)
    [ ${#xs[@]} -eq 3 ] || fail "the bundles named x give ${#xs[@]} rankings, not 3"
    local bundle found
    for bundle in "$dir/one/x.bundle" "$dir/two/x.bundle" "$dir/one/x"; do
        found=0
        for rank in "${xs[@]}"; do
            cmp -s <("$bin/quorl-uniform" "$bundle") "$rank" && found=$((found + 1))
        done
        [ "$found" -eq 1 ] || fail "$bundle matches $found of the x rankings"
    done
    diff <(cd "$dir/out-operands" && ls -Ab | grep -v joblog) <(cd "$dir/out-null" && ls -Ab | grep -v joblog) > /dev/null ||
        fail "operands and a NUL list name the outputs differently"
    diff <(cd "$dir/out-operands" && ls -Ab | grep -v -e joblog -e line) <(cd "$dir/out-stdin" && ls -Ab | grep -v joblog) \
        > /dev/null || fail "operands and a list on standard input name the outputs differently"

    # index.tsv traces each x~HASH to its bundle, and writes the newline of a
    # name as \n.
    for bundle in "$dir/one/x.bundle" "$dir/two/x.bundle" "$dir/one/x"; do
        name=x~$(printf '%s' "$bundle" | sha256sum | cut -c1-8)
        [ "$(index_line "$dir/out-operands" "$name")" = "$name	$bundle	ranked" ] ||
            fail "index.tsv does not trace $name to $bundle: $(cat "$dir/out-operands/index.tsv")"
    done
    [ "$(index_line "$dir/out-operands" 'new\nline')" = "new\\nline	$dir/new\\nline.bundle	ranked" ] ||
        fail "index.tsv does not escape a newline: $(index_line "$dir/out-operands" 'new\nline')"
    [ "$(wc -l < "$dir/out-operands/index.tsv")" -eq 13 ] || fail "index.tsv has no line for each of 12 bundles"

    # Found again on a resumed run: nothing is ranked anew, and the index
    # still lists every bundle.
    (cd "$dir" && "$batch" --resume quorl-uniform out-operands "${operands[@]}") ||
        fail "resumed run of the hostile names: status $?"
    [ "$(job_lines "$dir/out-operands/joblog")" -eq 12 ] || fail "a resumed run ranked bundles again"
    [ "$(grep -c '	skipped$' "$dir/out-operands/index.tsv")" -eq 12 ] ||
        fail "the resumed run's index.tsv: $(cat "$dir/out-operands/index.tsv")"
}

# GNU parallel's replacement strings, {= perl =} included, in the tool's
# options, in OUTDIR and in bundle names reach the tool and the file system as
# they were given: nothing is run, nothing is expanded.
test_replacement_strings_are_plain_text() {
    local dir=$tmp/braces
    mkdir -p "$dir/in"
    local strings=('{}' '{1}' '{2}' '{#}' '{%}' '{.}' '{=system("touch PWNED")=}' '{=$_="x"=}' '{/}' '{//}' '{/.}')
    local string bundles=()
    for string in "${strings[@]}"; do
        [ "$string" = "${string//\//}" ] || continue    # a slash makes no file name
        cp "$examples/small.bundle" "$dir/in/q$string.bundle"
        bundles+=("$dir/in/q$string.bundle")
    done
    local all_options=("-a 0.5{=system(\"touch@@PWNED\")=}" "-p 17 -a 0.5{#}" "-p 17 -a 0.5{%} -t 1e-9{}")
    local i tool_options out bundle name
    for i in "${!strings[@]}"; do
        read -r -a tool_options <<< "${all_options[i % ${#all_options[@]}]}"
        tool_options=("${tool_options[@]//@@/ }")
        out="$dir/out${strings[i]}"
        (cd "$dir" && "$batch" --jobs 2 quorl-uniform "$out" "${bundles[@]}" -- "${tool_options[@]}") 2> "$tmp/stderr" ||
            fail "options ${tool_options[*]}, OUTDIR $out: status $?: $(cat "$tmp/stderr")"
        for bundle in "${bundles[@]}"; do
            name=${bundle##*/}
            same_ranking quorl-uniform "$bundle" "$out/${name%.bundle}.rank" "${tool_options[@]}"
        done
        [ "$(find "$dir" -name '*.rank' | wc -l)" -eq ${#bundles[@]} ] || fail "OUTDIR $out: rankings went astray"
        rm -rf -- "$out"
    done
    [ -z "$(find "$tmp" "$HOME" -name PWNED)" ] || fail "a replacement string ran code"
}

# A bundle cut short, a missing one and a folder fail alone, each with its
# NAME.err; --resume ranks only what is left; a failed rerun leaves no stale
# ranking.
test_bad_bundles_fail_alone_and_resume() {
    local dir=$tmp/bad out=$tmp/bad/out
    mkdir -p "$dir/folder"
    cp "$examples/small.bundle" "$dir/good.bundle"
    cp "$tmp/in/cut.bundle" "$dir/cut.bundle"
    "$batch" quorl-uniform "$out" "$dir/good.bundle" "$dir/cut.bundle" "$dir/missing.bundle" "$dir/folder" \
        > "$tmp/stdout" 2> "$tmp/stderr"
    local status=$?
    [ "$status" -eq 1 ] || fail "bad bundles: status $status, not 1"
    [ -s "$tmp/stdout" ] && fail "bad bundles: quorl-batch printed on standard output"
    same_ranking quorl-uniform "$dir/good.bundle" "$out/good.rank"
    local name
    for name in cut missing folder; do
        [ -e "$out/$name.rank" ] && fail "$name.bundle left a ranking"
        [ -f "$out/$name.err" ] || fail "$name.bundle left no $name.err"
        grep -qF "$dir/$name" "$tmp/stderr" || fail "the summary does not name $name"
    done
    local message
    message=$("$bin/quorl-uniform" "$dir/cut.bundle" 2>&1)
    [ "$(cat "$out/cut.err")" = "$message"$'\nexit status 1' ] || fail "cut.err holds: $(cat "$out/cut.err")"
    grep -qF "$dir/cut.bundle: $message (exit status 1)" "$tmp/stderr" || fail "the summary lacks the tool's message"
    grep -q "no such file" "$out/missing.err" || fail "missing.err holds: $(cat "$out/missing.err")"
    grep -q "folder" "$out/folder.err" || fail "folder.err holds: $(cat "$out/folder.err")"

    # Mended, the failed ones are ranked; the ranked one is not run again.
    cp "$examples/minimal.bundle" "$dir/cut.bundle"
    cp "$examples/minimal.bundle" "$dir/missing.bundle"
    echo kept > "$out/good.rank"
    "$batch" --resume quorl-uniform "$out" "$dir/good.bundle" "$dir/cut.bundle" "$dir/missing.bundle" ||
        fail "resumed run: status $?"
    [ "$(cat "$out/good.rank")" = kept ] || fail "--resume ranked good.bundle again"
    same_ranking quorl-uniform "$dir/cut.bundle" "$out/cut.rank"
    same_ranking quorl-uniform "$dir/missing.bundle" "$out/missing.rank"
    [ -e "$out/cut.err" ] || [ -e "$out/missing.err" ] && fail "a stale NAME.err outlived its ranking"
    [ "$(job_lines "$out/joblog")" -eq 4 ] || fail "the job log of the resumed run is not appended"

    # Without --resume everything is ranked again; a bundle that fails now
    # keeps no ranking from before.
    cp "$tmp/in/cut.bundle" "$dir/missing.bundle"
    "$batch" quorl-uniform "$out" "$dir/good.bundle" "$dir/missing.bundle" 2> /dev/null
    status=$?
    [ "$status" -eq 1 ] || fail "rerun with a failing bundle: status $status, not 1"
    same_ranking quorl-uniform "$dir/good.bundle" "$out/good.rank"
    [ -e "$out/missing.rank" ] && fail "a failed rerun left the earlier ranking"
    [ -f "$out/missing.err" ] || fail "a failed rerun left no missing.err"
}

# Links planted in a shared OUTDIR (a 1777 folder of the caller's, as /tmp
# is root's) by another user: at the
# job log, the index, the NAME.err of a refused and of a failed bundle
# (dangling), a NAME.rank that points to a folder, the temporary names of
# earlier versions (.NAME.rank.PID for the PIDs to come), and with --resume
# a NAME.rank that points to a file. None is followed: root's mode-600 file
# stays as it was, nothing appears where a link pointed, and every output is
# a file of its own. The other user is a user id with no account, where the
# test may switch to one; else the test plants the links itself.
test_planted_links_are_never_followed() {
    local dir=$tmp/planted victim=$tmp/planted/victim shared=$tmp/planted/shared
    mkdir -p "$victim/folder" "$shared"
    chmod 1777 "$shared"
    printf 'secret\n' > "$victim/secret"
    chmod 600 "$victim/secret"
    cp "$examples/small.bundle" "$dir/good.bundle"
    cp "$examples/minimal.bundle" "$dir/again.bundle"
    cp "$tmp/in/cut.bundle" "$dir/cut.bundle"
    local planter=()
    if [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null; then
        local uid=4242
        while getent passwd "$uid" > /dev/null; do uid=$((uid + 1)); done
        chmod o+x "$tmp" "$dir"
        planter=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
    else
        skipped "links planted by another user: this test cannot switch users; it plants them itself"
    fi
    local next
    next=$(cat /proc/sys/kernel/ns_last_pid 2> /dev/null || echo 0)
    "${planter[@]}" perl -e '
        my ($shared, $victim, $next) = @ARGV;
        symlink "$victim/secret", "$shared/$_" or die for qw(joblog index.tsv);
        symlink "$victim/made-for-missing", "$shared/missing.err" or die;
        symlink "$victim/made-for-cut", "$shared/cut.err" or die;
        symlink "$victim/folder", "$shared/good.rank" or die;
        for my $pid ($next + 1 .. $next + 3000) {
            symlink "$victim/secret", "$shared/.$_.$pid" for qw(good.rank cut.err cut.rank);
        }' "$shared" "$victim" "$next" || { fail "cannot plant the links"; return; }
    "$batch" quorl-uniform "$shared" "$dir/good.bundle" "$dir/cut.bundle" "$dir/missing.bundle" 2> "$tmp/stderr"
    local status=$?
    [ "$status" -eq 1 ] || fail "planted links: status $status, not 1: $(cat "$tmp/stderr")"
    # With --resume, a NAME.rank that is a link is no ranking.
    "${planter[@]}" ln -s "$victim/secret" "$shared/again.rank"
    "$batch" --resume quorl-uniform "$shared" "$dir/good.bundle" "$dir/again.bundle" 2> "$tmp/stderr" ||
        fail "planted links with --resume: status $?: $(cat "$tmp/stderr")"

    [ "$(cat "$victim/secret")" = secret ] && [ "$(stat -c %a "$victim/secret")" = 600 ] ||
        fail "a planted link was followed: the victim's file holds $(head -c 100 "$victim/secret")"
    [ "$(ls -A "$victim")" = "folder$(printf '\nsecret')" ] || fail "files appeared through planted links: $(ls -A "$victim")"
    [ -z "$(ls -A "$victim/folder")" ] || fail "a ranking went into the folder a link pointed to"
    local file
    for file in good.rank again.rank cut.err missing.err joblog index.tsv; do
        [ -f "$shared/$file" ] && [ ! -L "$shared/$file" ] || fail "$file is not a file of its own"
    done
    same_ranking quorl-uniform "$dir/good.bundle" "$shared/good.rank"
    same_ranking quorl-uniform "$dir/again.bundle" "$shared/again.rank"
    grep -q "no such file" "$shared/missing.err" || fail "missing.err holds: $(cat "$shared/missing.err")"
    grep -q "exit status 1" "$shared/cut.err" || fail "cut.err holds: $(cat "$shared/cut.err")"
}

# A job that cannot put its ranking in place fails, with the reason, and
# the batch with it: here the stale NAME.rank is a mount point, which no
# rename can replace, not even root's.
test_a_ranking_not_put_in_place_is_a_failure() {
    local dir=$tmp/stuck out=$tmp/stuck/out
    mkdir -p "$out"
    cp "$examples/small.bundle" "$dir/good.bundle"
    cp "$examples/minimal.bundle" "$dir/other.bundle"
    echo stale > "$out/good.rank"
    echo stale > "$dir/stale"
    if ! mount --bind "$dir/stale" "$out/good.rank" 2> /dev/null; then
        skipped "a ranking that cannot be renamed into place: cannot bind-mount here"
        return
    fi
    mounts+=("$out/good.rank")
    "$batch" quorl-uniform "$out" "$dir/good.bundle" "$dir/other.bundle" 2> "$tmp/stderr"
    local status=$?
    [ "$status" -eq 1 ] || fail "a ranking not put in place: status $status, not 1"
    grep -q "^  $dir/good.bundle: .*Device or resource busy" "$tmp/stderr" ||
        fail "the summary does not say why good.bundle failed: $(cat "$tmp/stderr")"
    [ "$(index_line "$out" good | cut -f3)" = failed ] || fail "index.tsv: $(cat "$out/index.tsv")"
    grep -q "Device or resource busy" "$out/good.err" || fail "good.err: $(cat "$out/good.err")"
    same_ranking quorl-uniform "$dir/other.bundle" "$out/other.rank"
    unmount_all
}

# A real 2 MiB tmpfs as OUTDIR fills up during the run: every bundle has
# its whole ranking or a line in the summary that says "No space left on
# device"; no ranking is short, the summary holds nothing else, nothing
# hidden stays behind. Then, the disk full to the last byte, not even a
# NAME.err can be written, and the summary says that too.
test_a_full_disk_is_told_once_a_bundle() {
    local dir=$tmp/full out=$tmp/full/out
    if ! mount_tmpfs 2m "$out"; then
        skipped "a full OUTDIR: cannot mount a tmpfs here"
        return
    fi
    local i bundles=()
    for i in $(seq 23); do
        cp "$tmp/in/generated.bundle" "$dir/b$i.bundle"
        bundles+=("$dir/b$i.bundle")
    done
    "$batch" --jobs 4 quorl-uniform "$out" "${bundles[@]}" 2> "$tmp/stderr"
    local status=$?
    [ "$status" -eq 1 ] || fail "a full disk: status $status, not 1"
    local ranked=0 told=0
    for i in $(seq 23); do
        if [ -e "$out/b$i.rank" ]; then
            same_ranking quorl-uniform "$dir/b$i.bundle" "$out/b$i.rank"
            ranked=$((ranked + 1))
        elif grep -q "^  $dir/b$i.bundle: .*No space left on device" "$tmp/stderr"; then
            told=$((told + 1))
        else
            fail "b$i.bundle has no ranking, and the summary does not say why"
        fi
    done
    [ "$ranked" -gt 0 ] && [ "$told" -gt 0 ] || fail "a full disk: $ranked ranked, $told told: the disk did not fill"
    grep -q "^quorl-batch: $told of 23 bundles not ranked" "$tmp/stderr" || fail "the summary's count: $(head -n 1 "$tmp/stderr")"
    [ "$(grep -c '^  ' "$tmp/stderr")" -eq "$told" ] || fail "a full disk: the summary lists more than each bundle once"
    local other
    other=$(grep -v -e '^quorl-batch: ' -e '^  ' "$tmp/stderr")
    [ -z "$other" ] || fail "a full disk: more than the summary on standard error: $other"
    [ -z "$(hidden_files "$out")" ] || fail "a full disk left $(hidden_files "$out")"

    cat /dev/zero > "$out/filler" 2> /dev/null
    cp "$examples/small.bundle" "$dir/c1.bundle"
    cp "$tmp/in/cut.bundle" "$dir/c2.bundle"
    "$batch" quorl-uniform "$out" "$dir/c1.bundle" "$dir/c2.bundle" 2> "$tmp/stderr"
    status=$?
    [ "$status" -eq 1 ] || fail "a disk full to the last byte: status $status, not 1"
    for i in 1 2; do
        grep -q "^  $dir/c$i.bundle: .*; cannot write c$i.err: No space left on device$" "$tmp/stderr" ||
            fail "a disk full to the last byte: the summary does not say c$i.err could not be written: $(cat "$tmp/stderr")"
    done
    grep -q "^quorl-batch: cannot write $out/index.tsv: No space left on device$" "$tmp/stderr" ||
        fail "a disk full to the last byte: no word of index.tsv: $(cat "$tmp/stderr")"
    [ -z "$(hidden_files "$out")" ] || fail "a disk full to the last byte left $(hidden_files "$out")"
    unmount_all
}

# A file system that reports a full disk only when the file is closed, as
# NFS does: the tools end with status 1 and say so, and the batch keeps no
# short ranking.
test_a_write_error_at_close_is_a_failure() {
    local dir=$tmp/at-close mount=$tmp/at-close/mount
    mkdir -p "$mount"
    if [ ! -e /dev/fuse ] || ! /usr/bin/python3 -c 'import fuse' 2> /dev/null; then
        skipped "a write error at close: no /dev/fuse or no python3-fuse here"
        return
    fi
    /usr/bin/python3 "$support/close_fails_fs.py" "$mount" -o limit=200 -f 2> "$dir/fs.log" &
    local fs=$!
    if ! wait_for 10 eval 'mountpoint -q "$mount" || ! kill -0 "$fs" 2> /dev/null' || ! mountpoint -q "$mount"; then
        skipped "a write error at close: the file system does not mount here: $(head -n 1 "$dir/fs.log")"
        kill "$fs" 2> /dev/null
        wait "$fs"
        return
    fi
    mounts+=("$mount")
    local message status
    message=$("$bin/quorl-uniform" "$tmp/in/generated.bundle" 2>&1 > "$mount/direct.rank")
    status=$?
    [ "$status" -eq 1 ] || fail "a write error at close: the tool's status is $status, not 1"
    [ "$message" = "quorl: failed to write the ranking: No space left on device" ] ||
        fail "a write error at close: the tool says '$message'"
    message=$("$bin/quorl-uniform" --help 2>&1 > "$mount/help")
    [ $? -eq 1 ] && [ "$message" = "quorl: failed to write to standard output: No space left on device" ] ||
        fail "a write error at close of the help: '$message'"

    "$batch" quorl-uniform "$mount/out" "$tmp/in/generated.bundle" "$examples/minimal.bundle" 2> "$tmp/stderr"
    status=$?
    [ "$status" -eq 1 ] || fail "a write error at close: the batch's status is $status, not 1"
    [ -e "$mount/out/generated.rank" ] && fail "a write error at close: the batch kept a short ranking"
    grep -qF "generated.bundle: quorl: failed to write the ranking: No space left on device (exit status 1)" \
        "$tmp/stderr" || fail "a write error at close: the summary says $(cat "$tmp/stderr")"
    same_ranking quorl-uniform "$examples/minimal.bundle" "$mount/out/minimal.rank"
    unmount_all
    wait "$fs"
}

# A rerun without --resume, stopped during its first job, still has every
# ranking it found: old outputs stay until new ones replace them.
test_a_stopped_rerun_loses_nothing() {
    local dir=$tmp/rerun out=$tmp/rerun/out
    mkdir -p "$dir"
    local name
    for name in first second third fourth; do cp "$examples/small.bundle" "$dir/$name.bundle"; done
    "$batch" quorl-uniform "$out" "$dir"/{first,second,third,fourth}.bundle || fail "the first run: status $?"
    write_slow_bundle "$dir/first.bundle"
    "$batch" --jobs 1 quorl-hits "$out" "$dir"/{first,second,third,fourth}.bundle -- -a 0.999999 2> /dev/null &
    local runner=$!
    wait_for 60 ranking "$dir/first.bundle" || fail "the rerun's first job did not start"
    kill -TERM "$runner"
    wait "$runner"
    for name in second third fourth; do
        same_ranking quorl-uniform "$examples/small.bundle" "$out/$name.rank"
    done
    same_ranking quorl-uniform "$examples/small.bundle" "$out/first.rank"
}

# A bundle name of 255 bytes, the most a file name may have, is ranked as
# the tools rank it.
test_the_longest_names() {
    local dir=$tmp/long name
    name=$(printf 'n%.0s' $(seq 248))
    mkdir -p "$dir"
    cp "$examples/small.bundle" "$dir/$name.bundle"
    "$batch" quorl-uniform "$dir/out" "$dir/$name.bundle" 2> "$tmp/stderr" ||
        fail "a name of 255 bytes: status $?: $(cat "$tmp/stderr")"
    same_ranking quorl-uniform "$examples/small.bundle" "$dir/out/$name.rank"
}

# A bundle whose ranking takes minutes (see slow_bundle.sh).
write_slow_bundle() {
    sh "$support/slow_bundle.sh" > "$1"
}

# wait_for SECONDS COMMAND...: polls until COMMAND succeeds.
wait_for() {
    local tries=$(($1 * 20))
    shift
    while ! "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.05
    done
}

# ranking BUNDLE: a tool is ranking BUNDLE, with the slow bundle's alpha.
ranking() {
    pgrep -f -- "-a 0\.999999 $1\$" > /dev/null
}

# slow_running_and_quick_ranked DIR OUT
slow_running_and_quick_ranked() {
    ranking "$1/slow.bundle" && [ -f "$2/quick.rank" ]
}

# no_job_left WHAT DIR: no process ranks a bundle of DIR any more.
no_job_left() {
    local left
    for left in $(pgrep -f "$2/slow.bundle"); do
        fail "$1: a job is still running"
        kill "$left"
    done
}

# reads_the_list PID LIST: quorl-batch, as process PID, holds LIST open
# (the fork that is to become it holds the test's own end of LIST).
reads_the_list() {
    local fd
    tr '\0' '\n' < "/proc/$1/cmdline" 2> /dev/null | grep -qx -- --list || return 1
    for fd in /proc/"$1"/fd/*; do
        [ "$fd" -ef "$2" ] && return 0
    done 2> /dev/null
    return 1
}

# pending_signals PID: the signals sent to PID that it has yet to take, if any.
pending_signals() {
    awk '$1 == "ShdPnd:" && $2 !~ /^0+$/' "/proc/$1/status" 2> /dev/null
}

# stopped_within SECONDS PID: PID ends within SECONDS; its status is in
# `stopped_status`.
stopped_within() {
    if wait_for "$1" eval "! kill -0 $2 2> /dev/null"; then
        wait "$2"
        stopped_status=$?
        return 0
    fi
    return 1
}

# Interrupted as a terminal's Ctrl-C (SIGINT to the process group) and as a
# SIGTERM to the runner alone: the running job stops, leaves no ranking and no
# temporary file, the finished one keeps its ranking, status 130, and the
# only words on standard error are quorl-batch's own.
test_interrupted_run_leaves_no_partial_ranking() {
    local dir=$tmp/interrupt
    mkdir -p "$dir"
    write_slow_bundle "$dir/slow.bundle"
    cp "$examples/small.bundle" "$dir/quick.bundle"
    local how out runner
    for how in group-int runner-term; do
        out=$dir/out-$how
        # A background job ignores SIGINT; a command run from a terminal does not.
        setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die' \
            "$batch" --jobs 2 quorl-hits "$out" "$dir/slow.bundle" "$dir/quick.bundle" -- -a 0.999999 \
            2> "$dir/stderr-$how" &
        runner=$!
        if ! wait_for 60 slow_running_and_quick_ranked "$dir" "$out"; then
            fail "$how: the jobs did not start"
        elif [ "$how" = group-int ]; then
            kill -INT -- "-$runner"
        else
            kill -TERM "$runner"
        fi
        if stopped_within 30 "$runner"; then
            [ "$stopped_status" -eq 130 ] || fail "$how: status $stopped_status, not 130"
        else
            fail "$how: quorl-batch did not stop"
        fi
        no_job_left "$how" "$dir"
        [ -e "$out/slow.rank" ] && fail "$how: the interrupted job left a ranking"
        [ -n "$(hidden_files "$out")" ] && fail "$how: temporary files left: $(hidden_files "$out")"
        same_ranking quorl-hits "$dir/quick.bundle" "$out/quick.rank" -a 0.999999
        grep -q -- --resume "$dir/stderr-$how" || fail "$how: no word of --resume"
        grep -v '^quorl-batch: ' "$dir/stderr-$how" > "$dir/noise" && fail "$how: noise on standard error: $(cat "$dir/noise")"
        [ "$(index_line "$out" slow | cut -f3)" = interrupted ] || fail "$how: index.tsv: $(cat "$out/index.tsv")"
    done

    # A SIGTERM at any moment of the start, GNU parallel's first moments
    # included: the run stops at once, and leaves nothing behind. "now" is
    # before quorl-batch even starts; "list" is while it reads its list,
    # which it is still waiting for.
    local delay when
    for delay in now list 0 0.05 0.1 0.2 0.3 0.4 0.6; do
        out=$dir/out-early-$delay
        case $delay in
            now) when="SIGTERM at once" ;;
            list) when="SIGTERM while the list is read" ;;
            *) when="SIGTERM after $delay s" ;;
        esac
        if [ "$delay" = list ]; then
            rm -f "$dir/list"
            mkfifo "$dir/list"
            exec {list_fd}<> "$dir/list"
            "$batch" --list "$dir/list" quorl-hits "$out" -- -a 0.999999 2> "$dir/stderr-early" {list_fd}>&- &
        else
            "$batch" quorl-hits "$out" "$dir/slow.bundle" -- -a 0.999999 2> "$dir/stderr-early" &
        fi
        runner=$!
        case $delay in
            now) ;;
            list) wait_for 60 reads_the_list "$runner" "$dir/list" || fail "quorl-batch did not open its list" ;;
            *) sleep "$delay" ;;
        esac
        kill -TERM "$runner"
        if [ "$delay" = list ]; then
            # The list ends, with no path in it, once the signal has come.
            wait_for 60 eval '[ -z "$(pending_signals "$runner")" ]' || fail "the SIGTERM was never taken"
            exec {list_fd}>&-
        fi
        # 143: the signal came before quorl-batch could catch one.
        if stopped_within 60 "$runner"; then
            [ "$stopped_status" -eq 130 ] || [ "$stopped_status" -eq 143 ] ||
                fail "$when: status $stopped_status, not 130"
        else
            fail "$when: quorl-batch did not stop"
        fi
        no_job_left "$when" "$dir"
        [ -z "$(hidden_files "$out" 2> /dev/null)" ] || fail "$when left $(hidden_files "$out")"
        [ -z "$(ls -A "$TMPDIR")" ] || fail "$when left $(ls -A "$TMPDIR") in the temporary folder"
        grep -v '^quorl-batch: ' "$dir/stderr-early" > "$dir/noise" 2> /dev/null &&
            fail "$when: noise: $(cat "$dir/noise")"
        rm -f "$dir/stderr-early"
    done

    # quorl-batch killed outright: its jobs stop all the same, and the next
    # run into that OUTDIR removes what the killed one left.
    out=$dir/out-killed
    "$batch" --jobs 2 quorl-hits "$out" "$dir/slow.bundle" "$dir/quick.bundle" -- -a 0.999999 2> /dev/null &
    runner=$!
    if wait_for 60 slow_running_and_quick_ranked "$dir" "$out"; then
        kill -KILL "$runner"
        wait "$runner" 2> /dev/null
        wait_for 10 eval '! ranking "$dir/slow.bundle"' || fail "kill -9: the jobs run on"
        no_job_left "kill -9" "$dir"
        [ -n "$(hidden_files "$out")" ] && [ -n "$(ls -A "$TMPDIR")" ] ||
            fail "kill -9: nothing left behind to clean up (the test's premise)"
        cp "$examples/small.bundle" "$dir/slow.bundle"
        "$batch" --resume quorl-hits "$out" "$dir/slow.bundle" "$dir/quick.bundle" -- -a 0.999999 ||
            fail "kill -9, then --resume: status $?"
        [ -z "$(hidden_files "$out")" ] || fail "kill -9, then --resume: $(hidden_files "$out") stays"
        [ -z "$(ls -A "$TMPDIR")" ] || fail "kill -9, then --resume: $(ls -A "$TMPDIR") stays in the temporary folder"
        same_ranking quorl-hits "$dir/slow.bundle" "$out/slow.rank" -a 0.999999
    else
        fail "kill -9: the jobs did not start"
    fi
}

# Each refusal: status 2, a message, and nothing run: no output, no marker
# file, the bundle untouched. "refuse EXPECTED-WORDS ARGUMENT..."
test_refusals() {
    local dir=$tmp/refuse
    mkdir -p "$dir/tools-elsewhere" "$dir/no-parallel"
    cp "$examples/small.bundle" "$dir/b.bundle"
    echo file > "$dir/a-file"
    printf ':\n' > "$dir/hosts-here"
    printf '# nobody\n\n' > "$dir/hosts-none"
    # quorl-batch and its package, as installed, without the tools or the job.
    cp -r "${batch%/*}/../lib" "$dir/"
    cp "$batch" "$dir/tools-elsewhere/"
    mkdir -p "$dir/no-job"
    cp "$batch" "$dir/no-job/"
    ln -s "${batch%/*}/quorl" "$dir/no-job/quorl"
    mkdir -p "$dir/other-parallel"
    printf '#!/bin/sh\necho "parallel: unknown option" >&2\nexit 1\n' > "$dir/other-parallel/parallel"
    chmod +x "$dir/other-parallel/parallel"
    local program
    for program in /usr/bin/*; do
        [ "${program##*/}" = parallel ] || ln -s "$program" "$dir/no-parallel/"
    done
    local cases=(
        "unknown TOOL|$batch rm out b.bundle"
        "unknown TOOL|$batch ../bin/quorl out b.bundle"
        "not installed|$dir/tools-elsewhere/quorl-batch quorl out b.bundle"
        "quorl-batch-job, which runs each job, is missing|$dir/no-job/quorl-batch quorl out b.bundle"
        "GNU parallel is missing|env PATH=$dir/no-parallel $batch quorl out b.bundle"
        "is it GNU parallel|env PATH=$dir/other-parallel:$PATH $batch quorl out b.bundle"
        "cannot create|$batch quorl a-file b.bundle"
        "cannot create|$batch quorl a-file/out b.bundle"
        "positive whole number|$batch --jobs 0 quorl out b.bundle"
        "positive whole number|$batch --jobs x quorl out b.bundle"
        "unknown option|$batch --frob quorl out b.bundle"
        "needs a file|$batch --hosts"
        "go before TOOL|$batch quorl out b.bundle --resume"
        "needs --hosts|$batch --shared quorl out b.bundle"
        "takes letters|$batch --remote-dir a@@b quorl out b.bundle"
        "takes letters|$batch --remote-dir /tmp/{#} quorl out b.bundle"
        "takes letters|$batch --remote-dir {=system(\"touch@@pwned\")=} quorl out b.bundle"
        "cannot read the hosts|$batch --hosts nowhere quorl out b.bundle"
        "lists no host|$batch --hosts hosts-none quorl out b.bundle"
        "this machine|$batch --hosts hosts-here quorl out b.bundle"
        "TOOL and OUTDIR|$batch quorl"
        "standard input|$batch quorl out -"
        "no bundles|$batch quorl out"
        "refuses the options|$batch quorl out b.bundle -- -x"
        "refuses the options|$batch quorl out b.bundle -- -p 1;touch@@pwned"
        "refuses the options|$batch quorl out b.bundle -- -a \$(touch@@pwned)"
        "print no ranking|$batch quorl out b.bundle -- -h"
        "print no ranking|$batch quorl out b.bundle -- --version"
    )
    # Root writes into any folder; anyone else cannot write into this one.
    if [ "$(id -u)" -ne 0 ]; then
        mkdir -p "$dir/read-only"
        chmod a-w "$dir/read-only"
        cases+=("cannot write in|$batch quorl read-only b.bundle")
    fi
    local entry words arguments status
    for entry in "${cases[@]}"; do
        words=${entry%%|*}
        # The arguments split at spaces; an argument's own space is @@.
        read -r -a arguments <<< "${entry#*|}"
        arguments=("${arguments[@]//@@/ }")
        (cd "$dir" && "${arguments[@]}" < /dev/null > "$dir/stdout" 2> "$dir/stderr")
        status=$?
        [ "$status" -eq 2 ] || fail "${entry#*|}: status $status, not 2"
        grep -q "^quorl-batch: .*$words" "$dir/stderr" || fail "${entry#*|}: no '$words' in: $(cat "$dir/stderr")"
        [ -s "$dir/stdout" ] && fail "${entry#*|}: printed on standard output"
        [ -n "$(find "$dir" -name '*.rank' -o -name '*.err' -o -name pwned)" ] && fail "${entry#*|}: something ran"
        cmp -s "$dir/b.bundle" "$examples/small.bundle" || fail "${entry#*|}: the bundle changed"
        rm -rf "$dir/out"
    done
}

# The bar shows when standard error is a terminal, and only then (the runs
# above check that standard error stays empty otherwise).
test_progress_bar_on_a_terminal() {
    local out=$tmp/bar
    script -qec "$(printf '%q ' "$batch" quorl-uniform "$out" "$examples/small.bundle")" /dev/null \
        > "$tmp/terminal" 2>&1 || fail "under a terminal: status $?"
    grep -q '100%' "$tmp/terminal" || fail "no progress bar on a terminal: $(cat -v "$tmp/terminal")"
    same_ranking quorl-uniform "$examples/small.bundle" "$out/small.rank"
}

test_every_tool_ranks_like_a_direct_run
test_hostile_and_shared_names
test_replacement_strings_are_plain_text
test_bad_bundles_fail_alone_and_resume
test_planted_links_are_never_followed
test_a_ranking_not_put_in_place_is_a_failure
test_a_full_disk_is_told_once_a_bundle
test_a_write_error_at_close_is_a_failure
test_a_stopped_rerun_loses_nothing
test_the_longest_names
test_interrupted_run_leaves_no_partial_ranking
test_refusals
test_progress_bar_on_a_terminal

[ -z "$(ls -A "$HOME")" ] || fail "files appeared in the home folder: $(ls -A "$HOME")"
[ -z "$(ls -A "$TMPDIR")" ] || fail "files stayed in the temporary folder: $(ls -A "$TMPDIR")"
if [ "$failures" -gt 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "quorl-batch: every case passed"
