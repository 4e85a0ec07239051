"""OUTDIR through directory descriptors.

OUTDIR is opened once, after a check that no user but the caller and root
can rename entries in it or in a folder above it; from then on every file
is made in the run's own folder, OUTDIR/.quorl-batch.XXXXXXXXXX (mode 700,
new, under a name no one can guess), and renamed into OUTDIR through the
two folders' descriptors, so no link planted in OUTDIR is ever followed and
no path to it can be swapped. What is read back from OUTDIR (the job log,
the settings, a ranking --resume keeps) is opened with O_NOFOLLOW and kept
only if it is a regular file of the caller's."""

import errno
import fcntl
import os
import secrets
import shutil
import stat

RUN_PREFIX = ".quorl-batch."
DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class OutdirError(Exception):
    """OUTDIR cannot be used: the message for exit status 2."""


def cause(error):
    return os.strerror(error.errno) if error.errno else str(error)


def others_can_rename_in(st, uid):
    """Why a user other than UID or root can rename entries in a folder
    whose stat is ST, or None: it is another user's, or writable by group or
    others without the sticky bit."""
    if st.st_uid not in (uid, 0):
        return f"it belongs to user {st.st_uid}"
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH) and not st.st_mode & stat.S_ISVTX:
        return "others can write in it (mode %o, no sticky bit)" % stat.S_IMODE(st.st_mode)
    return None


def check_links(path, uid):
    """Refuses a link on the way to OUTDIR that another user made: it could
    lead the outputs anywhere."""
    walked = os.getcwd() if not path.startswith("/") else ""
    for part in [p for p in path.split("/") if p]:
        walked = os.path.join(walked or "/", part)
        try:
            st = os.lstat(walked)
        except OSError:
            return
        if stat.S_ISLNK(st.st_mode) and st.st_uid not in (uid, 0):
            raise OutdirError(f"{walked} is a link of user {st.st_uid}'s: name OUTDIR without it")


def open_outdir(path, uid):
    """OUTDIR's descriptor, made with its missing folders: each folder from /
    down is opened without following a link and refused if another user
    can rename entries in it."""
    check_links(path, uid)
    physical = os.path.realpath(path)
    fd = os.open("/", DIR_FLAGS)
    walked = ""
    try:
        for part in [p for p in physical.split("/") if p]:
            why = others_can_rename_in(os.fstat(fd), uid)
            if why:
                raise OutdirError(f"{walked or '/'} can be changed by another user ({why}): "
                                  f"OUTDIR must be in folders only you and root can change")
            walked += "/" + part
            try:
                child = os.open(part, DIR_FLAGS, dir_fd=fd)
            except FileNotFoundError:
                try:
                    os.mkdir(part, 0o777, dir_fd=fd)
                except FileExistsError:
                    pass
                except OSError as e:
                    raise OutdirError(f"cannot create the folder {path}: {cause(e)}")
                child = os.open(part, DIR_FLAGS, dir_fd=fd)
            os.close(fd)
            fd = child
        why = others_can_rename_in(os.fstat(fd), uid)
        if why:
            raise OutdirError(f"{physical} can be changed by another user ({why}): "
                              f"OUTDIR must be a folder only you and root can change")
        return fd, physical
    except OutdirError:
        os.close(fd)
        raise
    except OSError as e:
        os.close(fd)
        raise OutdirError(f"cannot create the folder {path}: {cause(e)}")


