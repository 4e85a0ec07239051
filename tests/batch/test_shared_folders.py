"""quorl-batch end to end, with the real GNU parallel, in the places a
hostile co-user shares: folders another user can rename entries in, links
and files planted in a sticky OUTDIR, a full TMPDIR, a second run at once,
paths through a link, a --resume of another run. The other user is a real
unprivileged account the test makes and removes (as root; skipped
otherwise), racing the run as an attacker would.

QUORL_BATCH runs these on another runner (an earlier one, say)."""

import contextlib
import os
import pathlib
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import uuid

import pytest

from conftest import BATCH, BIN_DIR
from polling import wait_for

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
SMALL = os.path.join(EXAMPLES, "small.bundle")
MINIMAL = os.path.join(EXAMPLES, "minimal.bundle")
root_only = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to make another user")


def tool(name, bundle, *options):
    return subprocess.run([os.path.join(BIN_DIR, name), *options, bundle], capture_output=True, check=True).stdout


def batch(*args, cwd=None, env=None, **kw):
    return subprocess.run([BATCH, *map(str, args)], cwd=cwd, env=env, capture_output=True, **kw)


def index(out):
    lines = (out / "index.tsv").read_text().splitlines()[1:]
    return {f.split("\t")[0]: f.split("\t")[2] for f in lines}


@pytest.fixture
def tmpdir_env(tmp_path):
    """A TMPDIR of the test's own: every case checks that nothing stays."""
    tmp = tmp_path / "tmpdir"
    tmp.mkdir()
    return tmp, dict(os.environ, TMPDIR=str(tmp), HOME=str(tmp_path))


@pytest.fixture
def shared():
    """A folder like /tmp, root's and sticky, in a folder of the test's own
    that the other user can reach."""
    base = tempfile.mkdtemp()
    os.chmod(base, 0o755)
    folder = os.path.join(base, "shared")
    os.mkdir(folder)
    os.chmod(folder, 0o1777)
    yield pathlib.Path(folder)
    shutil.rmtree(base)


@pytest.fixture
def other_user():
    """A real unprivileged user, removed at the end: (uid, gid)."""
    if os.geteuid() != 0 or shutil.which("useradd") is None:
        pytest.skip("needs root and useradd to make another user")
    name = "qb" + uuid.uuid4().hex[:10]
    subprocess.run(["useradd", "-M", "-U", "-s", "/usr/sbin/nologin", name], check=True)
    try:
        entry = pwd.getpwnam(name)
        yield entry.pw_uid, entry.pw_gid
    finally:
        subprocess.run(["userdel", name], check=False)


@contextlib.contextmanager
def as_user(user, code, *args):
    """Runs the Python CODE as USER in the background, for as long as the
    block lasts; it starts its work only once it has said "ready"."""
    uid, gid = user
    process = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], user=uid, group=gid, extra_groups=[],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().strip() == "ready", process.stderr.read()
        yield process
    finally:
        process.kill()
        process.wait()


# The attacker of a folder they can rename entries in: each run folder of
# the victim's is renamed away and a link to the attacker's folder put in
# its place, where each job's file is a link to the victim's file.
SWAP_RUN_FOLDER = r"""
import os, sys
out, lure, victim_file = sys.argv[1:]
for seq in range(1, 50):
    os.symlink(victim_file, f"{lure}/{seq}.rank")
print("ready", flush=True)
while True:
    for name in os.listdir(out):
        if name.startswith(".quorl-batch.") and not name.endswith(".gone"):
            try:
                os.rename(f"{out}/{name}", f"{out}/{name}.gone")
                os.symlink(lure, f"{out}/{name}")
            except OSError:
                pass
"""

# The attacker of OUTDIR/joblog: their own file and a link to the victim's
# file, swapped for each other as fast as renameat2 can.
SWAP_JOBLOG = r"""
import ctypes, os, sys
out, victim_file = sys.argv[1:]
libc = ctypes.CDLL(None, use_errno=True)
with open(f"{out}/joblog", "w") as f:
    f.write("Seq\tHost\n")
os.symlink(victim_file, f"{out}/joblog.swap")
print("ready", flush=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
while True:
    libc.renameat2(AT_FDCWD, f"{out}/joblog".encode(), AT_FDCWD, f"{out}/joblog.swap".encode(), RENAME_EXCHANGE)
"""


