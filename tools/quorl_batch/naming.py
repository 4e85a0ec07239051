"""The absolute path and the NAME of each bundle."""

import hashlib
import os


class NamingError(Exception):
    pass


def absolute(path, cwd):
    """PATH made absolute against CWD as given: only empty and "." steps go.
    A ".." stays, for the system to resolve as it resolves the tools' own
    open (through a link, not lexically)."""
    if not path.startswith("/"):
        path = cwd.rstrip("/") + "/" + path
    parts = [p for p in path.split("/") if p not in ("", ".")]
    return "/" + "/".join(parts)


def base_name(path):
    base = path.rsplit("/", 1)[-1]
    if base != ".bundle" and base.endswith(".bundle"):
        base = base[: -len(".bundle")]
    return base


def short_hash(path):
    return hashlib.sha256(os.fsencode(path)).hexdigest()[:8]


def name_bundles(paths, cwd):
    """The bundles of one batch, each once: (given path, absolute path, NAME)
    in their order. Bundles that share a NAME each get ~ and the first 8 hex
    digits of the SHA-256 of their absolute path, so the names are unique and
    the same on every run."""
    seen = set()
    kept = []
    for given in paths:
        full = absolute(given, cwd)
        if full in seen:       # the same file twice: ranked once
            continue
        seen.add(full)
        kept.append((given, full))
    count = {}
    for _, full in kept:
        count[base_name(full)] = count.get(base_name(full), 0) + 1
    named = []
    owner = {}
    for given, full in kept:
        name = base_name(full)
        if count[name] > 1:
            name = f"{name}~{short_hash(full)}"
        if name in owner:
            raise NamingError(f"{owner[name]} and {given} would both be ranked as {name}: rename one")
        owner[name] = given
        named.append((given, full, name))
    return named
