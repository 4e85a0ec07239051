#!/bin/bash
# batch_ssh_test.sh BIN_DIR EXAMPLES_DIR MAKE_BUNDLE
# quorl-batch --hosts over real ssh: an sshd of the test's own on 127.0.0.1
# at a high port, with throwaway keys. That host shares this machine's file
# system, the case where a careless clean-up deletes the inputs. The bundles
# are copied there and back, and then seen in place (--shared); both must
# give the rankings of a local run, with hostile names, options and OUTDIRs,
# and every input must stay as it was, and so must the host's --remote-dir.
# Links planted in OUTDIR are never followed.
# Skipped (status 77) only when sshd cannot start here.
set -u
bin=$1
examples=$2
make_bundle=$3
batch=$bin/quorl-batch
support=$(cd -- "$(dirname -- "$0")/../support" && pwd)

skip() {
    echo "SKIPPED: $*"
    echo "SKIPPED: $*" >&2
    exit 77
}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

tmp=$(mktemp -d)
sshd_pid=
# Only this shell cleans up, not a child of it that a signal meets before its
# exec.
stop() {
    [ "$BASHPID" = "$$" ] || return 0
    [ -n "$sshd_pid" ] && kill "$sshd_pid" 2> /dev/null && wait "$sshd_pid" 2> /dev/null
    rm -rf -- "$tmp"
}
trap stop EXIT