def runs_own_text(path):
    """The text of PATH if it is a file of the run's (root's) own: what the
    run wrote, not what a link of the attacker's leads to."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return ""
    with os.fdopen(fd) as f:
        return f.read() if os.fstat(fd).st_uid == 0 else ""


def victims_file(shared):
    home = shared.parent / "victim"
    home.mkdir(exist_ok=True)
    precious = home / "precious"
    precious.write_text("precious\n")
    os.chmod(precious, 0o600)
    return precious


@pytest.mark.parametrize("made", ["group-writable", "by the other user"])
def test_an_outdir_another_user_can_rename_in_is_refused(tmp_path, other_user, shared, tmpdir_env, made):
    uid, gid = other_user
    precious = victims_file(shared)
    out = shared / "out"
    out.mkdir()
    if made == "group-writable":
        os.chown(out, 0, gid)
        os.chmod(out, 0o2770)
    else:
        os.chown(out, uid, gid)
        os.chmod(out, 0o777)
    lure = shared / "lure"
    lure.mkdir()
    os.chown(lure, uid, gid)
    with as_user(other_user, SWAP_RUN_FOLDER, out, lure, precious):
        for _ in range(5):
            done = batch("--jobs", 1, "quorl", out, SMALL, env=tmpdir_env[1])
            assert done.returncode == 2, done.stderr
            assert b"can be changed by another user" in done.stderr
    assert precious.read_text() == "precious\n"
    assert not (out / "small.rank").exists() or not (out / "small.rank").is_symlink()
    assert os.listdir(tmpdir_env[0]) == []


@pytest.mark.parametrize("outdir_mode", [0o1777, 0o2770])
def test_resume_never_copies_a_swapped_joblog(tmp_path, other_user, shared, tmpdir_env, outdir_mode):
    uid, gid = other_user
    precious = victims_file(shared)
    out = shared / "out"
    out.mkdir()
    os.chown(out, 0, gid)
    os.chmod(out, outdir_mode)
    statuses = set()
    with as_user(other_user, SWAP_JOBLOG, out, precious):
        for _ in range(8):
            statuses.add(batch("--resume", "quorl", out, SMALL, env=tmpdir_env[1]).returncode)
            assert "precious" not in runs_own_text(out / "joblog")
    # A sticky OUTDIR is the caller's to use, a group-writable one is refused.
    assert statuses == ({0} if outdir_mode & 0o1000 else {2})
    assert precious.read_text() == "precious\n" and precious.stat().st_mode & 0o777 == 0o600


def test_resume_ranks_again_what_another_user_planted(other_user, shared, tmpdir_env):
    out = shared
    shutil.copy(SMALL, out.parent / "small.bundle")
    shutil.copy(MINIMAL, out.parent / "first.bundle")
    assert batch("quorl", out, out.parent / "first.bundle", env=tmpdir_env[1]).returncode == 0
    uid, gid = other_user
    subprocess.run(["sh", "-c", "echo 'apple 1.000000' > \"$1\"", "sh", str(out / "small.rank")], user=uid,
                   group=gid, extra_groups=[], check=True)
    done = batch("--resume", "quorl", out, out.parent / "first.bundle", out.parent / "small.bundle",
                 env=tmpdir_env[1])
    assert done.returncode == 0, done.stderr
    assert (out / "small.rank").read_bytes() == tool("quorl", SMALL)
    assert (out / "small.rank").stat().st_uid == 0
    assert index(out) == {"first": "skipped", "small": "ranked"}


def test_a_planted_err_costs_no_good_ranking(other_user, shared, tmpdir_env):
    uid, gid = other_user
    out = shared
    for name in ("good", "other"):
        shutil.copy(SMALL, out.parent / f"{name}.bundle")
    subprocess.run(["sh", "-c", 'echo planted > "$1/good.err" && mkdir "$1/other.err"', "sh", str(out)],
                   user=uid, group=gid, extra_groups=[], check=True)
    done = batch("quorl", out, out.parent / "good.bundle", out.parent / "other.bundle", env=tmpdir_env[1])
    assert done.returncode == 0, done.stderr
    assert done.stderr == b""
    for name in ("good", "other"):
        assert (out / f"{name}.rank").read_bytes() == tool("quorl", SMALL)
    assert index(out) == {"good": "ranked", "other": "ranked"}


@contextlib.contextmanager
def tmpfs(folder, size):
    """A real tmpfs of SIZE at FOLDER for the block (the test is skipped
    where none can be mounted)."""
    folder.mkdir(exist_ok=True)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "quorl-batch-test", str(folder)]).returncode:
        pytest.skip("cannot mount a tmpfs here")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)])


def fill(path, room=0):
    """Fills the disk of PATH, but for ROOM bytes."""
    free = os.statvfs(path.parent).f_bavail * os.statvfs(path.parent).f_frsize - room
    with open(path, "wb", buffering=0) as f:
        with contextlib.suppress(OSError):
            while free > 0:
                free -= f.write(b"\0" * min(4096, free))


@root_only
@pytest.mark.parametrize("room", [0, 16 * 1024])
def test_a_full_tmpdir_keeps_every_ranking(tmp_path, room):
    with tmpfs(tmp_path / "tmpdir", "120k") as tmp:
        bundles = tmp_path / "in"
        bundles.mkdir()
        paths = []
        for i in range(400):
            paths.append(bundles / f"b{i}.bundle")
            shutil.copy(MINIMAL, paths[-1])
        listed = tmp_path / "list"
        listed.write_bytes(b"".join(bytes(p) + b"\0" for p in paths))
        out = tmp_path / "out"
        assert batch("-0", "--list", listed, "quorl", out, env=dict(os.environ, TMPDIR=str(tmp_path))).returncode == 0
        # TMPDIR with room for a part of the run's own files at most.
        fill(tmp / "filler", room)
        done = batch("-0", "--list", listed, "quorl", out, env=dict(os.environ, TMPDIR=str(tmp)))
        ranking = tool("quorl", MINIMAL)
        for i in range(400):
            assert (out / f"b{i}.rank").read_bytes() == ranking, f"b{i}"
            assert not (out / f"b{i}.err").exists()
        states = set(index(out).values())
        assert states <= {"ranked", "not run"}
        assert done.returncode == (1 if "not run" in states else 0), done.stderr
        if room == 0:
            assert states == {"not run"}
        assert os.listdir(tmp) == ["filler"]


def test_a_path_through_a_link_ranks_the_file_the_tools_read(tmp_path, tmpdir_env):
    (tmp_path / "real" / "sub").mkdir(parents=True)
    os.symlink("real/sub", tmp_path / "sym")
    shutil.copy(SMALL, tmp_path / "real" / "q.bundle")
    shutil.copy(MINIMAL, tmp_path / "q.bundle")
    done = batch("quorl", "out", "sym/../q.bundle", cwd=tmp_path, env=tmpdir_env[1])
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / "q.rank").read_bytes() == tool("quorl", str(tmp_path / "sym/../q.bundle"))
    assert (tmp_path / "out" / "q.rank").read_bytes() == tool("quorl", SMALL)


def test_resume_refuses_the_rankings_of_another_tool_or_options(tmp_path, tmpdir_env):
    out = tmp_path / "out"
    env = tmpdir_env[1]
    assert batch("quorl", out, SMALL, MINIMAL, "--", "-p", "17", env=env).returncode == 0
    assert batch("--resume", "quorl", out, SMALL, MINIMAL, "--", "-p", "17", env=env).returncode == 0
    for other in (["quorl", "--", "-p", "5"], ["quorl-uniform", "--", "-p", "17"]):
        before = (out / "small.rank").read_bytes()
        done = batch("--resume", other[0], out, SMALL, MINIMAL, *other[1:], env=env)
        assert done.returncode == 2 and b"made otherwise" in done.stderr, done.stderr
        assert (out / "small.rank").read_bytes() == before
        done = batch("--resume", "--force", other[0], out, SMALL, MINIMAL, *other[1:], env=env)
        assert done.returncode == 0, done.stderr
        assert (out / "small.rank").read_bytes() == tool(other[0], SMALL, *other[2:])
        assert index(out) == {"small": "ranked", "minimal": "ranked"}
    assert "quorl-uniform\t" in (out / "settings.tsv").read_text()


def write_slow_bundle(path):
    """A bundle that quorl-hits ranks for minutes at alpha 0.999999."""
    with open(path, "wb") as f:
        subprocess.run(["sh", os.path.join(os.path.dirname(__file__), "..", "support", "slow_bundle.sh")],
                       stdout=f, check=True)


def tool_pids(bundle):
    """The quorl-hits processes that rank BUNDLE."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
            if words[0].endswith(b"/quorl-hits") and os.fsencode(str(bundle)) in words:
                found.append(int(pid))
    return found


