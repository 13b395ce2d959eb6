#!/usr/bin/env python3
"""Checks that a Grafana dashboard has the shape Grafana's import relies on, then prints a
Prometheus rules file with one recording rule per PromQL expression in it (the panels' targets
and the query variables' label_values() selectors), Grafana's variables replaced by valid
values, so that "promtool check rules" parses every expression.

grafana_dashboard.py DASHBOARD > RULES_FILE"""
import json
import re
import sys

# Grafana's own variables that the expressions may use, with a value of the right kind.
BUILTIN = {"__interval": "1m", "__rate_interval": "1m", "__range": "1h",
           "__interval_ms": "60000", "__range_s": "3600", "__range_ms": "3600000"}
VARIABLE = re.compile(r"\$\{(\w+)(?::\w+)?\}|\$(\w+)|\[\[(\w+)\]\]")
LABEL_VALUES = re.compile(r"^label_values\((.*),\s*(\w+)\)$")

errors = []


def fail(where, text):
    errors.append(f"{where}: {text}")


def expect(where, value, kind, name):
    if not isinstance(value, kind) or isinstance(value, bool) and kind is not bool:
        fail(where, f"{name} missing or not a {kind.__name__}")
        return False
    return True


def substitute(where, expr, variables):
    def value(match):
        name = next(group for group in match.groups() if group)
        if name in BUILTIN:
            return BUILTIN[name]
        if name not in variables:
            fail(where, f"unknown variable ${name} in {expr!r}")
        return "test"

    return VARIABLE.sub(value, expr)


def check_variables(dashboard):
    """Returns the template variables by name, and the label_values() selectors to parse."""
    variables, selectors = {}, []
    templating = dashboard.get("templating")
    if not expect("templating", templating, dict, "templating") or not expect(
            "templating", templating.get("list"), list, "list"):
        return variables, selectors
    for i, var in enumerate(templating["list"]):
        where = f"templating.list[{i}]"
        if not expect(where, var, dict, "variable") or not expect(where, var.get("name"), str,
                                                                  "name"):
            continue
        name = var["name"]
        where += f" ({name})"
        if not re.fullmatch(r"[A-Za-z_]\w*", name) or name in variables:
            fail(where, "name not a word or given twice")
        variables[name] = var
        if var.get("type") == "datasource":
            if var.get("query") != "prometheus":
                fail(where, "a data source variable that is not of type prometheus")
        elif var.get("type") == "query":
            query = var.get("query")
            query = query.get("query") if isinstance(query, dict) else query
            match = LABEL_VALUES.match(query) if isinstance(query, str) else None
            if not match:
                fail(where, f"query {query!r} is not label_values(SELECTOR, LABEL)")
            else:
                selectors.append((where, match.group(1)))
            check_datasource(where, var.get("datasource"), variables)
        else:
            fail(where, f"type {var.get('type')!r} is neither datasource nor query")
    return variables, selectors


def check_datasource(where, datasource, variables):
    uid = datasource.get("uid") if isinstance(datasource, dict) else None
    if (not isinstance(datasource, dict) or datasource.get("type") != "prometheus" or
            not isinstance(uid, str) or
            variables.get(uid.strip("${}"), {}).get("type") != "datasource"):
        fail(where, f"datasource {datasource!r} is not a prometheus data source variable")


def check_panels(dashboard, variables):
    """Returns the targets' expressions with where they are."""
    exprs, ids, cells = [], set(), {}
    if not expect("dashboard", dashboard.get("panels"), list, "panels"):
        return exprs
    for i, panel in enumerate(dashboard["panels"]):
        where = f"panels[{i}]"
        if not expect(where, panel, dict, "panel"):
            continue
        where += f" ({panel.get('title')!r})"
        if expect(where, panel.get("id"), int, "id") and panel["id"] in ids:
            fail(where, "id given twice")
        ids.add(panel.get("id"))
        expect(where, panel.get("type"), str, "type")
        if not isinstance(panel.get("title"), str) or not panel["title"]:
            fail(where, "no title")
        grid = panel.get("gridPos")
        if not isinstance(grid, dict) or not all(
                isinstance(grid.get(k), int) and grid[k] >= 0 for k in "hwxy"):
            fail(where, "gridPos without whole h, w, x and y")
        elif grid["w"] < 1 or grid["h"] < 1 or grid["x"] + grid["w"] > 24:
            fail(where, f"gridPos {grid} outside the 24 columns")
        else:
            area = {(x, y) for x in range(grid["x"], grid["x"] + grid["w"])
                    for y in range(grid["y"], grid["y"] + grid["h"])}
            overlapped = {cells[cell] for cell in area if cell in cells}
            if overlapped:
                fail(where, f"overlaps panel {sorted(overlapped)}")
            cells.update((cell, panel.get("id")) for cell in area)
        if panel.get("type") == "row":
            if "targets" in panel:
                fail(where, "a row with targets")
            continue
        check_datasource(where, panel.get("datasource"), variables)
        targets = panel.get("targets")
        if not isinstance(targets, list) or not targets:
            fail(where, "no targets")
            continue
        refs = set()
        for target in targets:
            ref = target.get("refId") if isinstance(target, dict) else None
            if not isinstance(ref, str) or not re.fullmatch(r"\w+", ref) or ref in refs:
                fail(where, f"target refId {ref!r} missing, not a word or given twice")
                continue
            refs.add(ref)
            if not isinstance(target.get("expr"), str) or not target["expr"].strip():
                fail(f"{where} target {ref}", "no expr")
                continue
            substitute(f"{where} target {ref}", target.get("legendFormat", ""), variables)
            exprs.append((f"panel_{panel['id']}_{ref}", f"{where} target {ref}", target["expr"]))
    return exprs


def main():
    try:
        with open(sys.argv[1], encoding="utf-8") as f:
            dashboard = json.load(f)
    except (OSError, ValueError) as e:
        sys.exit(f"FAIL: {sys.argv[1]}: {e}")
    if not isinstance(dashboard, dict):
        sys.exit(f"FAIL: {sys.argv[1]} is not a JSON object")
    for key, kind in (("title", str), ("uid", str), ("schemaVersion", int), ("time", dict)):
        expect("dashboard", dashboard.get(key), kind, key)
    if not dashboard.get("title"):
        fail("dashboard", "no title")
    if not re.fullmatch(r"[\w-]{1,40}", str(dashboard.get("uid"))):
        fail("dashboard", "uid not 1 to 40 letters, digits, '_' or '-'")
    variables, selectors = check_variables(dashboard)
    exprs = check_panels(dashboard, variables)
    exprs += [(f"variable_{i}", where, selector) for i, (where, selector) in enumerate(selectors)]
    if not exprs:
        fail("dashboard", "no PromQL expression")
    rules = [f"      - record: dashboard_{name}\n"
             f"        expr: {json.dumps(substitute(where, expr, variables))}\n"
             for name, where, expr in exprs]
    if errors:
        sys.exit("\n".join(f"FAIL: {sys.argv[1]}: {e}" for e in errors))
    sys.stdout.write("# Every PromQL expression of " + sys.argv[1] + "\ngroups:\n"
                     "  - name: dashboard\n    rules:\n" + "".join(rules))


if __name__ == "__main__":
    main()
