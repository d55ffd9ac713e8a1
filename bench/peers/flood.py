#!/usr/bin/python3
"""Tolvane under a flood: LINES numbered 40-byte lines written to its pseudo-terminal as fast as
it reads them, one process, one Xvfb, the accessibility bridge on.

    xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bench/peers/flood.py [--bin DIR] [--lines N]

Prints the seconds from the first write until the program's processor time has stood still for
0.5 s (settled), the longest answer to an AT-SPI question about its log during the flood (a
character count, served by the window's thread: how long a screen reader, or any input, would
have waited), and the program's resident memory afterwards. Needs python3-pyatspi."""

import argparse
import os
import subprocess
import tempfile
import threading
import time
import tty

import pyatspi

HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def resident_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return float("nan")


def log_of(pid, seconds=10):
    """The program's multi-line text box, over AT-SPI."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is not None and app.get_process_id() == pid:
                    found = pyatspi.findDescendant(
                        app, lambda a: a.getState().contains(pyatspi.STATE_MULTI_LINE))
                    if found is not None:
                        return found
            except Exception:
                continue
        time.sleep(0.2)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "..", "build", "bin"))
    parser.add_argument("--lines", type=int, default=100000)
    args = parser.parse_args()

    pyatspi.Registry.getDesktop(0)  # the registry up before the program starts
    master, slave = os.openpty()
    tty.setraw(slave)
    home = tempfile.TemporaryDirectory(prefix="flood_home_")
    env = dict(os.environ, HOME=home.name, QT_QPA_PLATFORM="xcb", QT_ACCESSIBILITY="1",
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", TOLVANE_DEV_PORT=os.ttyname(slave))
    program = subprocess.Popen([os.path.join(os.path.abspath(args.bin), "tolvane")], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        log = log_of(program.pid)
        time.sleep(1.0)
        worst = [0.0]
        done = threading.Event()

        def ask():
            while not done.is_set():
                start = time.monotonic()
                try:
                    log.queryText().characterCount
                except Exception:
                    pass
                worst[0] = max(worst[0], time.monotonic() - start)
                time.sleep(0.02)

        asker = threading.Thread(target=ask)
        if log is not None:
            asker.start()
        data = memoryview(b"".join(b"%08d quick brown fox jumps over th\r\n" % i
                                   for i in range(args.lines)))
        start = time.monotonic()
        while data:
            data = data[os.write(master, data[:65536]):]
        written = time.monotonic() - start
        last, still = cpu_ticks(program.pid), time.monotonic()
        while time.monotonic() - still < 0.5:
            time.sleep(0.05)
            now = cpu_ticks(program.pid)
            if now != last:
                last, still = now, time.monotonic()
        done.set()
        if log is not None:
            asker.join()
        answer = "%.0f ms" % (worst[0] * 1000) if log is not None else "n/a (no log found)"
        print("%d lines: written in %.2f s, settled after %.2f s, longest answer %s, "
              "%.0f MiB resident" % (args.lines, written, still - start, answer,
                                     resident_mib(program.pid)))
    finally:
        program.terminate()
        program.wait()
        home.cleanup()


main()
