#!/usr/bin/env python3
"""Prints a JSON document as one line per leaf, in document order: `path=value`, where value
is the leaf re-encoded by Python's own json module. Object keys keep their order and duplicates
survive, so the listing shows the exact key layout of the document."""
import json
import sys


def walk(path, value, out):
    if isinstance(value, tuple):  # an object, as its ordered pairs
        if not value[1]:
            out.append(path + "={}")
        for key, item in value[1]:
            walk(path + "." + key, item, out)
    elif isinstance(value, list):
        if not value:
            out.append(path + "=[]")
        for i, item in enumerate(value):
            walk(path + "[" + str(i) + "]", item, out)
    else:
        out.append(path + "=" + json.dumps(value, ensure_ascii=True))


with open(sys.argv[1], "rb") as f:
    doc = json.loads(f.read().decode("utf-8"), object_pairs_hook=lambda pairs: ("obj", pairs))
lines = []
walk("$", doc, lines)
sys.stdout.write("\n".join(lines) + "\n")
