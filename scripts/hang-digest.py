#!/usr/bin/env python3
"""Prints a few lines per hang report that cmake/test_main.cpp left: the binary, the test
that ran, and for each thread the first frames in this repository's sources (or the frame
it waits in). Usage: hang-digest.py REPORT..."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + "/"
THREAD = re.compile(r'^Thread \d+ .*?"([^"]*)"\)?:')
FRAME = re.compile(r'^#\d+\s+(?:0x[0-9a-f]+ in )?(.+?) \([^()]*\)(?: at (\S+):(\d+))?\s*$')


def short(function):
    """Class::method, without namespaces, template arguments, parameters or qualifiers."""
    function = re.sub(r" const$", "", function)
    for pair in ("<>", "()"):
        # Innermost first, so nested brackets go one level at a time; operator() stays.
        pattern = re.compile(r"(?<!operator)\%s[^%s]*\%s" % (pair[0], re.escape(pair), pair[1]))
        while True:
            inner = pattern.sub("", function)
            if inner == function:
                break
            function = inner
    return "::".join(function.split("::")[-2:])


def digest(path):
    lines = open(path, errors="replace").read().splitlines()
    head = [l for l in lines[:2] if l.startswith(("binary ", "test "))]
    threads = []
    name, frames, own = None, [], []
    for line in lines + ["Thread 0 (end) \"\"):"]:
        m = THREAD.match(line)
        if m:
            if name is not None:
                shown = own[:3] or frames[:1]
                threads.append('%s: %s' % (name, " < ".join(shown) or "?"))
            name, frames, own = m.group(1), [], []
            continue
        f = FRAME.match(line)
        if f and name is not None:
            where = short(f.group(1))
            if f.group(2) and f.group(2).startswith(ROOT):
                own.append("%s (%s:%s)" % (where, os.path.basename(f.group(2)), f.group(3)))
            frames.append(where)
    counted = {}
    for t in threads:
        counted[t] = counted.get(t, 0) + 1
    print("hang: " + ", ".join(h.split(" ", 1)[1] for h in head))
    for t, n in counted.items():
        print("  " + (t if n == 1 else "%s  (x%d)" % (t, n))[:300])


for report in sys.argv[1:]:
    digest(report)
