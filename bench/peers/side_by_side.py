#!/usr/bin/python3
"""Our programs and the peers a user would otherwise pick, on the same stream, one at a time.

    xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bench/peers/side_by_side.py

Serial: Tolvane and CuteCom read the same paced stream from a pseudo-terminal (40-byte numbered
lines at 115200 baud's line rate, 288 a second). UDP: Kemrow and Packet Sender receive 1,000
numbered datagrams a second. Every program gets a fresh HOME and Qt's accessibility bridge, as
a screen reader user runs it. Per round: each program's share of a core (from /proc, over the
measured seconds after a warm-up), the X server's share in the same seconds, what the window
shows afterwards, and ours over the peer's. Medians at the end. See README.md.
"""

import argparse
import os
import re
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "atspi_probe.py")
LINE_RATE = 115200 // 10 // 40  # 40-byte lines at 115200 baud, ten bit times a byte: 288/s
UDP_RATE = 1000
WARM_UP_S = 2.0
TICK = os.sysconf("SC_CLK_TCK")


# --- the paced writer on a pseudo-terminal (a child process of the harness) -------------------

def line(number):
    return b"%08d quick brown fox jumps over th\r\n" % number


def pty_writer(rate):
    """Prints the device, writes numbered lines from "go" on stdin until "stop", prints the
    count, and keeps the device until stdin ends: a device that vanished would put a
    message box over the window before its text could be read."""
    master, slave = os.openpty()
    tty.setraw(slave)  # the slave stays open here, so the master never reads as hung up
    print(os.ttyname(slave), flush=True)
    stdin = sys.stdin.buffer.raw  # unbuffered, so select sees every line
    stdin.readline()
    period = 1.0 / rate
    start = time.monotonic()
    sent = 0
    while True:
        # On an absolute schedule: a late wake-up is made up for, never carried forward.
        due = start + sent * period
        ready, _, _ = select.select([stdin, master], [], [], max(0.0, due - time.monotonic()))
        if stdin in ready:
            break
        if master in ready:
            os.read(master, 4096)  # whatever the console sends is dropped, as a logger would
        if time.monotonic() >= due:
            os.write(master, line(sent))
            sent += 1
    print(sent, flush=True)
    while stdin.read(4096):
        pass


# --- reading a process from outside ----------------------------------------------------------

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime, all threads


def x_server_pid():
    display = os.environ.get("DISPLAY", "")
    number = display.split(":", 1)[-1].split(".")[0]
    try:
        with open("/tmp/.X%s-lock" % number) as lock:
            return int(lock.read().strip())
    except (OSError, ValueError):
        return None


