#!/usr/bin/env python3
"""Checks that every test of the GoogleTest suites carries its folder's label and exactly the labels that
its source declares on a "ctest-label:" line among its first five lines.
   check_labels.py CTEST BINARY_DIR TESTS_SOURCE_DIR"""
import json, os, re, subprocess, sys

ctest, binary_dir, source_dir = sys.argv[1:4]
listing = subprocess.run([ctest, "--show-only=json-v1"], cwd=binary_dir, check=True,
                         capture_output=True, text=True, timeout=100).stdout
declared = {}  # executable name -> expected labels


def expected(exe):
    if exe in declared:
        return declared[exe]
    folder, _, name = exe.partition("_")
    src = os.path.join(source_dir, folder, name + "_test.cpp")
    if not folder or not name or not os.path.isfile(src):
        declared[exe] = None
        return None
    labels = {folder}
    with open(src, encoding="utf-8") as f:
        for _, line in zip(range(5), f):
            m = re.search(r"ctest-label:(.*)$", line)
            if m:
                labels |= {x.strip() for x in m.group(1).split(",") if x.strip()}
                break
    declared[exe] = labels
    return labels


failures, checked = [], 0
for test in json.loads(listing)["tests"]:
    command = test.get("command") or []
    if not command:
        continue
    want = expected(os.path.basename(command[0]))
    if want is None:
        continue
    labels = set()
    for prop in test.get("properties", []):
        if prop["name"] == "LABELS":
            labels = set(prop["value"])
    checked += 1
    if labels != want:
        failures.append(f"{test['name']}: labels {sorted(labels)}, declared {sorted(want)}")

for f in failures:
    print(f)
if checked == 0:
    print("no GoogleTest suite found in the test list")
    sys.exit(1)
print(f"{checked} tests checked, {len(failures)} with wrong labels")
sys.exit(1 if failures else 0)
