#!/usr/bin/env python3
"""Writes seed inputs for the fuzz targets from the conformance data, which
stays where it is: nothing generated here is committed.

    fuzz/make_seeds.py CONFORMANCE_DIR OUT_DIR TARGET...

Each target gets OUT_DIR/TARGET/ (emptied first); a target without generated
seeds gets none. Missing conformance files are skipped with a note.
"""

import hashlib
import json
import pathlib
import shutil
import sys


def write_all(out, inputs):
    out.mkdir(parents=True, exist_ok=True)
    for data in inputs:
        name = hashlib.sha1(data).hexdigest()
        (out / name).write_bytes(data)


def json_texts(conformance):
    for folder in ("test_parsing", "test_transform"):
        path = conformance / "json" / folder
        if path.is_dir():
            for file in sorted(path.iterdir()):
                yield file.read_bytes()


def url_inputs(conformance):
    path = conformance / "url" / "urltestdata.json"
    if not path.is_file():
        return
    for case in json.loads(path.read_text(encoding="utf-8")):
        if isinstance(case, dict):
            for key in ("input", "base", "href"):
                value = case.get(key)
                if isinstance(value, str):
                    yield value.encode("utf-8", "surrogatepass")


def chat_request_inputs(conformance):
    # A control byte, the content-type value and a line feed, then the body
    # (see fuzz/chat_request_fuzzer.cpp).
    for text in json_texts(conformance):
        yield b"\x00application/json\n" + text
        yield b"\x05application/json; charset=utf-8\n" + text
    for object_text in (b'{"message":"hi"}', b'["hi"]'):
        yield b"\x0aapplication/ld+json\n" + object_text
        yield b"\x03APPLICATION/VND.API+JSON ; q=\"1\"\n" + object_text
        yield b"\x00text/plain\n" + object_text
        yield b"\x00" + object_text


# The json target reads the JSON suite's files as they are (fuzz/seeds/json.dirs).
GENERATORS = {
    "url": url_inputs,
    "chat_request": chat_request_inputs,
}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    conformance = pathlib.Path(sys.argv[1])
    out = pathlib.Path(sys.argv[2])
    if not conformance.is_dir():
        print(f"make_seeds: no conformance data at {conformance}", file=sys.stderr)
        return
    for target in sys.argv[3:]:
        folder = out / target
        shutil.rmtree(folder, ignore_errors=True)
        generator = GENERATORS.get(target)
        if generator is not None:
            inputs = set(generator(conformance))
            write_all(folder, inputs)
            print(f"make_seeds: {target}: {len(inputs)} seeds", file=sys.stderr)


if __name__ == "__main__":
    main()
