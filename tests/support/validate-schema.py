#!/usr/bin/env python3
"""Validates a JSON file (a platform description, one of dxe-emu's outputs) against a schema of
docs/schemas (draft 2020-12).

usage: validate-schema.py SCHEMA FILE [--lines]
SCHEMA may refer to the other schemas of its folder by file name ("trace-line.schema.json#/...").
With --lines FILE holds one JSON document a line (a --trace FILE), each validated on its own.
Prints "valid", or the JSON pointer of each value the schema refuses (one a line, prefixed with
the line number and a colon under --lines, then its message after a tab). Exit status: 0 valid,
1 refused, 2 a bad schema or file, 77 no jsonschema module.
"""
import json
import pathlib
import sys

try:
    import jsonschema
except ImportError:
    print("python3 has no jsonschema module (Debian: python3-jsonschema)")
    sys.exit(77)


def pointer(path):
    return "".join("/" + str(p).replace("~", "~0").replace("/", "~1") for p in path) or "/"


def validator(schema_file):
    folder = schema_file.parent
    schema = json.loads(schema_file.read_text(encoding="utf-8"))
    others = {p.name: json.loads(p.read_text(encoding="utf-8")) for p in folder.glob("*.schema.json")}
    for s in others.values():
        jsonschema.Draft202012Validator.check_schema(s)
    try:  # jsonschema 4.18 and later resolve references through a registry
        from referencing import Registry, Resource
        registry = Registry().with_resources(
            (name, Resource.from_contents(s, default_specification=__import__("referencing.jsonschema").jsonschema.DRAFT202012))
            for name, s in others.items())
        return jsonschema.Draft202012Validator(schema, registry=registry)
    except ImportError:
        resolver = jsonschema.RefResolver(base_uri="", referrer=schema, store=others)
        return jsonschema.Draft202012Validator(schema, resolver=resolver)


def main():
    args = [a for a in sys.argv[1:] if a != "--lines"]
    if len(args) != 2:
        print(__doc__.strip())
        return 2
    try:
        check = validator(pathlib.Path(args[0]))
        text = pathlib.Path(args[1]).read_text(encoding="utf-8")
        documents = [json.loads(line) for line in text.splitlines()] if "--lines" in sys.argv else [json.loads(text)]
    except (OSError, ValueError, jsonschema.SchemaError) as e:
        print(f"cannot validate: {e}")
        return 2
    refused = False
    for number, document in enumerate(documents, 1):
        prefix = f"{number}:" if "--lines" in sys.argv else ""
        for e in sorted(check.iter_errors(document), key=lambda e: list(map(str, e.absolute_path))):
            refused = True
            print(prefix + pointer(e.absolute_path) + "\t" + e.message.replace("\n", " ")[:300])
    if not refused:
        print("valid")
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
