"""The project's messages for Python, made from proto/ with Debian's protoc on first use into
VELMARIN_FLEET_PB (a directory the driver makes once for all its processes) or a directory of
their own."""

import importlib
import os
import subprocess
import sys
import tempfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "proto")


def generate(into):
    files = sorted(os.path.join("velmarin", "v1", name)
                   for name in os.listdir(os.path.join(SOURCE, "velmarin", "v1"))
                   if name.endswith(".proto"))
    subprocess.run(["protoc", "-I", SOURCE, f"--python_out={into}", *files], check=True)


def load():
    into = os.environ.get("VELMARIN_FLEET_PB")
    if not into:
        into = tempfile.mkdtemp(prefix="fleet-pb-")
        generate(into)
    if into not in sys.path:
        sys.path.insert(0, into)
    return {name: importlib.import_module(f"velmarin.v1.{name}_pb2")
            for name in ("session", "catalog", "transcription")}
