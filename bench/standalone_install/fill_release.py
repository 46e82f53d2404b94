#!/usr/bin/env python3
"""Adds the members of a full-size release to a bundle: the shape reconstruct_bench generates.

Usage: fill_release.py BUNDLE VERSION   (sizes from ORVANDELLE_BENCH_FILES and ORVANDELLE_BENCH_BYTES,
default 12,700 files and 300 MB)
       fill_release.py --watched          the bundle-relative path of one large file that every version
                                          has its own content for, so an update takes it from the archive

2% of the files carry 80% of the bytes, as frameworks and app.asar do; half of the content deflates
well (text) and half not at all (noise); one small file in ten and one large file in four are the same
in every version, so an update reuses them from the installed bundle; every other file carries its
version. Contents are cut from two seeded pools, so two versions generated apart agree byte for byte
on what they share.
"""
import os
import random
import sys

POOL_BYTES = 8 << 20


def pools():
    rng = random.Random(42)
    noise = rng.randbytes(POOL_BYTES)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(3 + w % 7)) for w in range(512)]
    parts, size = [], 0
    while size < POOL_BYTES:
        word = rng.choice(words) + (b"\n" if rng.randrange(9) == 0 else b" ")
        parts.append(word)
        size += len(word)
    return noise, b"".join(parts)[:POOL_BYTES]


def sizes_from_environment():
    return (int(os.environ.get("ORVANDELLE_BENCH_FILES") or 12700),
            int(os.environ.get("ORVANDELLE_BENCH_BYTES") or 300_000_000))


def member(i, groups):
    g = i % groups
    return os.path.join("Contents", f"G{g % 16}", f"D{g}", f"f{i}")


def is_large(i):
    return i % 50 == 7


def is_reused(i):
    return i % 10 == 3 or i % 200 == 7


def main():
    if sys.argv[1:] == ["--watched"]:
        file_count, _ = sizes_from_environment()
        groups = max(1, file_count // 100)
        print(member(next(i for i in range(file_count) if is_large(i) and not is_reused(i)), groups))
        return
    if len(sys.argv) != 3:
        sys.exit("usage: fill_release.py BUNDLE VERSION | fill_release.py --watched")
    bundle, version = sys.argv[1], sys.argv[2]
    file_count, total_bytes = sizes_from_environment()
    noise, text = pools()

    large_count = max(1, file_count // 50)
    large_bytes = total_bytes // 5 * 4
    small_count = file_count - large_count
    small_mean = 0 if small_count == 0 else (total_bytes - large_bytes) // small_count
    sizes = random.Random(7)
    groups = max(1, file_count // 100)
    stamp = b"\nrelease " + version.encode() + b"\n"
    made = set()
    for i in range(file_count):
        large = is_large(i)
        size = large_bytes // large_count if large else small_mean // 2 + sizes.randrange(small_mean + 1)
        pool = text if (i // 50 if large else i) % 2 == 0 else noise
        size = min(size, len(pool))
        start = (i * 104729) % (len(pool) - size + 1)
        content = pool[start:start + size]
        if not is_reused(i):
            content += stamp
        path = os.path.join(bundle, member(i, groups))
        directory = os.path.dirname(path)
        if directory not in made:
            os.makedirs(directory, exist_ok=True)
            made.add(directory)
        with open(path, "wb") as out:
            out.write(content)
        os.chmod(path, 0o755 if i % 40 == 0 else 0o644)


if __name__ == "__main__":
    main()