def udp_ports(pid):
    """The local UDP ports (IPv4 and IPv6) a process has sockets bound to."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = []
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as rows:
            for row in rows.readlines()[1:]:
                columns = row.split()
                if columns[9] in inodes:
                    ports.append(int(columns[1].rsplit(":", 1)[1], 16))
    return ports


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def probe(pid, *arguments):
    """One short-lived AT-SPI client; None when it found nothing or cannot run."""
    try:
        done = subprocess.run(["/usr/bin/python3", PROBE, str(pid)] + list(arguments),
                              capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        print("    (atspi_probe %s: no answer within 60 s)" % " ".join(arguments))
        return None
    if done.returncode != 0:
        print("    (atspi_probe %s: %s)" % (" ".join(arguments),
                                           done.stderr.decode(errors="replace").strip()[-200:]))
        return None
    return done.stdout.decode("utf-8", errors="replace")


def xdotool(*arguments):
    return subprocess.run(["xdotool"] + list(arguments), capture_output=True,
                          text=True).stdout.strip()


def wait_for_window(pattern, process, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("the program ended before showing its window")
        window = xdotool("search", "--onlyvisible", "--name", pattern).split("\n")[0]
        if window:
            time.sleep(0.5)  # laid out and mapped
            return window
        time.sleep(0.1)
    raise RuntimeError("no window %r within %d s" % (pattern, seconds))


# --- one program, fresh ----------------------------------------------------------------------

class Program:
    """A program started as its user starts it, in a HOME of its own."""

    def __init__(self, command, prepare_home=None, extra_env=None):
        self.home = tempfile.TemporaryDirectory(prefix="side_by_side_home_")
        if prepare_home:
            prepare_home(self.home.name)
        env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            env.pop(name, None)
        env.update({"HOME": self.home.name, "QT_QPA_PLATFORM": "xcb",
                    "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1"})
        env.update(extra_env or {})
        self.log = open(os.path.join(self.home.name, "program.log"), "wb")
        self.process = subprocess.Popen(command, env=env, stdout=self.log, stderr=self.log,
                                        stdin=subprocess.DEVNULL)
        self.pid = self.process.pid

    def end(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        self.home.cleanup()


PROFILE = {"dir": None, "count": 0}


def measure(pid, seconds):
    """Share of one core of the program and of the X server over the next SECONDS; with
    --profile, perf records the program meanwhile (which costs it some of that share)."""
    recorder = None
    if PROFILE["dir"]:
        PROFILE["count"] += 1
        name = os.path.basename(os.readlink("/proc/%d/exe" % pid))
        output = os.path.join(PROFILE["dir"], "%02d-%s.perf.data" % (PROFILE["count"], name))
        recorder = subprocess.Popen(
            ["perf", "record", "-q", "-e", "cpu-clock", "-F", "1000", "--call-graph",
             "dwarf,16384", "-p", str(pid), "-o", output, "--", "sleep", str(seconds)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    x_pid = x_server_pid()
    x0 = cpu_seconds(x_pid) if x_pid else 0.0
    cpu0 = cpu_seconds(pid)
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    if recorder:
        recorder.wait()
    cpu = (cpu_seconds(pid) - cpu0) / elapsed * 100
    x = (cpu_seconds(x_pid) - x0) / elapsed * 100 if x_pid else float("nan")
    return cpu, x


def numbered(text, pattern):
    """(count, out of order) of the numbered lines in TEXT."""
    count = late = 0
    last = -1
    for match in re.finditer(pattern, text):
        number = int(match.group(1))
        count += 1
        if number <= last:
            late += 1
        last = max(last, number)
    return count, late


SERIAL_LINE = r"(?m)^(\d{8}) quick brown fox"
UDP_LINE = r"Data by UDP, message: datagram (\d{6})"


# --- serial: Tolvane and CuteCom --------------------------------------------------------------

def save_tolvane_memo(path):
    """File, Save Text, the path typed into its dialog: how a user gets the memo out."""
    window = xdotool("search", "--onlyvisible", "--name", "^Tolvane$").split("\n")[0]
    xdotool("mousemove", "--window", window, "20", "10", "click", "1")
    time.sleep(0.5)
    xdotool("key", "Down", "Down", "Return")
    for _ in range(50):
        if xdotool("search", "--onlyvisible", "--name", "^Save Text$"):
            break
        time.sleep(0.1)
    time.sleep(0.5)
    xdotool("type", "--delay", "5", path)
    xdotool("key", "Return")
    size = -1
    for _ in range(50):  # written once its size stops changing
        time.sleep(0.2)
        now = os.path.getsize(path) if os.path.exists(path) else -1
        if now > 0 and now == size:
            break
        size = now
    if not os.path.exists(path):
        return None
    with open(path, encoding="latin-1") as saved:
        return saved.read()


def wait_for_open(pid, device, seconds=10):
    """Until the program holds the device open: the stream starts only when someone reads."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == device:
                    return
            except OSError:
                continue
        time.sleep(0.1)
    raise RuntimeError("the program did not open %s" % device)


