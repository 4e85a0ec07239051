"""OUTDIR through directory descriptors: which folders another user can
change, and what is read back only from the caller's own files."""

import os
import stat
import types

import pytest

from quorl_batch import outdir as od

ME, ROOT, OTHER = 1000, 0, 1001


def st(uid, mode):
    return types.SimpleNamespace(st_uid=uid, st_mode=stat.S_IFDIR | mode)


@pytest.mark.parametrize("owner, mode, refused", [
    (ME, 0o700, False),
    (ME, 0o755, False),
    (ROOT, 0o755, False),
    (ROOT, 0o1777, False),        # /tmp: others make entries, but cannot rename the caller's
    (ME, 0o1770, False),
    (OTHER, 0o700, True),         # another user's folder: theirs to rename in
    (OTHER, 0o1777, True),        # made by another user first, inside /tmp
    (ME, 0o2770, True),           # group-writable, no sticky bit
    (ME, 0o777, True),
    (ROOT, 0o775, True),
    (ME, 0o722, True),
])
def test_others_can_rename_in(owner, mode, refused):
    assert bool(od.others_can_rename_in(st(owner, mode), ME)) == refused


@pytest.fixture
def folder(tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    yield tmp_path, fd
    os.close(fd)


def test_read_own_file_follows_no_link_and_takes_only_regular_files(folder):
    path, fd = folder
    (path / "file").write_text("mine")
    (path / "secret").write_text("secret")
    os.symlink(path / "secret", path / "link")
    os.mkfifo(path / "fifo")
    os.mkdir(path / "dir")
    uid = os.geteuid()
    assert od.read_own_file("file", fd, uid) == b"mine"
    for name in ("link", "fifo", "dir", "missing"):
        assert od.read_own_file(name, fd, uid) is None, name
        assert not od.is_own_file(name, fd, uid), name
    # Another user's regular file is no file of the caller's.
    assert od.read_own_file("file", fd, uid + 1) is None


def test_open_outdir_makes_the_folders_and_refuses_a_changeable_one(tmp_path):
    uid = os.geteuid()
    fd, physical = od.open_outdir(str(tmp_path / "a" / "b"), uid)
    os.close(fd)
    assert physical == str(tmp_path / "a" / "b") and (tmp_path / "a" / "b").is_dir()
    os.chmod(tmp_path / "a", 0o777)
    with pytest.raises(od.OutdirError, match="can be changed by another user"):
        od.open_outdir(str(tmp_path / "a" / "b"), uid)
    os.chmod(tmp_path / "a", 0o1777)
    os.close(od.open_outdir(str(tmp_path / "a" / "b"), uid)[0])
    (tmp_path / "file").write_text("")
    with pytest.raises(od.OutdirError, match="cannot create the folder"):
        od.open_outdir(str(tmp_path / "file" / "out"), uid)


def test_write_out_replaces_a_link_and_keeps_the_old_file_whole_on_failure(folder):
    path, out_fd = folder
    os.mkdir(path / "run", 0o700)
    run_fd = os.open(path / "run", os.O_RDONLY | os.O_DIRECTORY)
    try:
        (path / "secret").write_text("secret")
        os.symlink(path / "secret", path / "index.tsv")
        od.write_out("index.tsv", b"new\n", run_fd, out_fd)
        assert not os.path.islink(path / "index.tsv") and (path / "index.tsv").read_text() == "new\n"
        assert (path / "secret").read_text() == "secret"
        os.mkdir(path / "joblog")          # nothing can rename a file over a folder
        with pytest.raises(OSError):
            od.write_out("joblog", b"x", run_fd, out_fd)
        assert os.listdir(path / "run") == []
    finally:
        os.close(run_fd)
