"""Who listens on a port, for the Python harnesses that start a server on a
port they picked: they make sure the socket listening there is their
server's own before they talk to it."""
import os
import re


def listening_sockets(port):
    """Inodes of the sockets listening on TCP `port`, IPv4 and IPv6."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)  # the column titles
                for fields in (line.split() for line in f):
                    # sl local rem st tx:rx tr:when retrnsmt uid timeout inode; 0A: LISTEN
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(int(fields[9]))
        except FileNotFoundError:
            pass
    return inodes


def sockets_of(pid):
    """Inodes of the sockets among the open descriptors of process `pid`
    (or "self"); none once it has gone."""
    inodes = set()
    fd_dir = "/proc/%s/fd" % pid
    try:
        fds = os.listdir(fd_dir)
    except OSError:
        return inodes
    for fd in fds:
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(os.path.join(fd_dir, fd)))
        except OSError:
            continue
        if m:
            inodes.add(int(m.group(1)))
    return inodes