def run_serial(name, args):
    writer = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--pty-writer"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    device = writer.stdout.readline().strip()
    program = None
    try:
        if name == "Tolvane":
            program = Program([os.path.join(args.bin, "tolvane")],
                              extra_env={"TOLVANE_DEV_PORT": device})
            wait_for_window("^Tolvane$", program.process)
        else:
            def settings(home):
                os.makedirs(os.path.join(home, ".config", "CuteCom"))
                with open(os.path.join(home, ".config", "CuteCom", "CuteCom5.conf"), "w") as f:
                    f.write("[General]\nCurrentSessionName=Default\n\n[sessions]\nsize=1\n"
                            "1\\name=Default\n1\\Device=%s\n1\\BaudRate=115200\n"
                            "1\\autoReconnect=false\n" % device)
            program = Program(["cutecom"], prepare_home=settings)
            wait_for_window("^CuteCom", program.process)
            if probe(program.pid, "press", "Open") is None:
                raise RuntimeError("could not press CuteCom's Open")
        wait_for_open(program.pid, device)
        writer.stdin.write("go\n")
        writer.stdin.flush()
        time.sleep(WARM_UP_S)
        cpu, x = measure(program.pid, args.seconds)
        writer.stdin.write("stop\n")
        writer.stdin.flush()
        sent = int(writer.stdout.readline() or 0)
        time.sleep(1.0)  # the last lines to the screen
        if name == "Tolvane":
            text = save_tolvane_memo(os.path.join(program.home.name, "memo.txt"))
        else:
            text = probe(program.pid, "text")
        shown = numbered(text, SERIAL_LINE) if text is not None else None
        return {"cpu": cpu, "x": x, "sent": sent, "shown": shown}
    finally:
        if program:
            program.end()
        writer.stdin.close()
        try:
            writer.wait(5)
        except subprocess.TimeoutExpired:
            writer.kill()
            writer.wait()


# --- UDP: Kemrow and Packet Sender ------------------------------------------------------------

