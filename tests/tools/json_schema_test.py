#!/usr/bin/env python3
"""Every command's --json output against doc/json.schema.json.

Runs pkmifare232 against the simulator on success and on each kind of
failure (a usage error, no port, a reader refusal, a wrong key, no card, a
file that is not there or not a card file, a partial dump and key map), and
validates each output with the command's schema (the error object's for a
failure). Then takes members away from the outputs, each in turn, and
checks that the schema misses every required one; and checks that
doc/json.md names every member the schema has.

Usage: json_schema_test.py TOOL SIMULATOR SCHEMA JSON_MD
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import jsonschema

tool, sim, schema_path, doc_path = sys.argv[1:5]
with open(schema_path, encoding="utf-8") as f:
    SCHEMA = json.load(f)
jsonschema.Draft202012Validator.check_schema(SCHEMA)
failures = []


def validator(name):
    return jsonschema.Draft202012Validator(dict(SCHEMA, **{"$ref": "#/$defs/" + name}))


def run(args, env, want_exit=None):
    r = subprocess.run([tool, "--json"] + args, env=env, capture_output=True, text=True, timeout=60)
    lines = r.stdout.splitlines()
    if len(lines) != 1:
        failures.append(f"{args}: {len(lines)} lines on standard output, not one")
        return None, r.returncode
    if want_exit is not None and r.returncode != want_exit:
        failures.append(f"{args}: exit {r.returncode}, not {want_exit}: {r.stderr.strip()}")
    return json.loads(lines[0]), r.returncode


checked = {}  # schema name -> outputs validated against it


def check(args, env, schema, want_exit=None):
    out, code = run(args, env, want_exit)
    if out is None:
        return None
    errors = sorted(validator(schema).iter_errors(out), key=lambda e: list(e.path))
    for e in errors[:3]:
        failures.append(f"{args} ({schema}): {e.message} at {list(e.absolute_path)}")
    checked.setdefault(schema, []).append(out)
    return out


def required_dropped_fails(schema, out):
    """Each top-level member the schema requires, taken away, fails it."""
    v = validator(schema)
    subschemas = [SCHEMA["$defs"][schema]]
    subschemas += SCHEMA["$defs"][schema].get("oneOf", [])
    required = set()
    for s in subschemas:
        if set(out) <= set(s.get("properties", {})):
            required |= set(s.get("required", []))
    for name in required & set(out):
        smaller = {k: x for k, x in out.items() if k != name}
        if v.is_valid(smaller):
            failures.append(f"{schema}: without its member {name!r} the output still passes")


with tempfile.TemporaryDirectory() as tmp:
    ports = os.path.join(tmp, "ports")
    devices = os.path.join(tmp, "dev")  # no real device is listed or opened
    os.mkdir(devices)
    env = dict(os.environ, PKMIFARE232_PORT_DIR=ports, PKMIFARE232_PORT="1",
               PKMIFARE232_DEV_ROOT=devices)
    env.pop("PKMIFARE232_KEY", None)

    def simulator(*extra):
        p = subprocess.Popen([sim, "--port-dir", ports, "--port", "1", "--quiet"] + list(extra),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        p.stdout.readline()  # its first line: the port is there
        return p

    def stop(p):
        p.terminate()
        p.wait(timeout=10)

    f = lambda name: os.path.join(tmp, name)
    s = simulator()
    try:
        for args, name in [
            (["reset"], "reset"), (["version"], "version"), (["state"], "state"),
            (["beep", "--short", "2", "--long", "1"], "beep"), (["sleep"], "sleep"),
            (["logon"], "logon"), (["card-type"], "card-type"),
            (["read", "4"], "read"), (["read", "3", "2"], "read"),
            (["read", "3", "--offset", "4", "--length", "8"], "read"),
            (["write", "4", "00112233445566778899AABBCCDDEEFF"], "write"),
            (["write", "4", "0011", "--offset", "2"], "write"),
            (["acl", "4"], "acl"), (["acl", "--sector", "2"], "acl"),
            (["dump", f("card.json")], "dump"), (["dump", f("card.bin")], "dump"),
            (["restore", f("card.json")], "restore"),
            (["restore", "--trailers", f("card.json")], "restore"),
            (["verify", f("card.json")], "verify"),
            (["diff", f("card.json"), f("card.bin")], "diff"),
            (["access", "3", "--preset", "transport", "--dry-run"], "access"),
            (["access", "3", "--preset", "transport"], "access"),
            (["wipe", "--sectors", "3", "--dry-run"], "wipe"),
            (["convert", f("card.json"), f("card.mct")], "convert"),
            (["convert", f("card.json"), f("keys.dic"), "--key-output"], "convert"),
            (["keys"], "keys"), (["keys", "--show-keys", "--output", f("found-key.bin")], "keys"),
            (["view", f("card.json")], "view"), (["view", "--show-keys", f("card.mct")], "view"),
            (["ports"], "ports"),
            (["change-key", "7", "--new-key", "A0A1A2A3A4A5"], "change-key"),
            (["set-password", "--new-password", "112233445566"], "set-password"),
            (["change-password", "--password", "112233445566", "--new-password",
              "000000000000"], "change-password"),
        ]:
            out = check(args, env, name, 0)
            if out is not None:
                required_dropped_fails(name, out)
        # Failures, each kind.
        for args, want in [
            (["read"], 2),                                    # usage
            (["read", "4", "--no-such-option"], 2),
            (["logon", "--password", "FFFFFFFFFFFF"], None),  # the reader refuses
            (["read", "7", "--key", "000000000001", "--key-type", "B"], None),  # a wrong key
            (["restore", f("none.bin")], None),               # no such file
            (["view", f("keys.dic")], None),                  # a key file, not a card file
            (["--port", "9", "version"], None),               # no such port
        ]:
            out = check(args, env, "error", want)
            if out is not None and out.get("ok") is not False:
                failures.append(f"{args}: ok is not false")
        # A sector no key opens: a partial dump and key map (exit 6).
        run(["change-key", "11", "--key", "A0A1A2A3A4A5", "--new-key", "5A5A5A5A5A5A"], env, 0)
        out = check(["dump", f("part.bin")], env, "dump_partial", 6)
        out = check(["keys"], env, "keys_partial", 6)
        run(["write", "16", "FF" * 16], env, 0)
        check(["verify", f("card.json")], env, "verify_partial", 8)  # the card differs
        check(["diff", f("card.json"), f("part.bin")], env, "diff_partial", 8)
    finally:
        stop(s)
    s = simulator("--no-card")
    try:
        check(["card-type"], env, "error")
    finally:
        stop(s)
    # A card with an application directory (MAD1 of an NFC-Forum card: CRC
    # 14, info 01, fifteen times 03 E1; general purpose byte C1, key A
    # A0A1A2A3A4A5) and a value block.
    card = bytearray(1024)
    card[0:8] = bytes([0xDE, 0xAD, 0xBE, 0xEF, 0xDE ^ 0xAD ^ 0xBE ^ 0xEF, 0x08, 0x04, 0x00])
    card[16:48] = bytes([0x14, 0x01] + [0x03, 0xE1] * 15)
    card[48:64] = bytes([0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x78, 0x77, 0x88, 0xC1] + [0xFF] * 6)
    for sector in range(1, 16):
        at = sector * 64 + 48
        card[at:at + 16] = bytes([0xFF] * 6 + [0xFF, 0x07, 0x80, 0x69] + [0xFF] * 6)
    with open(f("mad.bin"), "wb") as out:
        out.write(card)
    s = simulator("--card", f("mad.bin"))
    try:
        for args, name in [
            (["mad"], "mad"), (["mad", f("mad.bin")], "mad"), (["view", f("mad.bin")], "view"),
            (["value", "4", "--set", "100"], "value"), (["value", "4"], "value"),
            (["value", "4", "--sub", "30"], "value"),
        ]:
            out = check(args, env, name, 0)
            if out is not None:
                required_dropped_fails(name, out)
        check(["value", "5"], env, "error", 1)  # not in value format
        check(["mad", f("card.bin")], env, "error", 1)  # no directory
    finally:
        stop(s)

    # Every command's schema, and the error object's, met an output.
    pieces = {"hex", "masked", "key", "origin", "block", "sector", "card_size", "format",
              "access_condition", "directory"}
    for name in SCHEMA["$defs"]:
        if name not in pieces and name not in checked:
            failures.append(f"no output was checked against {name}")

# The doc names every member the schema has.
with open(doc_path, encoding="utf-8") as f:
    doc = f.read()
named = set(re.findall(r"`([a-z0-9_]+)`", doc))


def members(node):
    if isinstance(node, dict):
        for k, v in node.get("properties", {}).items():
            yield k
            yield from members(v)
        for k in ("items", "anyOf", "oneOf", "allOf"):
            v = node.get(k)
            for x in (v if isinstance(v, list) else [v] if v else []):
                yield from members(x)


for m in sorted(set(members({"oneOf": list(SCHEMA["$defs"].values())}))):
    if m not in named:
        failures.append(f"doc/json.md does not name the member {m!r}")

for line in failures:
    print("FAIL", line)
print(f"{sum(map(len, checked.values()))} outputs checked against {len(checked)} schemas; "
      f"{len(failures)} failures")
sys.exit(1 if failures else 0)