sshd=/usr/sbin/sshd
[ -x "$sshd" ] || skip "no $sshd: install openssh-server (scripts/install-deps.sh does)"
for program in ssh ssh-keygen rsync parallel; do
    command -v "$program" > /dev/null || { echo "FAIL: $program is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# The server: its host key, the client's key, and a config of its own.
ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key" || exit 1
ssh-keygen -q -t ed25519 -N '' -f "$tmp/client_key" || exit 1
cp "$tmp/client_key.pub" "$tmp/authorized_keys"
# sshd run as root wants its privilege separation folder.
[ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd

write_configs() {
    cat > "$tmp/sshd_config" <<EOF
Port $1
ListenAddress 127.0.0.1
HostKey $tmp/host_key
AuthorizedKeysFile $tmp/authorized_keys
PidFile $tmp/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
MaxStartups 100:30:200
MaxSessions 100
EOF
    # batchhost is the server; deadhost a port where nothing listens. The
    # jobs share the test's one connection to batchhost when it is open.
    cat > "$tmp/ssh_config" <<EOF
Host batchhost
  Port $1
Host deadhost
  Port 1
Host *
  HostName 127.0.0.1
  User $(id -un)
  IdentityFile $tmp/client_key
  IdentitiesOnly yes
  StrictHostKeyChecking no
  UserKnownHostsFile $tmp/known_hosts
  BatchMode yes
  LogLevel ERROR
  ControlMaster no
  ControlPath $tmp/cm-%C
EOF
}

listening() {
    (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null
}

# A random high port; another is tried when sshd cannot bind it.
started=false
for attempt in 1 2 3 4 5; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    write_configs "$port"
    "$sshd" -D -f "$tmp/sshd_config" -E "$tmp/sshd.log" &
    sshd_pid=$!
    for wait in $(seq 100); do
        listening "$port" && break
        kill -0 "$sshd_pid" 2> /dev/null || break
        sleep 0.1
    done
    if kill -0 "$sshd_pid" 2> /dev/null && listening "$port"; then
        started=true
        break
    fi
    kill "$sshd_pid" 2> /dev/null
    wait "$sshd_pid" 2> /dev/null
    sshd_pid=
done
[ "$started" = true ] || skip "sshd does not start on 127.0.0.1: $(tail -n 3 "$tmp/sshd.log" 2> /dev/null)"
ssh -F "$tmp/ssh_config" batchhost true 2> "$tmp/login.log" ||
    skip "sshd runs on 127.0.0.1 but takes no login: $(tail -n 3 "$tmp/login.log") $(tail -n 3 "$tmp/sshd.log")"
export PARALLEL_SSH="ssh -F $tmp/ssh_config"
ssh -F "$tmp/ssh_config" -o ControlMaster=yes -N batchhost &
master_pid=$!
trap '[ "$BASHPID" = "$$" ] && kill "$master_pid" 2> /dev/null; wait "$master_pid" 2> /dev/null; stop' EXIT

# The bundles: the examples, a generated one, one cut short, hostile names,
# and two in different folders with the same name.
in=$tmp/in
mkdir -p "$in/one" "$in/two"
cp "$examples/minimal.bundle" "$examples/small.bundle" "$in/"
"$make_bundle" S 1 > "$in/generated.bundle" || { echo "FAIL: $make_bundle does not run" >&2; exit 1; }
head -n 3 "$examples/small.bundle" > "$in/cut.bundle"
for name in 'a b.bundle' '$(touch pwned).bundle' ';rm.bundle' "q'uote\"s.bundle" $'new\nline.bundle' '-dash.bundle' \
            '{#}{=system("touch pwned")=}.bundle' '{1}{}.bundle'; do
    cp "$examples/small.bundle" "$in/$name"
done
cp "$examples/minimal.bundle" "$in/one/x.bundle"
cp "$examples/small.bundle" "$in/two/x.bundle"
# A folder whose name holds a newline, a quote and a space.
mkdir "$in/new"$'\n'"line 'folder"
cp "$examples/small.bundle" "$in/new"$'\n'"line 'folder/deep.bundle"
checksums() {
    (cd "$in" && find . -print0 | sort -z | xargs -0 sha256sum 2>&1)
}
before=$(checksums)
mapfile -d '' bundles < <(find "$in" -type f -print0)
echo batchhost > "$tmp/hosts"

# The outputs of two runs are the same files with the same bytes.
same_outputs() {
    local expected=$1 actual=$2 what=$3
    if ! diff <(cd "$expected" && ls -Ab | grep -v joblog) <(cd "$actual" && ls -Ab | grep -v joblog) > /dev/null; then
        fail "$what: other files than a local run: $(cd "$actual" && ls -Ab)"
        return
    fi
    local file
    while IFS= read -r -d '' file; do
        cmp -s "$expected/$file" "$actual/$file" || fail "$what: $file differs from a local run"
    done < <(cd "$expected" && find . -type f ! -name joblog -print0)
}

# Options and OUTDIRs with GNU parallel's replacement strings reach the
# tool and the file system as they were given, here and on the host.
tool_options=(-p 17 -a '0.85{=system("touch pwned")=}' -t '1e-10{#}')
cd "$tmp" || exit 1
"$batch" -0 --list <(printf '%s\0' "${bundles[@]}") quorl "$tmp/local" -- "${tool_options[@]}" 2> /dev/null
status=$?
[ "$status" -eq 1 ] || fail "local run: status $status, not 1 (one bundle is cut short)"
[ "$(find "$tmp/local" -name '*.rank' -printf x | wc -c)" -eq $((${#bundles[@]} - 1)) ] || fail "local run: rankings missing"
cmp -s <("$bin/quorl" "${tool_options[@]}" "$in/small.bundle") "$tmp/local/small.rank" || fail "local run: not the tool's ranking"

mkdir "$tmp/remote"
for mode in copied shared; do
    options=(--hosts "$tmp/hosts" --jobs 4)
    [ "$mode" = shared ] && options+=(--shared)
    [ "$mode" = copied ] && options+=(--remote-dir "$tmp/remote")
    out="$tmp/$mode{1}{=system(\"touch pwned\")=}"
    "$batch" "${options[@]}" -0 --list <(printf '%s\0' "${bundles[@]}") quorl "$out" -- "${tool_options[@]}" \
        > "$tmp/stdout" 2> "$tmp/stderr"
    status=$?
    [ "$status" -eq 1 ] || fail "$mode: status $status, not 1: $(cat "$tmp/stderr")"
    grep -qF "$in/cut.bundle: quorl: " "$tmp/stderr" || fail "$mode: the summary misses cut.bundle: $(cat "$tmp/stderr")"
    [ -s "$tmp/stdout" ] && fail "$mode: quorl-batch printed on standard output"
    same_outputs "$tmp/local" "$out" "$mode"
    [ "$(grep -c "	batchhost	" "$out/joblog")" -eq ${#bundles[@]} ] || fail "$mode: not every job ran on batchhost"
    [ "$(checksums)" = "$before" ] || fail "$mode: the input bundles changed: $(diff <(echo "$before") <(checksums))"
done
# The host's folder of copies is left as it was found: there, and empty.
[ -d "$tmp/remote" ] || fail "the clean-up on the host removed the --remote-dir"
[ -z "$(ls -A "$tmp/remote" 2> /dev/null)" ] || fail "copies stayed on the host: $(find "$tmp/remote")"
[ -z "$(find "$tmp" -name pwned)" ] && [ ! -e "$HOME/pwned" ] || fail "a file name was run as shell code"

# Links planted in OUTDIR, for both ways of running on a host: the job log
# at a file of the user's, small.rank at a folder, cut.err dangling. None is
# followed; each output is a file of its own.
for mode in copied shared; do
    out=$tmp/planted-$mode victim=$tmp/victim-$mode
    mkdir -p "$out" "$victim/folder"
    echo secret > "$victim/secret"
    ln -s "$victim/secret" "$out/joblog"
    ln -s "$victim/folder" "$out/small.rank"
    ln -s "$victim/made-for-cut" "$out/cut.err"
    options=(--hosts "$tmp/hosts")
    [ "$mode" = shared ] && options+=(--shared)
    [ "$mode" = copied ] && options+=(--remote-dir "$tmp/remote")
    "$batch" "${options[@]}" quorl "$out" "$in/small.bundle" "$in/cut.bundle" -- -p 17 2> "$tmp/stderr"
    status=$?
    [ "$status" -eq 1 ] || fail "$mode, planted links: status $status, not 1: $(cat "$tmp/stderr")"
    [ "$(cat "$victim/secret")" = secret ] || fail "$mode: the planted joblog link was followed"
    [ "$(ls -A "$victim")" = "folder$(printf '\nsecret')" ] && [ -z "$(ls -A "$victim/folder")" ] ||
        fail "$mode: files appeared through planted links: $(find "$victim")"
    for file in joblog small.rank cut.err; do
        [ -f "$out/$file" ] && [ ! -L "$out/$file" ] || fail "$mode: $file is not a file of its own"
    done
    cmp -s <("$bin/quorl" -p 17 "$in/small.bundle") "$out/small.rank" || fail "$mode: small.rank is not the tool's ranking"
    grep -q "exit status 1" "$out/cut.err" || fail "$mode: cut.err holds $(cat "$out/cut.err")"
done

# A copying run killed outright leaves its folder on the host; the next run
# into that OUTDIR removes it, and nothing else there.
sh "$support/slow_bundle.sh" > "$tmp/slow.bundle"
mkdir -p "$tmp/remote-killed/keep"
"$batch" --hosts "$tmp/hosts" --remote-dir "$tmp/remote-killed" quorl-hits "$tmp/killed" "$tmp/slow.bundle" \
    -- -a 0.999999 2> /dev/null &
runner=$!
# jobs_in FOLDER: the processes working in FOLDER or below it.
jobs_in() {
    local cwd
    for cwd in /proc/[0-9]*/cwd; do
        case $(readlink "$cwd" 2> /dev/null) in "$1"/*) cwd=${cwd#/proc/}; echo "${cwd%/cwd}" ;; esac
    done
}
tries=1200
until [ -n "$(jobs_in "$tmp/remote-killed")" ] || [ "$tries" -eq 0 ]; do sleep 0.05; tries=$((tries - 1)); done
[ "$tries" -gt 0 ] || fail "the killed run's job did not start on the host"
kill -KILL "$runner"
wait "$runner" 2> /dev/null
# The job on the host outlives its ssh; the test ends it.
for left in $(jobs_in "$tmp/remote-killed"); do kill "$left"; done
[ -n "$(ls -A "$tmp/remote-killed" | grep -v keep)" ] || fail "kill -9 left nothing on the host (the test's premise)"
"$batch" --hosts "$tmp/hosts" --remote-dir "$tmp/remote-killed" quorl "$tmp/killed" "$in/small.bundle" 2> "$tmp/stderr" ||
    fail "the run after a kill -9: status $?: $(cat "$tmp/stderr")"
[ "$(ls -A "$tmp/remote-killed")" = keep ] || fail "the killed run's folder stayed on the host: $(ls -A "$tmp/remote-killed")"

# A host that cannot be reached: every bundle fails with a NAME.err that
# says so, and still nothing is lost.
echo deadhost > "$tmp/dead-hosts"
"$batch" --hosts "$tmp/dead-hosts" quorl "$tmp/dead" "$in/small.bundle" "$in/minimal.bundle" 2> "$tmp/stderr"
status=$?
[ "$status" -eq 1 ] || fail "unreachable host: status $status, not 1"
for name in small minimal; do
    [ -e "$tmp/dead/$name.rank" ] && fail "unreachable host: $name.rank"
    grep -q "no ranking came back.*deadhost" "$tmp/dead/$name.err" 2> /dev/null ||
        fail "unreachable host: $name.err does not say why"
done
[ "$(checksums)" = "$before" ] || fail "unreachable host: the input bundles changed"

if [ "$failures" -gt 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "quorl-batch over ssh: every case passed"
