#!/usr/bin/env python3
"""Adds to a tree of scan_tree_generator what a real home folder holds and the generator never
makes, so that the benchmarks can be run once on a tree they were not tuned on:

    scan_tree_generator --root TREE --manifest MANIFEST --files 40000 --seed 5077
    add_odd_entries.py TREE MANIFEST

Hidden folders and files with copies, package folders (an .app, a .bundle, a photo library, a
.git folder, node_modules), Trash folders and a recovery folder, hard links across folders (a
set made only of links of one file, a file with both a link and a copy), names with spaces, a
newline, a tab, bytes that are not UTF-8, quotes, percent signs, a leading dash and 255 bytes,
a folder 60 levels deep, empty files and folders of only empty files, identical folders, links
that loop, point nowhere or at a folder, and a FIFO. The regular files it adds are appended to
the manifest, except those whose path holds a tab or a newline, which it cannot hold. Seeded;
run once on a fresh tree."""
import os
import random
import sys

root, manifest = sys.argv[1].encode(), sys.argv[2]
rng = random.Random(5077)
next_content = [2_000_000_000]
rows = []

def content(size):
    next_content[0] += 1
    return next_content[0], rng.randbytes(size)

def write(rel, data, number, role="copy"):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    rows.append((rel, len(data), number, role))

def link(existing, rel):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.link(os.path.join(root, existing), path)
    size = os.path.getsize(path)
    number = next(r[2] for r in rows if r[0] == existing) if any(r[0] == existing for r in rows) else None
    rows.append((rel, size, number, "copy"))

# Existing generated files (>= 100 KiB) whose bytes are copied into the odd places.
generated = {}
with open(manifest, "rb") as stream:
    next(stream)
    for line in stream:
        rel, size, number, role, group = line.rstrip(b"\n").split(b"\t")
        if role == b"original" and 200_000 <= int(size) <= 3_000_000 and len(generated) < 40:
            generated[rel] = int(number)
picked = list(generated.items())

def copy_of(index, rel):
    src, number = picked[index]
    with open(os.path.join(root, src), "rb") as stream:
        data = stream.read()
    write(rel, data, number)

# Hidden folders and files holding copies.
copy_of(0, b".hidden/copy of original.bin")
copy_of(0, b".cache/thumbnails/large/a1b2c3.png")
copy_of(1, b".cache/thumbnails/large/d4e5f6.png")
copy_of(1, b"set3/.dotfile-copy.bin")
copy_of(2, b"set4/.hidden-inside/deeper/copy.bin")
n, data = content(150_000)
write(b".hidden/one.bin", data, n, "original"); write(b".cache/two.bin", data, n)  # a set seen only in hidden folders
# Package-like folders.
copy_of(3, b"Something.app/Contents/Resources/icon copy.icns")
copy_of(3, b"Something.app/Contents/MacOS/Something")
n, data = content(300_000)
write(b"Something.app/Contents/Frameworks/Lib.framework/Lib", data, n, "original")
write(b"set5/Other.bundle/Contents/Lib", data, n)
copy_of(4, b"Photos.photoslibrary/originals/0/IMG_0001.jpg")
copy_of(4, b"set6/IMG_0001 export.jpg")
n, data = content(120_000)
write(b"project/.git/objects/ab/cdef0123456789", data, n, "original")
write(b"project/.git/objects/12/3456789abcdef0", data, n)
n, data = content(110_000)
for package in (b"left-pad", b"lodash", b"@scope/util"):
    write(b"project/node_modules/" + package + b"/dist/bundle.js", data, n, "original" if package == b"left-pad" else "copy")
copy_of(5, b"project/node_modules/lodash/README.bin")
# Trash folders.
copy_of(6, b".Trash-0/files/deleted photo.jpg")
os.makedirs(os.path.join(root, b".Trash-0/info"), exist_ok=True)
with open(os.path.join(root, b".Trash-0/info/deleted photo.jpg.trashinfo"), "w") as out:
    out.write("[Trash Info]\nPath=/home/someone/deleted%20photo.jpg\nDeletionDate=2026-01-01T10:00:00\n")