def lock_outdir(fd, path):
    """One run at a time into an OUTDIR: the lock lasts as long as FD."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise OutdirError(f"another quorl-batch run into {path} is under way")


def make_run_folder(out_fd, outdir):
    """The run's own folder in OUTDIR, named by the run's id, which also
    names its folders in TMPDIR and on the hosts: (id, descriptor)."""
    for _ in range(100):
        run_id = secrets.token_hex(5)
        try:
            os.mkdir(RUN_PREFIX + run_id, 0o700, dir_fd=out_fd)
        except FileExistsError:
            continue
        except OSError as e:
            raise OutdirError(f"cannot write in {outdir}: {cause(e)}")
        return run_id, os.open(RUN_PREFIX + run_id, DIR_FLAGS, dir_fd=out_fd)
    raise OutdirError(f"cannot write in {outdir}: no free name for the run's folder")


def run_id_of(name, prefix):
    """The run id in a folder name PREFIX + 10 hex digits, or None."""
    run_id = name[len(prefix):]
    if name.startswith(prefix) and len(run_id) == 10 and all(c in "0123456789abcdef" for c in run_id):
        return run_id
    return None


def own_folders(dir_fd, uid, prefix):
    """(name, run id) of the caller's folders in DIR named PREFIX + a run id."""
    found = []
    for entry in os.scandir(dir_fd):
        run_id = run_id_of(entry.name, prefix)
        if run_id is None:
            continue
        st = entry.stat(follow_symlinks=False)
        if stat.S_ISDIR(st.st_mode) and st.st_uid == uid:
            found.append((entry.name, run_id))
    return found


def unlocked(name, dir_fd):
    """No run holds the lock on the folder DIR/NAME."""
    try:
        fd = os.open(name, DIR_FLAGS, dir_fd=dir_fd)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def remove_folder(name, dir_fd):
    shutil.rmtree(name, dir_fd=dir_fd, ignore_errors=True)


def open_own_file(name, dir_fd, uid):
    """A descriptor of DIR/NAME if it is a regular file of UID's, opened
    without following a link; else None."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dir_fd)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
    except OSError:
        st = None
    if st is None or not stat.S_ISREG(st.st_mode) or st.st_uid != uid:
        os.close(fd)
        return None
    return fd


def read_own_file(name, dir_fd, uid):
    """The bytes of DIR/NAME if it is a regular file of UID's (no link
    followed), else None."""
    fd = open_own_file(name, dir_fd, uid)
    if fd is None:
        return None
    try:
        chunks = []
        while chunk := os.read(fd, 1 << 20):
            chunks.append(chunk)
        return b"".join(chunks)
    except OSError:
        return None
    finally:
        os.close(fd)


def is_own_file(name, dir_fd, uid):
    """DIR/NAME is a regular file of UID's, seen through a descriptor that
    followed no link."""
    fd = open_own_file(name, dir_fd, uid)
    if fd is None:
        return False
    os.close(fd)
    return True


def exists(name, dir_fd):
    try:
        os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
        return True
    except OSError:
        return False


def write_file(name, data, dir_fd):
    """DIR/NAME, new, with DATA, on the disk; OSError on any failure."""
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644, dir_fd=dir_fd)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)


def sync_file(name, dir_fd):
    """DIR/NAME on the disk, if it is a regular file of the run's; OSError
    otherwise."""
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file")
        os.fsync(fd)
    finally:
        os.close(fd)


def place(temp, target, run_fd, out_fd):
    """Renames RUN/TEMP, already on the disk, over OUTDIR/TARGET (a link
    there is replaced, never followed), and puts the rename on the disk."""
    os.rename(temp, target, src_dir_fd=run_fd, dst_dir_fd=out_fd)
    os.fsync(out_fd)


def remove(name, dir_fd):
    """Removes DIR/NAME if it is there; OSError if it cannot."""
    try:
        os.unlink(name, dir_fd=dir_fd)
    except FileNotFoundError:
        pass


def write_out(target, data, run_fd, out_fd):
    """OUTDIR/TARGET with DATA, whole or not at all, by way of the run folder."""
    temp = "out." + target
    remove(temp, run_fd)
    try:
        write_file(temp, data, run_fd)
        place(temp, target, run_fd, out_fd)
    except OSError:
        try:
            remove(temp, run_fd)
        except OSError:
            pass
        raise
