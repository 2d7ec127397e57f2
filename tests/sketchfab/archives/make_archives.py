#!/usr/bin/env python3
"""Writes the archive fixtures of this folder. Run it here; it needs python3 and the zip tool, which
the tests themselves do not: the files are committed as they came out.

  python3 make_archives.py
"""
import bz2
import io
import json
import os
import shutil
import struct
import subprocess
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def glb(gltf):
    text = json.dumps(gltf, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 4)
    return b"glTF" + struct.pack("<II", 2, 12 + 8 + len(text)) + struct.pack("<I", len(text)) + b"JSON" + text


MODEL = glb({"asset": {"version": "2.0"}})
GLTF = json.dumps({"asset": {"version": "2.0"}, "buffers": [{"uri": "model.bin", "byteLength": 4}]}).encode()


class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek back in, so it writes a data descriptor after each entry."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def python_with_data_descriptors():
    out = Unseekable()
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("scene/model.glb", MODEL)
        archive.writestr("scene/readme.txt", b"made by zipfile on an unseekable stream\n" * 4)
    return bytes(out.data)


def python_with_zip64():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name, data in (("model.glb", MODEL), ("notes.txt", b"zip64 local headers\n" * 4)):
            with archive.open(name, "w", force_zip64=True) as entry:
                entry.write(data)
    return out.getvalue()


def zip_tool_recursive():
    with tempfile.TemporaryDirectory() as folder:
        scene = os.path.join(folder, "scene")
        os.makedirs(os.path.join(scene, "textures"))
        with open(os.path.join(scene, "model.gltf"), "wb") as f:
            f.write(GLTF)
        with open(os.path.join(scene, "model.bin"), "wb") as f:
            f.write(b"\0\0\0\0")
        subprocess.run(["zip", "-q", "-X", "-r", "out.zip", "scene"], cwd=folder, check=True)
        with open(os.path.join(folder, "out.zip"), "rb") as f:
            return f.read()


def stored_zip(name, method, data, crc, expanded, version=20):
    """One entry, its record and the end record, every field as given."""
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, version, 0, method, 0, 0, crc, len(data), expanded,
                        len(name), 0) + name + data
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | version, version, 0, method, 0, 0, crc,
                          len(data), expanded, len(name), 0, 0, 0, 0, 0o100644 << 16, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local), 0)
    return local + central + end


def bzip2_past_declared_size():
    """A bzip2 model entry that declares 40,000 bytes and inflates to 512 MiB of zeros."""
    compressor = bz2.BZ2Compressor(9)
    crc = 0
    chunk = bytes(1 << 20)
    data = b""
    for _ in range(512):
        data += compressor.compress(chunk)
        crc = zlib.crc32(chunk, crc)
    data += compressor.flush()
    return stored_zip(b"model.glb", 12, data, crc, 40000, version=46)


def main():
    fixtures = {
        "python-data-descriptors.zip": python_with_data_descriptors(),
        "python-zip64.zip": python_with_zip64(),
        "zip-recursive.zip": zip_tool_recursive(),
        "bzip2-past-declared-size.zip": bzip2_past_declared_size(),
    }
    fixtures["appended-after-end-record.zip"] = fixtures["python-zip64.zip"] + b"bytes after the end record\n"
    for name, data in fixtures.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
        print(name, len(data))


if __name__ == "__main__":
    main()