# A guard against a hang only.
EVENT_SECONDS = 120


def test_one_run_at_a_time_and_a_killed_run_leaves_nothing_to_the_next(tmp_path, tmpdir_env):
    tmp, env = tmpdir_env
    slow = tmp_path / "slow.bundle"
    write_slow_bundle(slow)
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    first = subprocess.Popen([BATCH, "quorl-hits", str(out), str(slow), "--", "-a", "0.999999"], env=env,
                             stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: tool_pids(slow), EVENT_SECONDS)
        second = batch("quorl-hits", out, SMALL, "--", "-a", "0.999999", env=env)
        assert second.returncode == 2 and b"under way" in second.stderr, second.stderr
        assert not (out / "small.rank").exists()
        # A run into another OUTDIR leaves the live run's folders alone.
        assert batch("quorl", elsewhere, SMALL, env=env).returncode == 0
        assert len(os.listdir(tmp)) == 1
        first.kill()
        first.wait()
        wait_for(lambda: not tool_pids(slow), EVENT_SECONDS)
    finally:
        first.kill()
        first.wait()
    assert os.listdir(tmp) and any(n.startswith(".quorl-batch.") for n in os.listdir(out))
    assert batch("--resume", "quorl", elsewhere, SMALL, env=env).returncode == 0
    # The next run into OUTDIR, and any run, removes the killed run's folders.
    assert os.listdir(tmp) == []
    assert batch("quorl-hits", out, SMALL, "--", "-a", "0.5", env=env).returncode == 0
    assert not any(n.startswith(".quorl-batch.") for n in os.listdir(out))


