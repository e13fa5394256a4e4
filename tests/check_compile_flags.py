"""Fails unless every compile command of the build pins the numerics:
-ffp-contract=off and -fno-fast-math present, no -ffast-math, no -march=native."""
import json
import sys

commands = json.load(open(sys.argv[1]))
faults = []
for entry in commands:
    words = entry.get("arguments") or entry["command"].split()
    missing = [flag for flag in ("-ffp-contract=off", "-fno-fast-math") if flag not in words]
    banned = [flag for flag in ("-ffast-math", "-march=native") if flag in words]
    if missing or banned:
        faults.append(f"{entry['file']}: missing {missing}, has {banned}")
if not commands:
    faults.append("no compile commands")
print("\n".join(faults) or f"{len(commands)} compile commands keep IEEE semantics")
sys.exit(1 if faults else 0)
