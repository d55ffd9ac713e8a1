#!/usr/bin/python3
"""Looks into one process's windows over AT-SPI, as a screen reader would.

    atspi_probe.py PID tree             every accessible: role, name, description, states
    atspi_probe.py PID press NAME       presses the button or check box NAME (if a check box is
                                        already checked, leaves it), clicking it
    atspi_probe.py PID text [NAME]      the whole text of the text box NAME (or the largest one)
    atspi_probe.py PID name PREFIX      the first accessible name that starts with PREFIX
    atspi_probe.py PID rows NAME        row count of the table NAME, or with a column NAME (or the last table)

Short-lived on purpose: while no AT-SPI client listens for events, the programs measured pay
only for keeping their bridge up, as they do on a desktop where Orca is not speaking.
"""

import subprocess
import sys
import time

import pyatspi


def walk(accessible, depth=0):
    if accessible is None or depth > 25:
        return
    yield accessible, depth
    # A table's cells are one accessible each: tens of thousands of calls over the bus for a
    # full log, and nothing looked for is in them.
    if accessible.getRole() in (pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE):
        return
    try:
        children = list(accessible)
    except Exception:
        return
    for child in children:
        yield from walk(child, depth + 1)


def application(pid):
    for _ in range(100):
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                continue
        time.sleep(0.1)
    sys.exit("no accessible application for process %d" % pid)


def main():
    pid, command = int(sys.argv[1]), sys.argv[2]
    name = sys.argv[3] if len(sys.argv) > 3 else None
    app = application(pid)
    nodes = list(walk(app))
    if command == "tree":
        for node, depth in nodes:
            states = node.getState().getStates()
            print("%s%s %r %r %s" % ("  " * depth, node.getRoleName(), node.name,
                                     node.description,
                                     ",".join(pyatspi.stateToString(s) for s in states
                                              if s in (pyatspi.STATE_CHECKED,
                                                       pyatspi.STATE_SHOWING))))
        return
    if command == "press":
        for node, _ in nodes:
            if node.name != name or node.getRole() not in (
                    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_TOGGLE_BUTTON):
                continue
            if node.getRole() == pyatspi.ROLE_CHECK_BOX and \
                    node.getState().contains(pyatspi.STATE_CHECKED):
                return
            # A real click, as the user gives it: some check-able buttons ignore the
            # accessible action.
            box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2),
                            str(box.y + box.height // 2), "click", "1"], check=True)
            return
        sys.exit("nothing to press named %r" % name)
    if command == "text":
        best = None
        for node, _ in nodes:
            if node.getRole() not in (pyatspi.ROLE_TEXT, pyatspi.ROLE_DOCUMENT_TEXT):
                continue
            if name is not None and name not in (node.name, node.description):
                continue
            text = node.queryText()
            if best is None or text.characterCount > best.characterCount:
                best = text
        if best is None:
            sys.exit("no text box")
        sys.stdout.write(best.getText(0, -1))
        return
    if command == "rows":
        table = None
        for node, _ in nodes:
            if node.getRole() not in (pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE):
                continue
            columns = node.queryTable()
            headers = []
            for i in range(columns.nColumns):
                header = columns.getColumnHeader(i)
                headers.append(header.name if header is not None else "")
            if name is None or name in (node.name, node.description) or name in headers:
                table = node
        if table is None:
            sys.exit("no table")
        print(table.queryTable().nRows)
        return
    if command == "name":
        for node, _ in nodes:
            if node.name.startswith(name):
                print(node.name)
                return
        sys.exit("nothing named %r..." % name)
    sys.exit(__doc__)


main()