def test_a_bundle_swapped_for_a_fifo_fails_alone(tmp_path, tmpdir_env):
    slow, swapped, out = tmp_path / "a-slow.bundle", tmp_path / "b.bundle", tmp_path / "out"
    write_slow_bundle(slow)             # the largest, so the first job
    shutil.copy(SMALL, swapped)
    runner = subprocess.Popen([BATCH, "--jobs", "1", "quorl-hits", str(out), str(slow), str(swapped), "--", "-a",
                               "0.999999"], env=tmpdir_env[1], stderr=subprocess.PIPE)
    try:
        wait_for(lambda: tool_pids(slow), EVENT_SECONDS)
        # Once queued, the bundle becomes a FIFO that no one writes.
        swapped.unlink()
        os.mkfifo(swapped)
        for pid in tool_pids(slow):
            os.kill(pid, signal.SIGKILL)
        assert runner.wait(timeout=300) == 1
        assert "not a regular file" in (out / "b.err").read_text()
        assert "killed by signal KILL" in (out / "a-slow.err").read_text()
    finally:
        # Whatever still waits for a writer gets its end of file.
        with contextlib.suppress(OSError):
            os.close(os.open(swapped, os.O_WRONLY | os.O_NONBLOCK))
        runner.kill()
        runner.wait()


@root_only
def test_a_rerun_on_a_full_outdir_keeps_the_ranking_it_cannot_replace(tmp_path, tmpdir_env):
    with tmpfs(tmp_path / "out", "1m") as out:
        shutil.copy(SMALL, tmp_path / "s1.bundle")
        assert batch("quorl", out, tmp_path / "s1.bundle", env=tmpdir_env[1]).returncode == 0
        fill(out / "filler")
        done = batch("quorl", out, tmp_path / "s1.bundle", env=tmpdir_env[1])
        assert done.returncode == 1
        assert b"cannot write s1.err: No space left on device" in done.stderr, done.stderr
        # Neither a new ranking nor its NAME.err could be written: the old
        # ranking stays, whole.
        assert (out / "s1.rank").read_bytes() == tool("quorl", SMALL)
        assert not (out / "s1.err").exists()
