"""GNU parallel as the engine: the cores of this machine, or the ssh logins
of a hosts file, the bundles copied there and the results back, or seen in
place (--shared).

parallel is started with an argument list, and every path, name and option
of the user's reaches the jobs only as a value of its input sources,
NUL-separated files that it never reads as code: the command it is given is
fixed text with our own replacement strings only ({1}, {2}, ..., {#}), since
parallel expands such strings, {= perl =} among them, in the command and in
its options. Its own files (the sources, the job log, its home) are in the
run's work folder, and it is set up through its documented environment
only."""

import os
import select
import shutil
import signal
import subprocess

from .engine import Engine, EngineReport, adopt_orphans, stop_children, wait_for_children
from .plan import parse_joblog, parse_status


class ParallelEngine(Engine):
    def __init__(self, work, options):
        self.work = work              # the run's work folder, the caller's alone
        self.hosts = options.hosts    # the hosts file, absolute; None: this machine
        self.copying = options.copying
        self.remote_dir = options.remote_dir.rstrip("/") or "/"
        self.process = None
        self.stopping = False
        self.errors = os.path.join(work, "parallel-errors")

    @staticmethod
    def missing():
        if shutil.which("parallel") is None:
            return "GNU parallel is missing: install it (Debian's package parallel)"
        return None

    def failure_message(self, report):
        # Another program of that name (moreutils' parallel, say) refuses
        # GNU parallel's options and runs no job.
        return (f"{shutil.which('parallel')} ran no job (status {report.status}): "
                "is it GNU parallel (Debian's package parallel)?")

    def environment(self):
        env = dict(os.environ, PARALLEL_HOME=os.path.join(self.work, "home"), PARALLEL_SHELL="/bin/sh",
                   TMPDIR=os.path.join(self.work, "tmp"))
        os.makedirs(env["TMPDIR"], exist_ok=True)
        if self.copying:
            # The copies keep their folder out of the host's path (-R with
            # /./); a missing return file is the job's other outcome; the
            # file names are quoted by parallel, so not by rsync again.
            env["PARALLEL_RSYNC_OPTS"] = "-rLDzR --ignore-missing-args --old-args"
        return env

    def command(self, run, jobs):
        sources = []

        def source(*values):
            path = os.path.join(self.work, f"source.{len(sources) + 1}")
            with open(path, "wb") as f:
                f.write(b"".join(os.fsencode(v) + b"\0" for v in values))
            sources.append(path)
            return "{%d}" % len(sources)

        if self.hosts is None:
            template = [source(os.path.join(run.here, "quorl-batch-job")), source(run.tool_path)]
        else:
            # On a host quorl-batch-job and the tool are found in the folder
            # they have here, or else in the host's PATH.
            template = ["sh", "-c", 'PATH=$1:$PATH; shift; exec quorl-batch-job "$@"', "quorl-batch",
                        source(run.here)]
            if self.copying:
                template.append("--copied")
            template.append(source(run.tool))
        template.append(source(".") if self.copying else source(run.rundir))
        template.append("{#}")
        bundle = source(*(self.copied_path(j) if self.copying else j.bundle for j in jobs))
        template.append(bundle.replace("}", "/}") if self.copying else bundle)
        for option in ("-j", "1", *run.tool_options):
            template.append(source(option))

        options = ["--will-cite", "-0", "--link", "--joblog", os.path.join(self.work, "joblog")]
        for path in sources:
            options += ["-a", path]
        if run.jobs:
            options += ["-j", str(run.jobs)]
        if run.progress:
            options.append("--bar")
        if self.hosts is None:
            # Each job writes its own files: nothing to gather.
            options.append("-u")
        else:
            # Each job's messages tagged with its number; a copied job's line
            # comes once its result is back.
            options += ["--sshloginfile", self.hosts, "--tagstring", "{#}"]
            if self.copying:
                options += ["--workdir", f"{self.remote_dir}/quorl-batch.{run.run_id}/{{#}}",
                            "--transferfile", bundle]
                for kind in ("rank", "err", "status"):
                    options += ["--return", "{#}." + kind]
        # parallel stops its jobs should quorl-batch die without a chance to.
        guard = ["setpriv", "--pdeathsig", "TERM", "--"] if shutil.which("setpriv") else []
        return guard + [shutil.which("parallel") or "parallel"] + options + ["-q"] + template

    def copied_path(self, job):
        """Copying: WORK/folders/SEQ/./FILE, SEQ a link to the bundle's folder:
        parallel copies it to the job's own folder on the host as plain FILE,
        and no byte of the folder's name reaches rsync's command line."""
        folders = os.path.join(self.work, "folders")
        os.makedirs(folders, exist_ok=True)
        folder, name = job.bundle.rsplit("/", 1)
        os.symlink(folder or "/", os.path.join(folders, str(job.seq)))
        return f"{folders}/{job.seq}/./{name}"

    def run(self, run, jobs, job_done):
        adopt_orphans()
        try:
            command = self.command(run, jobs)
            open(os.path.join(self.work, "joblog"), "wb").close()
            errors = None if run.progress else open(self.errors, "wb")
        except OSError as e:
            # No job has run: every bundle keeps what it had.
            return EngineReport(joblog=Engine.JOBLOG_HEADER,
                                error=f"cannot write in {self.work}: {os.strerror(e.errno)}")
        # parallel runs in the run folder, where the returned files land.
        self.process = subprocess.Popen(command, cwd=run.rundir, env=self.environment(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=errors)
        if errors:
            errors.close()
        if self.stopping:
            self.stop()
        pending = b""
        out = self.process.stdout.fileno()
        while True:
            ready, _, _ = select.select([out], [], [], 1.0)
            if not ready:
                if self.stopping:
                    self.stop()    # a SIGTERM in parallel's first moments is lost
                    if self.process.poll() is not None:
                        # parallel is gone, but a job it was starting as the
                        # signal came outlived it, ours now, and holds its
                        # output open: the jobs stop, and the output ends.
                        stop_children()
                continue
            chunk = os.read(out, 65536)
            if not chunk:
                break
            *lines, pending = (pending + chunk).split(b"\n")
            for line in lines:
                if self.hosts is not None:
                    line = line.partition(b"\t")[2]      # the tag
                seq, _, status = line.partition(b"\t")
                if seq.isdigit() and 1 <= int(seq) <= len(jobs):
                    job_done(int(seq), parse_status(os.fsdecode(status)))
        status = self.process.wait()
        if self.stopping:
            stop_children()
        elif self.hosts is None:
            # Jobs that outlived a parallel that failed still write their
            # files. (Over ssh the orphans may be ssh's shared connections,
            # which persist.)
            wait_for_children()
        return self.report(status)

    def report(self, status):
        with open(os.path.join(self.work, "joblog"), encoding="utf-8", errors="surrogateescape") as f:
            joblog = f.read() or Engine.JOBLOG_HEADER
        report = EngineReport(ended=parse_joblog(joblog), joblog=joblog, status=status)
        text = ""
        if os.path.exists(self.errors):
            with open(self.errors, encoding="utf-8", errors="surrogateescape") as f:
                text = f.read()
            for line in text.splitlines():
                seq, tab, message = line.partition("\t")
                if tab and seq.isdigit():
                    report.messages[int(seq)] = message
        if status != 0 and not report.ended and not self.stopping:
            report.failure = text
        return report

    def stop(self):
        self.stopping = True
        if self.process is not None and self.process.poll() is None:
            try:
                self.process.send_signal(signal.SIGTERM)
            except OSError:
                pass

    def remove_dead_runs(self, run_ids):
        """Copying mode: the runs' folders on each host go, and only those:
        the jobs' own clean-up would remove every empty folder above theirs,
        the --remote-dir included."""
        if not self.copying:
            return
        folders = [f"{self.remote_dir}/quorl-batch.{i}" for i in run_ids if i.isalnum()]
        if not folders:
            return
        subprocess.run([shutil.which("parallel") or "parallel", "--will-cite", "--nonall", "--sshloginfile",
                        self.hosts, "-q", "rm", "-rf", "--", *folders], env=self.environment(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
