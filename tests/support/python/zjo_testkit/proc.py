"""Figures of a process and of this namespace, read from /proc so that a
probe never changes what it looks at."""

import os
import socket


def cpu_seconds(pid):
    """utime + stime of every thread of the process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def udp_bound(port):
    """True when some socket of this namespace has UDP port bound. Read from
    the kernel's table, so the probe itself never takes the port."""
    with open("/proc/self/net/udp") as table:
        for line in table.readlines()[1:]:
            local = line.split()[1]  # address:port in hex
            if int(local.split(":")[1], 16) == port:
                return True
    return False


def tcp_listening(ip, port):
    """True when a TCP connection to ip:port is accepted (the connection is
    closed again at once)."""
    try:
        with socket.create_connection((ip, port), timeout=0.2):
            return True
    except OSError:
        return False
