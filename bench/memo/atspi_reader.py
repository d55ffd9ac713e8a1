#!/usr/bin/python3
"""A screen reader's share of the memo benchmark: reads one process's log over AT-SPI.

    atspi_reader.py PID DESCRIPTION

Finds the application of process PID and in it the text whose accessible description is
DESCRIPTION (the memo's component name), prints "ready", then, until SIGTERM, listens to the
events a screen reader listens to (inserted text, caret moves) and every 100 ms asks what a
screen reader asks: the character count, the caret, the row at the caret and the last 2,000
characters; once a second the whole text. On SIGTERM it prints one line:

    calls N unanswered U longest_ms X whole_text_chars C events E inserted_chars I nul_free yes|no

where "unanswered" counts calls that got no reply in time (the window was busy past the
bus's timeout), "longest_ms" is the longest single call, answered or not, and "nul_free" says
whether every text read went as far as it should (a NUL ends an AT-SPI string early).
"""

import signal
import sys
import time

import pyatspi
from gi.repository import GLib

PID = int(sys.argv[1])
DESCRIPTION = sys.argv[2]

stats = {"calls": 0, "failed": 0, "longest": 0.0, "whole": 0, "events": 0, "inserted": 0,
         "short": 0}


def timed(call, *args):
    start = time.perf_counter()
    try:
        return call(*args)
    except GLib.Error:
        stats["failed"] += 1  # no reply in time: the window did not answer
        raise
    finally:
        stats["longest"] = max(stats["longest"], time.perf_counter() - start)
        stats["calls"] += 1


def find(accessible, depth=0):
    if accessible is None or depth > 12:
        return None
    if accessible.getRole() == pyatspi.ROLE_TEXT and accessible.description == DESCRIPTION:
        return accessible
    for child in accessible:
        found = find(child, depth + 1)
        if found is not None:
            return found
    return None


def find_memo():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == PID:
            return find(app)
    return None


memo = None
for _ in range(100):
    memo = find_memo()
    if memo is not None:
        break
    time.sleep(0.1)
if memo is None:
    print("no memo found", flush=True)
    sys.exit(1)
text = memo.queryText()
print("ready", flush=True)

polls = 0


def poll():
    try:
        ask()
    except GLib.Error:
        pass
    return True


def ask():
    global polls
    polls += 1
    count = timed(lambda: text.characterCount)
    caret = timed(lambda: text.caretOffset)
    timed(text.getTextAtOffset, max(0, caret - 1), pyatspi.TEXT_BOUNDARY_LINE_START)
    tail = timed(text.getText, max(0, count - 2000), count)
    if len(tail) < min(count, 2000):
        stats["short"] += 1
    if polls % 10 == 0:
        whole = timed(text.getText, 0, -1)
        stats["whole"] = len(whole)
        if len(whole) < count:
            stats["short"] += 1


def on_event(event):
    stats["events"] += 1
    if event.type.startswith("object:text-changed:insert"):
        stats["inserted"] += len(event.any_data or "")


def stop():
    print(
        "calls %d unanswered %d longest_ms %.1f whole_text_chars %d events %d inserted_chars %d "
        "nul_free %s"
        % (stats["calls"], stats["failed"], stats["longest"] * 1000, stats["whole"],
           stats["events"], stats["inserted"], "no" if stats["short"] else "yes"),
        flush=True)
    pyatspi.Registry.stop()
    return False


pyatspi.Registry.registerEventListener(on_event, "object:text-changed:insert",
                                       "object:text-caret-moved")
GLib.timeout_add(100, poll)
GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, stop)
pyatspi.Registry.start()
