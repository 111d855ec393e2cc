"""A process's memory figures from /proc/<pid>/status, for the memory benchmarks."""


def field(pid, name):
    """The named figure (VmRSS, VmHWM, ...) in bytes; 0 when the kernel gives none."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    return 0
