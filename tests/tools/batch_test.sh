#!/bin/bash
# batch_test.sh BIN_DIR EXAMPLES_DIR MAKE_BUNDLE TOOL...
# quorl-batch on this machine, with the real GNU parallel: its rankings are
# the tools' own, byte for byte; hostile file names are never run as shell
# code; a bad bundle fails alone; --resume, an interrupted run, the refusals
# before anything runs, and the progress bar.
set -u
bin=$1
examples=$2
make_bundle=$3
shift 3
tools=("$@")
batch=$bin/quorl-batch

tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT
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

    # Found again on a resumed run: nothing is ranked anew.
    (cd "$dir" && "$batch" --resume quorl-uniform out-operands "${operands[@]}") ||
        fail "resumed run of the hostile names: status $?"
    [ "$(job_lines "$dir/out-operands/joblog")" -eq 12 ] || fail "a resumed run ranked bundles again"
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

# A bundle whose ranking takes minutes: a ring of links, where each step only
# shifts the scores by one, ranked with alpha near 1 by its hitscores.
write_slow_bundle() {
    awk -v n=20000 'BEGIN {
        for (i = 0; i < n; i++) printf "%sr%d", (i ? " " : ""), i; print ""
        printf "1 "; for (i = 1; i < n; i++) printf "0 "; print ""
        print ""; print ""; print ""; print ""; print ""
        for (i = 0; i < n; i++) printf "%s1", (i ? " " : ""); print ""
        for (j = 0; j < n; j++) printf "%s%d", (j ? " " : ""), (j - 1 + n) % n; print ""
        for (j = 0; j <= n; j++) printf "%s%d", (j ? " " : ""), j; print ""
    }' > "$1"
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

# The largest bundle's job (the first) is running: its ranking is under way
# in the run's own folder.
first_job_running() {
    compgen -G "$1/.quorl-batch.*/1.rank" > /dev/null
}

slow_running_and_quick_ranked() {
    first_job_running "$1" && [ -f "$1/quick.rank" ]
}

# Interrupted as a terminal's Ctrl-C (SIGINT to the process group) and as a
# SIGTERM to the runner alone: the running job stops, leaves no ranking and no
# temporary file, the finished one keeps its ranking, status 130.
test_interrupted_run_leaves_no_partial_ranking() {
    local dir=$tmp/interrupt
    mkdir -p "$dir"
    write_slow_bundle "$dir/slow.bundle"
    cp "$examples/small.bundle" "$dir/quick.bundle"
    local how out runner status
    for how in group-int runner-term; do
        out=$dir/out-$how
        # A background job ignores SIGINT; a command run from a terminal does not.
        setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die' \
            "$batch" --jobs 2 quorl-hits "$out" "$dir/slow.bundle" "$dir/quick.bundle" -- -a 0.999999 \
            2> "$dir/stderr-$how" &
        runner=$!
        if ! wait_for 60 slow_running_and_quick_ranked "$out"; then
            fail "$how: the jobs did not start"
        elif [ "$how" = group-int ]; then
            kill -INT -- "-$runner"
        else
            kill -TERM "$runner"
        fi
        if wait_for 30 eval '! kill -0 "$runner" 2> /dev/null'; then
            wait "$runner"
            status=$?
            [ "$status" -eq 130 ] || fail "$how: status $status, not 130"
        else
            fail "$how: quorl-batch did not stop"
        fi
        local left
        for left in $(pgrep -f "$dir/slow.bundle"); do
            fail "$how: a job is still running"
            kill "$left"
        done
        [ -e "$out/slow.rank" ] && fail "$how: the interrupted job left a ranking"
        [ -n "$(find "$out" -name '.*' -type f)" ] && fail "$how: temporary files left: $(ls -A "$out")"
        same_ranking quorl-hits "$dir/quick.bundle" "$out/quick.rank" -a 0.999999
        grep -q -- --resume "$dir/stderr-$how" || fail "$how: no word of --resume"
    done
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
