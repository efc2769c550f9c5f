#!/usr/bin/env python3
# Validates JSON documents against a schema of docs/: standard input holds one
# document, or (with --lines) one document per line. Strict: the bytes must be
# UTF-8 and the text valid JSON. Prints the first fault and exits 1.
import json
import pathlib
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import jsonschema  # noqa: E402

def main():
    args = sys.argv[1:]
    lines = "--lines" in args
    args = [a for a in args if a != "--lines"]
    schema_path = pathlib.Path(args[0]).resolve()
    schema = json.loads(schema_path.read_text(encoding="utf-8"))
    store = {}
    for p in schema_path.parent.glob("*.schema.json"):
        s = json.loads(p.read_text(encoding="utf-8"))
        store[p.name] = s
        store[s.get("$id", p.name)] = s
        # A schema included whole resolves its own references against its
        # $id, taken relative to the folder.
        store[(p.parent / s.get("$id", p.name)).as_uri()] = s
    resolver = jsonschema.RefResolver(base_uri=schema_path.as_uri(), referrer=schema, store=store)
    validator = jsonschema.Draft7Validator(schema, resolver=resolver)
    text = sys.stdin.buffer.read().decode("utf-8")
    docs = [l for l in text.splitlines() if l.strip()] if lines else [text]
    if not docs:
        print("no document", file=sys.stderr)
        return 1
    for d in docs:
        try:
            doc = json.loads(d)
        except ValueError as e:
            print("not JSON: %s" % e, file=sys.stderr)
            return 1
        errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.path))
        if errors:
            print("invalid: %s at %s" % (errors[0].message, list(errors[0].path)), file=sys.stderr)
            return 1
    return 0

sys.exit(main())
