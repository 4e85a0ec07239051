"""The command line of quorl-batch: its options, TOOL, OUTDIR, the bundles
and, after --, the tool's own options."""

import re
from dataclasses import dataclass, field

TOOLS = ("quorl", "quorl-uniform-shift", "quorl-hits-shift", "quorl-shift",
         "quorl-uniform-hits", "quorl-hits", "quorl-uniform")

USAGE = """\
usage: quorl-batch [options] TOOL OUTDIR [BUNDLE...] [-- TOOL-OPTIONS...]
Ranks each BUNDLE with TOOL into OUTDIR/NAME.rank (a failure into NAME.err),
NAME being the file name without .bundle; OUTDIR/index.tsv lists each bundle
with its NAME and what became of it. With no BUNDLE the paths are read
from standard input, one per line. The options go before TOOL.
  --jobs N        N jobs at a time (on each host with --hosts); default one per core
  --list FILE     read more bundle paths from FILE, one per line (- for standard input)
  -0, --null      the lists separate paths by NUL instead of newline
  --resume        skip the bundles that already have OUTDIR/NAME.rank
  --force         with --resume: rank again what another tool or other options made
  --hosts FILE    run the jobs on the ssh logins in FILE, copying the bundles there
  --shared        with --hosts: the hosts see this file system; nothing is copied
  --remote-dir D  with --hosts: where the bundles are copied on each host (default /tmp)
  --slurm         run the jobs as a Slurm job array (N tasks with --jobs N); every node
                  sees OUTDIR, the bundles and quorl at the same paths
  -h, --help      print this text and exit
TOOL is one of: quorl quorl-uniform-shift quorl-hits-shift quorl-shift
quorl-uniform-hits quorl-hits quorl-uniform. Exit status: 0 every bundle
ranked, 1 some failed, 2 nothing could be run.
"""

# GNU parallel's copying does not quote the host's folder through both of
# rsync's conventions, so it is kept to characters that need no quoting.
REMOTE_DIR = re.compile(r"[A-Za-z0-9._/+-]+")


class UsageError(Exception):
    """A command line that cannot run: the message, then the usage text."""


class HelpRequested(Exception):
    pass


@dataclass
class Options:
    tool: str = ""
    outdir: str = ""
    bundles: list = field(default_factory=list)
    tool_options: list = field(default_factory=list)
    jobs: int | None = None
    lists: list = field(default_factory=list)
    null: bool = False
    resume: bool = False
    force: bool = False
    hosts: str | None = None
    shared: bool = False
    remote_dir: str = "/tmp"
    slurm: bool = False

    @property
    def copying(self):
        return self.hosts is not None and not self.shared


def _value(args, i, what):
    if i + 1 >= len(args):
        raise UsageError(f"{args[i]} needs {what}")
    return args[i + 1]


def _count(option, text):
    if not text.isascii() or not text.isdigit() or int(text) == 0:
        raise UsageError(f"{option} needs a positive whole number, not '{text}'")
    return int(text)


def parse(args):
    """The Options of a command line, or UsageError / HelpRequested."""
    o = Options()
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-h", "--help"):
            raise HelpRequested()
        if a in ("--jobs", "-j"):
            o.jobs = _count(a, _value(args, i, "a number"))
            i += 1
        elif a == "--list":
            o.lists.append(_value(args, i, "a file"))
            i += 1
        elif a in ("-0", "--null"):
            o.null = True
        elif a == "--resume":
            o.resume = True
        elif a == "--force":
            o.force = True
        elif a == "--hosts":
            o.hosts = _value(args, i, "a file")
            i += 1
        elif a == "--slurm":
            o.slurm = True
        elif a == "--shared":
            o.shared = True
        elif a == "--remote-dir":
            d = _value(args, i, "a folder")
            if d == "":
                raise UsageError("--remote-dir needs a folder")
            if not REMOTE_DIR.fullmatch(d):
                raise UsageError(f"--remote-dir takes letters, digits and . _ + - / only, not '{d}'")
            o.remote_dir = d
            i += 1
        elif a == "--":
            raise UsageError("TOOL and OUTDIR come before --")
        elif a.startswith("-"):
            raise UsageError(f"unknown option {a}")
        else:
            break
        i += 1
    rest = args[i:]
    if len(rest) < 2:
        raise UsageError("TOOL and OUTDIR are needed")
    o.tool, o.outdir = rest[0], rest[1]
    rest = rest[2:]
    if "--" in rest:
        cut = rest.index("--")
        rest, o.tool_options = rest[:cut], rest[cut + 1:]
    for b in rest:
        if len(b) > 1 and b.startswith("-"):
            raise UsageError(f"{b}: the options go before TOOL (a bundle named so is ./{b})")
    o.bundles = list(rest)
    if o.slurm and o.hosts is not None:
        raise UsageError("--slurm and --hosts do not go together")
    if o.shared and o.hosts is None:
        raise UsageError("--shared needs --hosts")
    if o.force and not o.resume:
        raise UsageError("--force goes with --resume")
    if o.outdir == "":
        raise UsageError("OUTDIR is empty")
    return o
