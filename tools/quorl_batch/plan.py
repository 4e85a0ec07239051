"""The plain functions of a run: the queue, the outcome of each job, the
settings each ranking was made with, index.tsv and the summary. Nothing
here touches a file: the run hands in what it found."""

import stat
from dataclasses import dataclass

# States of a bundle in index.tsv.
RANKED, FAILED, SKIPPED, INTERRUPTED, NOT_RUN = "ranked", "failed", "skipped", "interrupted", "not run"


@dataclass
class Bundle:
    given: str       # the path as the user gave it
    path: str        # absolute
    name: str        # NAME of its outputs
    state: str = ""  # one of the states above, once known
    reason: str = ""  # why it is not ranked
    size: int = 0    # its size, when it is queued


def problem_of(st):
    """Why a bundle whose stat is ST (None: it does not exist) is no bundle
    to rank, or None."""
    if st is None:
        return "no such file"
    if stat.S_ISDIR(st.st_mode):
        return "a folder, not a bundle"
    if not stat.S_ISREG(st.st_mode):
        return "not a regular file"
    return None


def queue(bundles, resume, kept_ranking, settings_match, force):
    """Splits BUNDLES into the ones --resume keeps (state skipped) and the
    queue. kept_ranking(name): OUTDIR/NAME.rank is a ranking of the caller's
    own; settings_match(name): it was made with this run's tool and options.
    Returns (queue, mismatched): a mismatched ranking is queued with FORCE,
    else named so that the run can refuse."""
    queued, mismatched = [], []
    for b in bundles:
        if resume and kept_ranking(b.name):
            if settings_match(b.name):
                b.state = SKIPPED
                continue
            mismatched.append(b)
            if not force:
                continue
        queued.append(b)
    return queued, mismatched


def largest_first(queued, size_of):
    """The largest bundles first, so that no large one starts last and keeps
    the batch waiting once the others are done; equal sizes keep their
    order, and a bundle whose size is unknown counts as empty."""
    return sorted(queued, key=lambda b: -(size_of(b) or 0))


@dataclass
class JobResult:
    """What the run folder and the engine tell of one job."""
    status: int | None = None   # from SEQ.status; None: the job left none
    reason: str = ""
    ended: str | None = None    # "exit status S on HOST" from the job log; None: it never started
    message: str = ""           # the last word from the engine about it (ssh, rsync)


def outcome(result, interrupted):
    """(state, reason) of a job. The job's own status decides; a job that
    left none did not run, unless the job log shows that it ended: then it
    failed with how it ended. An interrupted run's unfinished jobs are
    interrupted."""
    if result.status is not None:
        return (RANKED, "") if result.status == 0 else (FAILED, result.reason)
    if interrupted:
        return INTERRUPTED, ""
    if result.ended is None:
        return NOT_RUN, "the job did not run"
    why = f"no ranking came back: the job ended with {result.ended}"
    if result.message:
        why += f": {result.message}"
    return FAILED, why


def parse_status(text):
    """(status, reason) of a SEQ.status line, or None if it is not one."""
    line = text.split("\n", 1)[0]
    code, _, reason = line.partition("\t")
    if not code.isascii() or not code.isdigit():
        return None
    return int(code), reason


def parse_joblog(text):
    """The job log's lines: sequence number -> how the job ended."""
    ended = {}
    for line in text.splitlines()[1:]:
        f = line.split("\t")
        if len(f) < 8 or not f[0].isdigit():
            continue
        seq, host, exitval, signal = int(f[0]), f[1], f[6], f[7]
        ended[seq] = f"killed by signal {signal} on {host}" if signal != "0" else f"exit status {exitval} on {host}"
    return ended


def joined_joblog(earlier, this_run):
    """OUTDIR/joblog: with --resume the earlier runs' lines, then this run's."""
    if not earlier:
        return this_run
    lines = this_run.split("\n", 1)
    return earlier + (lines[1] if len(lines) > 1 else "")


def escape(text):
    """A field of index.tsv: backslash, tab, newline and carriage return
    written \\\\, \\t, \\n and \\r."""
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def unescape(field):
    out, i = [], 0
    while i < len(field):
        c = field[i]
        if c == "\\" and i + 1 < len(field):
            out.append({"\\": "\\", "t": "\t", "n": "\n", "r": "\r"}.get(field[i + 1], field[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def index_text(bundles):
    """OUTDIR/index.tsv: each bundle's NAME, absolute path and state."""
    lines = ["name\tbundle\tstatus"]
    lines += [f"{escape(b.name)}\t{escape(b.path)}\t{b.state}" for b in bundles]
    return "\n".join(lines) + "\n"


# OUTDIR/settings.tsv: for each ranking in OUTDIR, the tool, the version of
# quorl and the options it was made with, so that --resume keeps only what
# this run would make.
SETTINGS_HEADER = "name\ttool\tversion\toptions..."


def parse_settings(text):
    """NAME -> (tool, version, options) of a settings.tsv."""
    found = {}
    for line in text.split("\n")[1:]:
        if not line:
            continue
        f = [unescape(x) for x in line.split("\t")]
        if len(f) >= 3:
            found[f[0]] = (f[1], f[2], tuple(f[3:]))
    return found


def settings_at_start(earlier, queued, has_ranking, tool, version, options):
    """The settings as the jobs start, true whatever becomes of them, a kill
    -9 included: a queued bundle's ranking is this run's own or was made with
    the same settings, or else it is of unknown settings until this run
    replaces it. has_ranking(name): OUTDIR/NAME.rank is there."""
    now = dict(earlier)
    mine = (tool, version, tuple(options))
    for b in queued:
        if not has_ranking(b.name) or same_settings(now.get(b.name), tool, options):
            now[b.name] = mine
        else:
            now.pop(b.name, None)
    return now


def settings_after(start, bundles, tool, version, options):
    """The settings as the run ends: a ranking made now has this run's; a
    bundle whose ranking went has none; the others keep theirs."""
    now = dict(start)
    for b in bundles:
        if b.state == RANKED:
            now[b.name] = (tool, version, tuple(options))
        elif b.state == FAILED:
            now.pop(b.name, None)
    return now


def settings_text(settings):
    lines = [SETTINGS_HEADER]
    for name in sorted(settings):
        t, v, opts = settings[name]
        lines.append("\t".join(escape(x) for x in (name, t, v, *opts)))
    return "\n".join(lines) + "\n"


def same_settings(recorded, tool, options):
    """A ranking's recorded settings match this run's tool and options (the
    version is kept for the record)."""
    return recorded is not None and recorded[0] == tool and recorded[2] == tuple(options)


def summary(bundles, outdir):
    """The lines for standard error about the bundles without a ranking, and
    whether there are any."""
    failed = [b for b in bundles if b.state == FAILED]
    not_run = [b for b in bundles if b.state == NOT_RUN]
    lines = []
    if failed:
        lines.append(f"quorl-batch: {len(failed)} of {len(bundles)} bundles not ranked; "
                     f"each has NAME.err in {outdir}:")
        lines += [f"  {b.given}: {b.reason}" for b in failed]
    if not_run:
        lines.append(f"quorl-batch: {len(not_run)} of {len(bundles)} bundles did not run, "
                     f"and keep what they had in {outdir}; run it again with --resume:")
        lines += [f"  {b.given}: {b.reason}" for b in not_run]
    return lines, bool(failed or not_run)
