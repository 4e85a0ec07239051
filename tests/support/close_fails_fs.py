"""A file system in memory that reports a full disk only when a file is
closed, as NFS does when the server runs out of space: every write is taken,
but closing a file that holds more than LIMIT bytes fails with ENOSPC and
leaves its first LIMIT bytes, a short file.

    /usr/bin/python3 close_fails_fs.py MOUNTPOINT -o limit=BYTES -f

It runs in the foreground (-f) until the mount point is unmounted. Files and
folders are owned by whoever made them; there are no links.
"""

import errno
import os
import stat
import sys
import time

import fuse

fuse.fuse_python_api = (0, 2)


class Node:
    def __init__(self, mode, uid, gid):
        now = time.time()
        self.attributes = fuse.Stat(st_mode=mode, st_ino=0, st_dev=0, st_nlink=2 if stat.S_ISDIR(mode) else 1,
                                    st_uid=uid, st_gid=gid, st_size=0, st_atime=now, st_mtime=now, st_ctime=now)
        self.data = bytearray()
        self.children = {} if stat.S_ISDIR(mode) else None

    def touch(self):
        self.attributes.st_mtime = self.attributes.st_ctime = time.time()


class CloseFailsFS(fuse.Fuse):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.limit = 1 << 30
        self.root = Node(stat.S_IFDIR | 0o755, os.getuid(), os.getgid())

    # Paths to nodes.
    def lookup(self, path):
        node = self.root
        for part in filter(None, path.split("/")):
            if node.children is None or part not in node.children:
                return None
            node = node.children[part]
        return node

    def parent_and_name(self, path):
        parent, name = os.path.split(path.rstrip("/"))
        return self.lookup(parent), name

    def make(self, path, mode):
        parent, name = self.parent_and_name(path)
        if parent is None or parent.children is None:
            return -errno.ENOENT
        if name in parent.children:
            return -errno.EEXIST
        context = self.GetContext()
        parent.children[name] = Node(mode, context["uid"], context["gid"])
        parent.touch()
        return 0

    # The operations.
    def getattr(self, path):
        node = self.lookup(path)
        if node is None:
            return -errno.ENOENT
        node.attributes.st_size = len(node.data)
        return node.attributes

    def readdir(self, path, offset):
        for name in [".", ".."] + list(self.lookup(path).children):
            yield fuse.Direntry(name)

    def mkdir(self, path, mode):
        return self.make(path, stat.S_IFDIR | mode)

    def mknod(self, path, mode, device):
        return self.make(path, mode) if stat.S_ISREG(mode) else -errno.EPERM

    def create(self, path, flags, mode):
        return self.make(path, stat.S_IFREG | mode)

    def open(self, path, flags):
        return 0 if self.lookup(path) is not None else -errno.ENOENT

    def read(self, path, size, offset):
        return bytes(self.lookup(path).data[offset:offset + size])

    def write(self, path, buffer, offset):
        node = self.lookup(path)
        if len(node.data) < offset:
            node.data.extend(bytes(offset - len(node.data)))
        node.data[offset:offset + len(buffer)] = buffer
        node.touch()
        return len(buffer)

    def truncate(self, path, size):
        node = self.lookup(path)
        del node.data[size:]
        node.data.extend(bytes(size - len(node.data)))
        return 0

    def ftruncate(self, path, size, fh=None):
        return self.truncate(path, size)

    def flush(self, path, fh=None):
        node = self.lookup(path)
        if node is not None and len(node.data) > self.limit:
            del node.data[self.limit:]
            return -errno.ENOSPC
        return 0

    def fsync(self, path, datasync, fh=None):
        return 0

    def release(self, path, flags, fh=None):
        return 0

    def unlink(self, path):
        parent, name = self.parent_and_name(path)
        if parent is None or name not in parent.children:
            return -errno.ENOENT
        if parent.children[name].children is not None:
            return -errno.EISDIR
        del parent.children[name]
        return 0

    def rmdir(self, path):
        parent, name = self.parent_and_name(path)
        node = parent.children.get(name) if parent is not None else None
        if node is None:
            return -errno.ENOENT
        if node.children:
            return -errno.ENOTEMPTY
        del parent.children[name]
        return 0

    def rename(self, old, new):
        old_parent, old_name = self.parent_and_name(old)
        new_parent, new_name = self.parent_and_name(new)
        node = old_parent.children.get(old_name) if old_parent is not None else None
        if node is None or new_parent is None:
            return -errno.ENOENT
        target = new_parent.children.get(new_name)
        if target is not None and target.children is not None:
            return -errno.EISDIR if node.children is None else -errno.EEXIST
        del old_parent.children[old_name]
        new_parent.children[new_name] = node
        return 0

    def chmod(self, path, mode):
        node = self.lookup(path)
        node.attributes.st_mode = stat.S_IFMT(node.attributes.st_mode) | stat.S_IMODE(mode)
        return 0

    def chown(self, path, uid, gid):
        return 0

    def utimens(self, path, accessed, modified):
        return 0

    def access(self, path, mode):
        return 0 if self.lookup(path) is not None else -errno.ENOENT


def main():
    filesystem = CloseFailsFS(usage=__doc__, dash_s_do="setsingle")
    filesystem.parser.add_option(mountopt="limit", metavar="BYTES", help="the bytes a file can keep")
    filesystem.parse(values=filesystem, errex=1)
    filesystem.limit = int(filesystem.limit)
    filesystem.multithreaded = False
    filesystem.main()


if __name__ == "__main__":
    sys.exit(main())
