#!/usr/bin/env python3
"""Validates one JSON file against a JSON Schema (draft 2020-12).

usage: validate-platform-schema.py SCHEMA FILE
Prints "valid", or the JSON pointer of each value the schema refuses (one a line, then its message
after a tab). Exit status: 0 valid, 1 refused, 2 a bad schema or file, 77 no jsonschema module.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3 has no jsonschema module (Debian: python3-jsonschema)")
    sys.exit(77)


def pointer(path):
    return "".join("/" + str(p).replace("~", "~0").replace("/", "~1") for p in path) or "/"


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip())
        return 2
    try:
        with open(sys.argv[1], encoding="utf-8") as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        with open(sys.argv[2], encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, ValueError, jsonschema.SchemaError) as e:
        print(f"cannot validate: {e}")
        return 2
    errors = list(jsonschema.Draft202012Validator(schema).iter_errors(document))
    if not errors:
        print("valid")
        return 0
    for e in sorted(errors, key=lambda e: list(map(str, e.absolute_path))):
        print(pointer(e.absolute_path) + "\t" + e.message.replace("\n", " ")[:300])
    return 1


if __name__ == "__main__":
    sys.exit(main())
