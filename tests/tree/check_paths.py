#!/usr/bin/env python3
"""Fails when a file of the source tree reaches outside the tree.

A clone of the repository must build and test with nothing beside it, so no
build file, script, test or source may name a path above the project root:
not the shared data folder next to a checkout, not an absolute path into the
folders that happen to hold this checkout, and no chain of parent steps that
climbs out of the root from where the file stands.

    check_paths.py ROOT        scan the tree at ROOT
    check_paths.py --self-test scan fixture trees with known escapes
"""
import os
import re
import sys
import tempfile

# Top-level folders of any Linux system; paths into them are not paths into
# the folders around a checkout.
SYSTEM_DIRS = {"bin", "boot", "dev", "etc", "home", "lib", "lib64", "media", "mnt", "opt",
               "proc", "root", "run", "sbin", "srv", "sys", "tmp", "usr", "var"}

LITERALS = [
    (re.compile(r"\.\./+shared\b"), "names the shared folder beside the checkout"),
    (re.compile(r"/shared/" r"testdata\b"), "names the shared test-data folder"),
]

# Bases whose value is the project root (depth 0) or the directory of the file
# that uses them, followed by parent steps.
ROOT_BASE = r"\$\{(?:PROJECT_SOURCE_DIR|CMAKE_SOURCE_DIR|CMAKE_HOME_DIRECTORY|skf_media_SOURCE_DIR)\}"
HERE_BASE = (r"(?:\$\{CMAKE_CURRENT_SOURCE_DIR\}|\$\{CMAKE_CURRENT_LIST_DIR\}"
             r"|\$\{?here\}?|\$\(dirname\s+\"?\$(?:0|\{BASH_SOURCE\[0\]\})\"?\))")
CLIMB = r"((?:/\.\.(?=/|\"|'|\s|\)|$))+)"
ROOT_CLIMB = re.compile(ROOT_BASE + CLIMB)
HERE_CLIMB = re.compile(HERE_BASE + CLIMB)
# Bare relative parent steps in a build file or script, e.g. "include ../x.mk".
BARE_CLIMB = re.compile(r"(?<![\w.}/$)\]-])((?:\.\./)+|\.\.(?=[\"'\s)]|$))")

BUILD_NAMES = {"CMakeLists.txt", "Makefile", "run"}
BUILD_SUFFIXES = (".cmake", ".in", ".sh", ".mk")


def is_build_or_script(name, text):
    return name in BUILD_NAMES or name.endswith(BUILD_SUFFIXES) or text.startswith("#!")


def ancestors(root):
    """Absolute prefixes that lead to the checkout but are not system folders."""
    out = []
    d = os.path.dirname(os.path.realpath(root))
    while d != "/":
        top = d.split("/")[1]
        if not (d.count("/") == 1 and top in SYSTEM_DIRS):
            out.append(d + "/")
        d = os.path.dirname(d)
    return out


def climbs(match):
    return match.group(1).count("..")


def problems(relpath, text, prefixes):
    depth = relpath.count("/")
    name = os.path.basename(relpath)
    script = is_build_or_script(name, text)
    found = []
    for lineno, line in enumerate(text.splitlines(), 1):
        for pattern, why in LITERALS:
            if pattern.search(line):
                found.append((lineno, why))
        for prefix in prefixes:
            if prefix in line:
                found.append((lineno, "absolute path into " + prefix))
        for m in ROOT_CLIMB.finditer(line):
            found.append((lineno, "climbs above the project root"))
        for m in HERE_CLIMB.finditer(line):
            if climbs(m) > depth:
                found.append((lineno, "climbs %d levels from a folder %d deep" % (climbs(m), depth)))
        if script:
            stripped = HERE_CLIMB.sub("", ROOT_CLIMB.sub("", line))
            for m in BARE_CLIMB.finditer(stripped):
                if m.group(1).count("..") > depth:
                    found.append((lineno, "relative path climbs above the project root"))
    return found


def scan(root):
    root = os.path.realpath(root)
    prefixes = ancestors(root)
    report = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        keep = []
        for d in sorted(dirnames):
            full = os.path.join(dirpath, d)
            if d == ".git" or os.path.exists(os.path.join(full, "CMakeCache.txt")):
                continue
            if rel_dir == "." and (d.startswith("build") or d == "log"):
                continue
            keep.append(d)
        dirnames[:] = keep
        for f in sorted(filenames):
            path = os.path.join(dirpath, f)
            if rel_dir == "." and f == ".git":
                continue  # a worktree's pointer to its repository
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as fh:
                data = fh.read()
            if b"\0" in data:
                continue
            rel = os.path.relpath(path, root)
            for lineno, why in problems(rel, data.decode("utf-8", "replace"), prefixes):
                report.append("%s:%d: %s" % (rel, lineno, why))
    return report


def self_test():
    """Each fixture is a tree of one file; the scan must flag exactly the bad ones."""
    up = ".." + "/"
    cases = [
        # (file, content, must be flagged)
        ("tests/crypto/CMakeLists.txt", 'DIR="${PROJECT_SOURCE_DIR}/' + up + 'shared/testdata")', True),
        ("tests/crypto/CMakeLists.txt", 'DIR="${PROJECT_SOURCE_DIR}/tests/data")', False),
        ("CMakeLists.txt", "include(${CMAKE_SOURCE_DIR}/" + up + "common.cmake)", True),
        ("sim/x/CMakeLists.txt", "add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/" + up * 3 + "other)", True),
        ("sim/x/CMakeLists.txt", "set(s ${CMAKE_CURRENT_SOURCE_DIR}/" + up * 2 + "softkey/src)", False),
        ("scripts/a.sh", 'here=$(cd "$(dirname "$0")" && pwd)\ncat "$here/' + up * 2 + 'data"', True),
        ("sim/sdcard/sdcard-start", '#!/bin/bash\nc="$here/' + up * 2 + 'build/sim/sdcard/sdcard_sim"', False),
        (".ci/run", '#!/bin/sh\ncd "$(dirname "$0")/' + up + '.."', True),
        (".ci/run", '#!/bin/sh\ncd "$(dirname "$0")/.."', False),
        ("Makefile", "include " + up + "common.mk", True),
        ("Makefile", "FUZZ ?= build-fuzz\nclean:\n\trm -rf build", False),
        ("tests/x/t.cpp", 'std::ifstream in("/data/shared/' + "testdata" + '/v.json");', True),
        ("tests/softkey/api_test.cpp", 'EXPECT_EQ(f("' + up + 'escape"), BAD);', False),
        ("scripts/b.sh", "#!/bin/sh\nwork=$(mktemp -d /tmp/x.XXXXXX)", False),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as base:
        for i, (rel, content, bad) in enumerate(cases):
            root = os.path.join(base, "c%d" % i, "project")
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as fh:
                fh.write(content + "\n")
            flagged = bool(scan(root))
            if flagged != bad:
                failures += 1
                print("case %d (%s): %s, expected %s" % (i, rel, "flagged" if flagged else "passed",
                                                         "flagged" if bad else "passed"))
        # An absolute path into the folder that holds the checkout.
        root = os.path.join(base, "abs", "project")
        os.makedirs(root)
        with open(os.path.join(root, "CMakeLists.txt"), "w") as fh:
            fh.write("include(%s/abs/elsewhere.cmake)\n" % os.path.realpath(base))
        if not scan(root):
            failures += 1
            print("absolute path into the checkout's parent folder passed")
    return failures


def main(argv):
    if argv[1:] == ["--self-test"]:
        return 1 if self_test() else 0
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    report = scan(argv[1])
    for line in report:
        print(line)
    return 1 if report else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
