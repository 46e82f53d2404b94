#!/usr/bin/env python3
"""Writes a ZIP archive byte by byte from a JSON description on standard input, so tests can build the
archives no well-behaved writer makes: a size in the directory that is not the content's, a method the
reader must refuse, an encrypted flag, a name twice, a link or a directory entry, damaged DEFLATE data.

Input: {"path": OUT, "comment": TEXT?, "disk": N?, "directory_offset": N?, "entries": [ENTRY, ...]}, where
`disk` is written as the number of this disk and of the directory's disk (default 0), `directory_offset`
replaces the central directory's offset in the end record, and ENTRY holds
  name      the entry's name (required)
  data      the content, latin-1 text (default "")
  method    "stored" | "deflate" | "bzip2" | a number (default "deflate")
  raw       the bytes stored for the entry as given, latin-1, instead of compressing `data`
  size      the uncompressed size the headers declare (default: the length of `data`)
  crc       the CRC-32 the headers declare (default: that of `data`)
  flags     general purpose bit flags (default 0; 1 marks the entry encrypted)
  unix_mode the Unix mode kept in the external attributes (default 0o100644)
  zip64     true: the sizes and offset go into a ZIP64 extra field (default false)
  local_name the name in the local header, when it is to differ from the central directory's
"""
import bz2
import json
import struct
import sys
import zlib

METHODS = {"stored": 0, "deflate": 8, "bzip2": 12}


def compress(method, data):
    if method == 0:
        return data
    if method == 8:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == 12:
        return bz2.compress(data)
    return data  # another method: the bytes stand as they are


def main():
    spec = json.load(sys.stdin)
    out = bytearray()
    central = bytearray()
    for e in spec["entries"]:
        name = e["name"].encode("utf-8")
        data = e.get("data", "").encode("latin-1")
        method = e.get("method", "deflate")
        method = METHODS[method] if isinstance(method, str) else int(method)
        payload = e["raw"].encode("latin-1") if "raw" in e else compress(method, data)
        size = e.get("size", len(data))
        crc = e.get("crc", zlib.crc32(data))
        flags = e.get("flags", 0)
        mode = e.get("unix_mode", 0o100644)
        offset = len(out)
        if e.get("zip64", False):
            local_extra = struct.pack("<HHQQ", 1, 16, size, len(payload))
            central_extra = struct.pack("<HHQQQ", 1, 24, size, len(payload), offset)
            sizes = (0xFFFFFFFF, 0xFFFFFFFF)
            central_offset = 0xFFFFFFFF
            version = 45
        else:
            local_extra = central_extra = b""
            sizes = (len(payload), size)
            central_offset = offset
            version = 20
        local_name = e.get("local_name", e["name"]).encode("utf-8")
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, 0, 0x21, crc, sizes[0], sizes[1],
                           len(local_name), len(local_extra)) + local_name + local_extra + payload
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | version, version, flags, method, 0,
                               0x21, crc, sizes[0], sizes[1], len(name), len(central_extra), 0, 0, 0,
                               (mode << 16) & 0xFFFFFFFF, central_offset) + name + central_extra
    comment = spec.get("comment", "").encode("latin-1")
    start = len(out)
    count = len(spec["entries"])
    out += central
    disk = spec.get("disk", 0)
    offset = spec.get("directory_offset", start)
    out += struct.pack("<IHHHHIIH", 0x06054B50, disk, disk, count, count, len(central), offset, len(comment)) + comment
    with open(spec["path"], "wb") as f:
        f.write(out)


main()