copy_of(6, b".local/share/Trash/files/deleted photo.jpg")
copy_of(7, b"set7/Geminor-Trash/copy.bin")
# Hard links: between folders; a set made only of links of one file; links of a file that also has a copy.
n, data = content(250_000)
write(b"set8/linked original.bin", data, n, "original")
link(b"set8/linked original.bin", b"set9/album 0/hard link.bin")
link(b"set8/linked original.bin", b"set10/hard link 2.bin")
n, data = content(260_000)
write(b"set11/has a copy and a link.bin", data, n, "original")
link(b"set11/has a copy and a link.bin", b"set12/the link.bin")
write(b"set13/the copy.bin", data, n)
# Odd names (copies of one another and of a generated file).
n, data = content(180_000)
odd = [b"set14/name with  spaces .bin", b"set14/new\nline.bin", b"set14/caf\xe9 latin1.bin",
       b"set14/tab\there.bin", b"set14/-starts with dash.bin", b"set14/back\\slash \"quoted\" 'single'.bin",
       b"set14/" + b"L" * 251 + b".bin", "set14/unicode é 写真 🎉.bin".encode(), b"set14/percent %s %n %d.bin",
       b"set14/odd \xff\xfe folder\n/inside.bin"]
for index, rel in enumerate(odd):
    write(rel, data, n, "original" if index == 0 else "copy")
copy_of(8, b"set14/odd \xff\xfe folder\n/copy of generated.bin")
# Deep nesting.
deep = b"set15/" + b"/".join(b"level%02d" % i for i in range(60))
copy_of(9, deep + b"/deep copy.bin")
# Empty files, and folders whose files are all empty (identical folders of zero bytes).
for i in range(20):
    write(b"set16/empty %d.txt" % i, b"", 2_999_999_999, "copy")
for folder in (b"set17/empty folder A", b"set18/empty folder B", b"set18/empty folder C"):
    for name in (b"a.txt", b"b.txt", b"sub/c.txt"):
        write(folder + b"/" + name, b"", 2_999_999_999, "copy")
os.makedirs(os.path.join(root, b"set19/really empty/nested"), exist_ok=True)
# Identical folders of small non-empty files.
for folder in (b"set20/twin A", b"set21/twin B"):
    for i in range(5):
        rng2 = random.Random(i)
        write(folder + b"/part %d.dat" % i, rng2.randbytes(105_000 + i), 3_000_000_000 + i, "copy")
# Links that are not regular files: a loop through a folder link, a link to itself, a dangling link,
# a link to a file, a link to a folder at the top, and a FIFO.
os.symlink(b"..", os.path.join(root, b"set22/album 0/loop to parent") if os.path.isdir(os.path.join(root, b"set22/album 0")) else os.path.join(root, b"set22/loop to parent"))
os.symlink(b"self loop", os.path.join(root, b"set22/self loop"))
os.symlink(b"a", os.path.join(root, b"set22/ping")) ; os.symlink(b"ping", os.path.join(root, b"set22/a"))
os.symlink(b"/nonexistent/target", os.path.join(root, b"set22/dangling"))
os.symlink(os.path.abspath(os.path.join(root, b"set8/linked original.bin")), os.path.join(root, b"set22/link to a file.bin"))
os.symlink(b"set23", os.path.join(root, b"link to set23"))
os.symlink(b"top loop", os.path.join(root, b"top loop"))
os.mkfifo(os.path.join(root, b"set24/a fifo"))

with open(manifest, "ab") as out:
    for rel, size, number, role in rows:
        if b"\t" in rel or b"\n" in rel:
            continue
        out.write(b"%s\t%d\t%d\t%s\t-\n" % (rel, size, number if number is not None else 0, role.encode()))
left_out = sum(1 for r in rows if b"\t" in r[0] or b"\n" in r[0])
print(f"added {len(rows)} files ({left_out} outside the manifest)")
