"""quorl-batch: ranks many query bundles with one quorl tool, one process per
bundle, spread over the cores of this machine or of many machines by an
engine (engine.py). README.md describes the command line and the outputs."""

import contextlib
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from . import cli, naming, outdir as od, plan
from .engine import Engine, JobSpec, RunSpec
from .parallel_engine import ParallelEngine
from .slurm_engine import SlurmEngine


WORK_PREFIX = "quorl-batch."


SIGNALS = {signal.SIGHUP, signal.SIGINT, signal.SIGTERM}


@contextlib.contextmanager
def held_signals():
    """The run's signals wait for the end of the block."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def engine_for(o):
    """The engine class that runs the jobs of the options O."""
    return SlurmEngine if o.slurm else ParallelEngine


def temporary_folder():
    """TMPDIR as the user set it (tempfile's own choice would move on to
    /tmp when TMPDIR is full)."""
    return os.environ.get("TMPDIR") or "/tmp"


class Refusal(Exception):
    """Nothing can be run: the message, exit status 2."""


class Interrupted(Exception):
    pass


def say(*lines):
    for line in lines:
        sys.stderr.write(f"quorl-batch: {line}\n" if not line.startswith("  ") and not line.startswith("quorl-batch:")
                         else line + "\n")
    sys.stderr.flush()


def find_tool(here, name):
    beside = os.path.join(here, name)
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    return shutil.which(name)


def check_tool(o, here):
    """TOOL must be one of the quorl tools and accept the options: run on an
    empty bundle it must refuse the bundle (status 1), not the command line
    (status 2), and not print its help or version instead of a ranking
    (status 0). Returns its path and the version of quorl it reports."""
    if o.tool not in cli.TOOLS:
        raise Refusal(f"unknown TOOL '{o.tool}': it is one of {' '.join(cli.TOOLS)}")
    path = find_tool(here, o.tool)
    if path is None:
        raise Refusal(f"{o.tool} is not installed beside quorl-batch or in PATH")
    if not os.access(os.path.join(here, "quorl-batch-job"), os.X_OK):
        raise Refusal(f"quorl-batch-job, which runs each job, is missing beside quorl-batch in {here}")
    tried = subprocess.run([path, "-j", "1", *o.tool_options, "-"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    message = os.fsdecode(tried.stderr).rstrip("\n")
    if tried.returncode == 0:
        raise Refusal(f"the options after -- make {o.tool} print no ranking: {' '.join(o.tool_options)}")
    if tried.returncode == 2:
        raise Refusal(f"{message}\nquorl-batch: {o.tool} refuses the options after --: {' '.join(o.tool_options)}")
    if tried.returncode != 1:
        raise Refusal(f"{message}\nquorl-batch: {path} does not run (status {tried.returncode})")
    version = subprocess.run([path, "--version"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout
    return path, os.fsdecode(version).split("\n", 1)[0].strip()


def check_hosts(o):
    if o.hosts is None:
        return
    try:
        with open(o.hosts, encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().splitlines()
    except OSError:
        raise Refusal(f"cannot read the hosts file {o.hosts}")
    hosts = [line.strip() for line in lines if line.strip() and not line.strip().startswith("#")]
    if not hosts:
        raise Refusal(f"the hosts file {o.hosts} lists no host")
    o.hosts = os.path.realpath(o.hosts)
    if o.shared:
        return
    if shutil.which("rsync") is None:
        raise Refusal("rsync is missing: the bundles go to the hosts with rsync (Debian's rsync)")
    # ':' is this machine to GNU parallel, which copies nothing there.
    if any(re.fullmatch(r"\s*([0-9]*/)?:\s*", h) for h in hosts):
        raise Refusal(f"{o.hosts} lists ':' (this machine), to which nothing is copied: "
                      "name the machine, or use --shared")


def read_lists(o):
    paths = list(o.bundles)
    lists = list(o.lists)
    if not paths and not lists:
        if sys.stdin.isatty():
            raise cli.UsageError("no bundles: name them, or give their paths on standard input")
        lists = ["-"]
    for name in lists:
        try:
            if name == "-":
                data = sys.stdin.buffer.read()
            else:
                with open(name, "rb") as f:
                    data = f.read()
        except OSError:
            raise Refusal(f"cannot read the list {name}")
        paths += [os.fsdecode(p) for p in data.split(b"\0" if o.null else b"\n") if p]
    if not paths:
        raise Refusal("no bundles to rank")
    for path in paths:
        if path == "":
            raise Refusal("an empty bundle path")
        if path == "-":
            raise Refusal("a bundle cannot be standard input: give its path (--list - reads a list of paths)")
    return paths


class Run:
    """One run into one OUTDIR: its folders, its bundles, their outcomes."""

    def __init__(self, o):
        self.o = o
        self.uid = os.geteuid()
        self.phase = "start"
        self.interrupted = False
        self.engine = None
        self.out_fd = self.run_fd = self.work_lock = None
        self.run_name = self.work = None
        self.placed = set()

    # Signals: before the jobs the run stops where it is; while they run the
    # engine stops them and the run gathers what they left.
    def on_signal(self, signum, frame):
        self.interrupted = True
        if self.phase == "start":
            raise Interrupted()
        if self.phase == "run" and self.engine is not None:
            self.engine.stop()

    def open_folders(self):
        # A signal waits until each folder made is known, to be removed.
        with held_signals():
            self.make_folders()

    def make_folders(self):
        self.out_fd, self.outdir = od.open_outdir(self.o.outdir, self.uid)
        od.lock_outdir(self.out_fd, self.outdir)
        self.run_id, self.run_fd = od.make_run_folder(self.out_fd, self.outdir)
        self.run_name = od.RUN_PREFIX + self.run_id
        self.rundir = f"{self.outdir.rstrip('/')}/{self.run_name}"
        # The work folder in TMPDIR, for the engine's own files. A live run
        # holds a lock on it; it gets its name, and so its place among the
        # folders the next run looks at, only once it is locked.
        try:
            tmp_fd = os.open(temporary_folder(), od.DIR_FLAGS & ~os.O_NOFOLLOW)
            try:
                self.work = tempfile.mkdtemp(prefix="quorl-batch-new.", dir=temporary_folder())
                self.work_lock = os.open(self.work, od.DIR_FLAGS)
                fcntl.flock(self.work_lock, fcntl.LOCK_EX)
                os.rename(os.path.basename(self.work), WORK_PREFIX + self.run_id, src_dir_fd=tmp_fd, dst_dir_fd=tmp_fd)
                self.work = os.path.join(temporary_folder(), WORK_PREFIX + self.run_id)
            finally:
                os.close(tmp_fd)
        except OSError as e:
            raise Refusal(f"cannot make a temporary folder: {od.cause(e)}")

    def dead_runs(self):
        """Removes the folders of the caller's runs that were killed without
        a chance to clean up, in OUTDIR (the lock on it says that no other
        run is under way) and in TMPDIR (the ones no run holds a lock on),
        and returns their ids, for their folders on the hosts."""
        ids = set()
        for name, run_id in od.own_folders(self.out_fd, self.uid, od.RUN_PREFIX):
            if run_id != self.run_id:
                ids.add(run_id)
                od.remove_folder(name, self.out_fd)
        try:
            tmp_fd = os.open(temporary_folder(), od.DIR_FLAGS & ~os.O_NOFOLLOW)
        except OSError:
            return ids
        try:
            for name, run_id in od.own_folders(tmp_fd, self.uid, WORK_PREFIX):
                if run_id != self.run_id and od.unlocked(name, tmp_fd):
                    ids.add(run_id)
                    od.remove_folder(name, tmp_fd)
        finally:
            os.close(tmp_fd)
        return ids

    def earlier(self, name):
        data = od.read_own_file(name, self.out_fd, self.uid)
        return data.decode("utf-8", "surrogateescape") if data else ""

    # -- placing what the jobs left ------------------------------------

    def place_ranking(self, b, seq):
        try:
            od.sync_file(f"{seq}.rank", self.run_fd)
        except OSError as e:
            return self.place_failure(b, f"cannot write {b.name}.rank to the disk: {od.cause(e)}")
        try:
            od.place(f"{seq}.rank", f"{b.name}.rank", self.run_fd, self.out_fd)
        except OSError as e:
            return self.place_failure(b, f"cannot rename a finished {b.name}.rank into place: {od.cause(e)}")
        # An earlier NAME.err goes; one this run cannot remove (another
        # user's, a folder) costs the ranking nothing.
        try:
            od.remove(f"{b.name}.err", self.out_fd)
        except OSError:
            pass
        b.state, b.reason = plan.RANKED, ""

    def place_failure(self, b, reason, seq=None):
        """NAME.err, from the job's SEQ.err or else saying REASON; once it is
        in place, and only then, an earlier NAME.rank goes, so that each
        bundle keeps one of the two."""
        b.state, b.reason = plan.FAILED, reason
        temp = f"{seq}.err" if seq is not None and od.is_own_file(f"{seq}.err", self.run_fd, self.uid) else None
        try:
            if temp is None:
                temp = f"fail.{b.name}" if len(b.name) < 250 else f"fail.{len(self.placed)}"
                od.remove(temp, self.run_fd)
                od.write_file(temp, os.fsencode(f"quorl-batch: {reason}\n"), self.run_fd)
            else:
                od.sync_file(temp, self.run_fd)
            od.place(temp, f"{b.name}.err", self.run_fd, self.out_fd)
        except OSError as e:
            b.reason = f"{reason}; cannot write {b.name}.err: {od.cause(e)}"
            return
        try:
            od.remove(f"{b.name}.rank", self.out_fd)
        except OSError as e:
            b.reason = f"{reason}; cannot remove the earlier {b.name}.rank: {od.cause(e)}"

    def job_done(self, seq, found=None):
        """A job's files are in the run folder: its result goes in place.
        FOUND: its status as the engine heard it, else SEQ.status tells."""
        if seq in self.placed:
            return
        b = self.queued[seq - 1]
        if found is None:
            data = od.read_own_file(f"{seq}.status", self.run_fd, self.uid)
            found = plan.parse_status(os.fsdecode(data)) if data else None
        if found is None:
            return
        self.placed.add(seq)
        status, reason = found
        if status == 0 and od.is_own_file(f"{seq}.rank", self.run_fd, self.uid):
            self.place_ranking(b, seq)
        else:
            self.place_failure(b, reason or "the job's report was lost", seq)

    def gather(self, report):
        """The outcome of each job that was not placed as it ended."""
        for seq, b in enumerate(self.queued, 1):
            self.job_done(seq)
            if seq in self.placed:
                continue
            result = plan.JobResult(ended=report.ended.get(seq), message=report.messages.get(seq, ""))
            state, reason = plan.outcome(result, self.interrupted)
            if state == plan.FAILED:
                self.place_failure(b, reason)
            elif state == plan.NOT_RUN and not self.has_an_output(b):
                # A bundle that had nothing keeps a NAME.err that says why.
                self.place_failure(b, reason)
                b.state = plan.NOT_RUN
            else:
                b.state, b.reason = state, reason

    def has_an_output(self, b):
        return od.exists(f"{b.name}.rank", self.out_fd) or od.exists(f"{b.name}.err", self.out_fd)

    # -- the run ----------------------------------------------------------

    def classify(self, bundles):
        """A bundle that is missing, a folder or unreadable never becomes a
        job: its NAME.err says why."""
        ready = []
        for b in bundles:
            if b.state:
                continue
            try:
                st = os.stat(b.path)
            except OSError:
                st = None
            problem = plan.problem_of(st)
            if problem is None and not os.access(b.path, os.R_OK):
                problem = "cannot be read"
            if problem:
                self.place_failure(b, problem)
            else:
                b.size = st.st_size
                ready.append(b)
        return ready

    def main(self, paths, tool_path, version):
        o = self.o
        self.open_folders()
        self.engine = engine_for(o)(self.work, o)
        dead = self.dead_runs()
        bundles = [plan.Bundle(g, f, n) for g, f, n in naming.name_bundles(paths, os.getcwd())]
        settings = plan.parse_settings(self.earlier("settings.tsv"))
        queued, mismatched = plan.queue(
            bundles, o.resume, lambda name: od.is_own_file(f"{name}.rank", self.out_fd, self.uid),
            lambda name: plan.same_settings(settings.get(name), o.tool, o.tool_options), o.force)
        if mismatched and not o.force:
            b = mismatched[0]
            made = settings.get(b.name)
            how = f"{made[0]} {' '.join(made[2])}".strip() if made else "a run that left no record"
            raise Refusal(f"--resume: {len(mismatched)} rankings in {self.outdir} were made otherwise "
                          f"({b.name}.rank by {how}): rank them again with --resume --force, "
                          "or use another OUTDIR")
        self.queued = plan.largest_first(self.classify(queued), lambda b: b.size)
        settings = plan.settings_at_start(settings, self.queued, lambda name: od.exists(f"{name}.rank", self.out_fd),
                                          o.tool, version, o.tool_options)
        try:
            od.write_out("settings.tsv", os.fsencode(plan.settings_text(settings)), self.run_fd, self.out_fd)
        except OSError:
            # A record that would claim too much goes into the run's folder,
            # which frees no room on a full disk.
            try:
                os.rename("settings.tsv", "settings.old", src_dir_fd=self.out_fd, dst_dir_fd=self.run_fd)
            except FileNotFoundError:
                pass
            except OSError as e:
                raise Refusal(f"cannot write {self.outdir}/settings.tsv: {od.cause(e)}")
        if dead:
            self.engine.remove_dead_runs(dead)
        report = None
        if self.queued:
            self.phase = "run"
            if self.interrupted:
                raise Interrupted()
            run = RunSpec(o.tool, tool_path, tuple(o.tool_options), self.here, self.rundir, self.run_id, o.jobs,
                          sys.stderr.isatty())
            jobs = [JobSpec(seq, b.name, b.path) for seq, b in enumerate(self.queued, 1)]
            report = self.engine.run(run, jobs, self.job_done)
            self.phase = "end"
            if o.copying:
                self.engine.remove_dead_runs([self.run_id])
            if report.failure is not None:
                if report.failure:
                    sys.stderr.write(report.failure)
                raise Refusal(self.engine.failure_message(report))
            if report.error:
                say(report.error)
            self.gather(report)
        self.phase = "end"
        status = 0
        this_log = report.joblog if report else Engine.JOBLOG_HEADER
        earlier_log = self.earlier("joblog") if o.resume else ""
        for target, text in (("joblog", plan.joined_joblog(earlier_log, this_log)),
                             ("index.tsv", plan.index_text(bundles)),
                             ("settings.tsv", plan.settings_text(plan.settings_after(
                                 settings, bundles, o.tool, version, o.tool_options)))):
            try:
                od.write_out(target, os.fsencode(text), self.run_fd, self.out_fd)
            except OSError as e:
                say(f"cannot write {self.outdir.rstrip('/')}/{target}: {od.cause(e)}")
                status = 1
        if self.interrupted:
            raise Interrupted()
        lines, some_not_ranked = plan.summary(bundles, self.outdir)
        say(*lines)
        return 1 if some_not_ranked else status

    def clean_up(self):
        if self.run_fd is not None:
            od.remove_folder(self.run_name, self.out_fd)
            os.close(self.run_fd)
        if self.work is not None:
            shutil.rmtree(self.work, ignore_errors=True)


def main(argv):
    run = None

    def early_signal(signum, frame):
        if run is None:
            raise Interrupted()
        run.on_signal(signum, frame)

    for sig in SIGNALS:
        signal.signal(sig, early_signal)
    try:
        try:
            o = cli.parse(argv)
        except cli.HelpRequested:
            sys.stdout.write(cli.USAGE)
            return 0
        here = os.path.dirname(os.path.realpath(sys.argv[0]))
        missing = engine_for(o).missing()
        if missing:
            raise Refusal(missing)
        tool_path, version = check_tool(o, here)
        check_hosts(o)
        paths = read_lists(o)
        run = Run(o)
        run.here = here
        return run.main(paths, tool_path, version)
    except cli.UsageError as e:
        say(str(e))
        sys.stderr.write(cli.USAGE)
        return 2
    except (Refusal, od.OutdirError, naming.NamingError) as e:
        if run is not None and run.interrupted:
            return interrupted()
        say(str(e))
        return 2
    except (Interrupted, KeyboardInterrupt):
        return interrupted()
    finally:
        for sig in SIGNALS:
            signal.signal(sig, signal.SIG_IGN)
        if run is not None:
            if run.engine is not None and run.phase == "run":
                run.engine.stop()
            run.clean_up()


def interrupted():
    say("interrupted; run it again with --resume to rank the rest")
    return 130