def wait_for_udp_port(pid, wanted=None, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ports = udp_ports(pid)
        if wanted in ports or (wanted is None and ports):
            return wanted or ports[0]
        time.sleep(0.1)
    raise RuntimeError("the program bound no UDP port")


def run_udp(name, args):
    program = None
    sender = None
    try:
        if name == "Kemrow":
            program = Program([os.path.join(args.bin, "kemrow")])
            window = wait_for_window("^UDP TCP and IPC test application$", program.process)
            port = free_udp_port()
            # The listen port's spin edit, then the UDP button, as a user sets them.
            xdotool("mousemove", "--window", window, "101", "254", "click", "1")
            xdotool("key", "--window", window, "ctrl+a")
            xdotool("type", "--window", window, str(port))
            if probe(program.pid, "press", "UDP") is None:
                raise RuntimeError("could not press Kemrow's UDP button")
            wait_for_udp_port(program.pid, port)
        else:
            program = Program(["packetsender"])
            wait_for_window("^Packet Sender", program.process)
            port = wait_for_udp_port(program.pid)
            if probe(program.pid, "press", "Log Traffic") is None:
                raise RuntimeError("could not tick Packet Sender's Log Traffic")
        # The sender's closing "end" goes to its last port: one nobody listens on.
        sender = subprocess.Popen(
            [os.path.join(args.bin, "bench_kemrow_peer"), "send", str(UDP_RATE),
             str(int(WARM_UP_S + args.seconds + 1)), str(port), str(free_udp_port())],
            stdout=subprocess.PIPE, text=True)
        time.sleep(WARM_UP_S)
        cpu, x = measure(program.pid, args.seconds)
        output = sender.communicate()[0].split()
        sent = int(output[-1]) if output else 0
        time.sleep(2.0)  # the last rows to the screen
        if name == "Kemrow":
            text = probe(program.pid, "text", "Log")
            shown = numbered(text, UDP_LINE) if text is not None else None
        else:
            # Its log button carries the row count: "Clear Log (N)".
            label = probe(program.pid, "name", "Clear Log")
            found = re.search(r"\((\d+)\)", label or "")
            shown = (int(found.group(1)), None) if found else None
        return {"cpu": cpu, "x": x, "sent": sent, "shown": shown}
    finally:
        if sender and sender.poll() is None:
            sender.kill()
            sender.wait()
        if program:
            program.end()


# --- the rounds -------------------------------------------------------------------------------

PAIRS = [("serial", "Tolvane", "CuteCom", run_serial), ("udp", "Kemrow", "Packet Sender", run_udp)]


def shown_text(result):
    if result["shown"] is None:
        return "n/a of %d" % result["sent"]
    count, late = result["shown"]
    order = "" if late is None else (", in order" if late == 0 else ", %d out of order" % late)
    return "%d of %d%s" % (count, result["sent"], order)


def check_setup(args):
    missing = []
    if not os.environ.get("DISPLAY"):
        missing.append("an X server (run under xvfb-run)")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        missing.append("a session bus (run under dbus-run-session)")
    for tool, package in (("xdotool", "xdotool"), ("cutecom", "cutecom"),
                          ("packetsender", "packetsender"), ("xrandr", "x11-xserver-utils")):
        if shutil.which(tool) is None:
            missing.append("%s (Debian package %s)" % (tool, package))
    if subprocess.run(["/usr/bin/python3", "-c", "import pyatspi"],
                      capture_output=True).returncode != 0:
        missing.append("pyatspi (Debian packages at-spi2-core python3-pyatspi)")
    for program in ("tolvane", "kemrow", "bench_kemrow_peer"):
        if not os.access(os.path.join(args.bin, program), os.X_OK):
            missing.append("%s in %s (cmake --build build --target tolvane kemrow "
                           "bench_kemrow_peer)" % (program, args.bin))
    if missing:
        sys.exit("side_by_side: missing " + "; ".join(missing))


def main():
    if sys.argv[1:] == ["--pty-writer"]:
        pty_writer(LINE_RATE)
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=20.0, help="measured, after a warm-up")
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "..", "build", "bin"),
                        help="where tolvane, kemrow and bench_kemrow_peer are")
    parser.add_argument("--only", choices=["serial", "udp"])
    parser.add_argument("--profile", metavar="DIR",
                        help="record each measured program with perf into DIR")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    if args.profile:
        os.makedirs(args.profile, exist_ok=True)
        PROFILE["dir"] = os.path.abspath(args.profile)
    check_setup(args)
    sys.stdout.reconfigure(line_buffering=True)  # a round's lines as they come, also into tee

    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    print("serial: %d lines/s of 40 bytes; UDP: %d datagrams/s; %g s measured after %g s"
          % (LINE_RATE, UDP_RATE, args.seconds, WARM_UP_S))
    cpu = {}
    x_server = {}
    ratios = {}
    for round_number in range(1, args.rounds + 1):
        print("\nround %d" % round_number)
        for kind, ours, peer, run in PAIRS:
            if args.only and args.only != kind:
                continue
            # Alternated, so neither always runs on the warmer (or busier) machine.
            order = [ours, peer] if round_number % 2 else [peer, ours]
            results = {}
            for name in order:
                try:
                    results[name] = run(name, args)
                except (RuntimeError, OSError, subprocess.SubprocessError) as error:
                    print("  %-13s failed: %s" % (name, error))
                    continue
                r = results[name]
                cpu.setdefault(name, []).append(r["cpu"])
                x_server.setdefault(name, []).append(r["x"])
                print("  %-13s %5.1f %% of a core, X server %4.1f %%, shown %s"
                      % (name, r["cpu"], r["x"], shown_text(r)))
            if ours in results and peer in results and results[peer]["cpu"] > 0:
                ratio = results[ours]["cpu"] / results[peer]["cpu"]
                ratios.setdefault((ours, peer), []).append(ratio)
                print("  %s / %s: %.2f" % (ours, peer, ratio))
    print("\nmedians of %d rounds" % args.rounds)
    for name, values in cpu.items():
        print("  %-13s %5.1f %% of a core, X server %4.1f %%"
              % (name, statistics.median(values), statistics.median(x_server[name])))
    for (ours, peer), values in ratios.items():
        print("  %s / %s: %.2f" % (ours, peer, statistics.median(values)))
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())


main()
