#!/usr/bin/env python3
"""Checks that every hostwatch_ metric named in the given files is a family that hostwatch
declares (the families table of the Prometheus renderer), a histogram by its _bucket, _sum and
_count series: a misspelt or renamed metric would leave a panel empty or an alert silent.

metric_names.py RENDERER_SOURCE FILE..."""
import re
import sys


def declared_names(renderer_source):
    names = set()
    for name, kind in re.findall(r'\{"(hostwatch_\w+)",\s*"(\w+)"', renderer_source):
        if kind == "histogram":
            names.update(name + suffix for suffix in ("_bucket", "_sum", "_count"))
        else:
            names.add(name)
    return names


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        declared = declared_names(f.read())
    if not declared:
        sys.exit(f"FAIL: no metric families found in {sys.argv[1]}")
    status = 0
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                for name in re.findall(r"\bhostwatch_\w+", line):
                    if name not in declared:
                        print(f"FAIL: {path}:{number}: {name} is not a hostwatch metric")
                        status = 1
    sys.exit(status)


if __name__ == "__main__":
    main()
