#!/usr/bin/env python3
"""Holds the include direction between the layers of the product.

Reads the #include lines of every product file (common/, localcommon/, protofiles/,
client/, and the tools devkit/, bench/, fuzz/), and their CMake files for the tests'
include folder, and fails, naming the file, the line
and the rule, on an include that reaches up or sideways past its layer. The rules
live in the tables below and nowhere else.

    scripts/check_layers.py [repository root]
"""
import os
import re
import sys

COMMON = ["common/" + layer for layer in
          ("base", "log", "pool", "net", "tls", "proxy", "process", "stats", "dial", "rpc")]
LOCALCOMMON = ["localcommon/relay", "localcommon/pump", "localcommon/tunnel"]
PRODUCT = COMMON + LOCALCOMMON + ["protofiles", "client"]

# layer -> the layers its files may include, besides its own. Whatever is not listed
# is refused: a layer sees only what is below it.
MAY_INCLUDE = {
    "common/base": [],
    "common/log": ["common/base"],
    # the block pool logs its allocations from the system
    "common/pool": ["common/base", "common/log"],
    "common/net": ["common/base", "common/log"],
    "common/tls": ["common/base", "common/log"],
    "common/proxy": ["common/base", "common/log"],
    "common/process": ["common/base", "common/log"],
    "common/stats": ["common/base", "common/log", "common/pool"],
    "common/dial": ["common/base", "common/log", "common/net", "common/tls", "common/proxy"],
    "common/rpc": ["common/base", "common/log", "common/pool", "common/net", "common/tls",
                   "common/proxy", "common/dial"],
    "localcommon/relay": COMMON,
    "localcommon/pump": COMMON + ["localcommon/relay"],
    "localcommon/tunnel": COMMON + ["localcommon/relay", "localcommon/pump"],
    "protofiles": ["common/base", "common/log", "common/pool", "common/net", "common/tls",
                   "common/proxy", "common/dial", "common/rpc"],
    "client": PRODUCT,
    # the development peers, the benchmark and the fuzz targets use the product, never
    # the tests' support code
    "tools": PRODUCT + ["tools"],
}

# Codecs: bytes in, value out. No socket and no log; address parsing is no socket.
CODECS = {"http_connect_codec", "socks5_codec", "frame_reader", "msg_header",
          "control_frame", "relay_record"}
SOCKET_HEADER = re.compile(r"^(boost/asio|sys/socket\.h|netinet/|netdb\.h)")
SOCKET_HEADER_ALLOWED = re.compile(r"^boost/asio/ip/address(_v4|_v6)?\.hpp$")

PRODUCT_FOLDERS = ("common", "localcommon", "protofiles", "client", "devkit", "bench", "fuzz")
# One include root per top folder.
INCLUDE_ROOTS = ("common", "localcommon", "protofiles/client_gate", "client", "devkit",
                 "bench", "fuzz", "tests/support", "tests")
# Headers the build writes: the folder they belong to.
GENERATED = {"gatemessage.pb.h": "protofiles", "client_version.h": "client"}
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(path):
    """The layer of a path relative to the root, or None outside the product."""
    parts = path.split("/")
    top = parts[0]
    if top == "common":
        return "common/" + parts[1] if len(parts) > 2 else "common/(none)"
    if top == "localcommon":
        if len(parts) > 2 and "localcommon/" + parts[1] in LOCALCOMMON:
            return "localcommon/" + parts[1]
        return "localcommon/(none)"
    if top in ("protofiles", "client"):
        return top
    if top in ("devkit", "bench", "fuzz"):
        return "tools"
    if path.startswith("tests/support/"):
        return "tests/support"
    if top == "tests":
        return "tests"
    return None


def resolve(root, including, name):
    """The path (relative to root) that a quoted include names, or None. Only from the
    include roots, the file's own first: "loghelper.h" beside the file is no path."""
    own = tuple(r for r in INCLUDE_ROOTS if including.startswith(r + "/"))[:1]
    for base in own + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def product_files(root):
    for folder in PRODUCT_FOLDERS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames[:] = [d for d in dirnames if d != "corpus"]
            for f in sorted(filenames):
                if f.endswith(SOURCE_EXT):
                    yield os.path.relpath(os.path.join(dirpath, f), root)


def check_file(root, path):
    layer = layer_of(path)
    stem = os.path.basename(path).split(".")[0]
    problems = []

    def fail(lineno, text, rule):
        problems.append("%s:%d: %s\n    rule: %s" % (path, lineno, text.strip(), rule))

    if layer in ("common/(none)", "localcommon/(none)"):
        fail(0, "", "every file of %s lives in a layer folder" % layer.split("/")[0])
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        lines = f.readlines()
    for lineno, text in enumerate(lines, 1):
        m = INCLUDE.match(text)
        if not m:
            continue
        quoted, name = m.group(1) == '"', m.group(2)
        if stem in CODECS and SOCKET_HEADER.match(name) and not SOCKET_HEADER_ALLOWED.match(name):
            fail(lineno, text, "a codec (%s) includes no socket header" % stem)
        if not quoted:
            continue
        target = resolve(root, path, name)
        if target is None:
            if name in GENERATED:
                target_layer = GENERATED[name]
            else:
                fail(lineno, text, "an include names a file under one include root")
                continue
        else:
            target_layer = layer_of(target)
        if target_layer in ("tests/support", "tests"):
            fail(lineno, text, "product code and tools never include tests/")
            continue
        if stem in CODECS and target_layer == "common/log":
            fail(lineno, text, "a codec (%s) includes no log header" % stem)
        if target_layer == layer or target_layer is None:
            continue
        allowed = MAY_INCLUDE.get(layer, [])
        if target_layer not in allowed:
            fail(lineno, text, "%s may include only %s (not %s)" %
                 (layer, ", ".join(allowed) or "itself", target_layer))
    return problems


def check_build_files(root):
    """The product's and the tools' CMake files give no target the tests' headers."""
    problems = []
    for folder in PRODUCT_FOLDERS:
        for dirpath, _, filenames in os.walk(os.path.join(root, folder)):
            if "CMakeLists.txt" not in filenames:
                continue
            path = os.path.relpath(os.path.join(dirpath, "CMakeLists.txt"), root)
            with open(os.path.join(root, path), encoding="utf-8") as f:
                for lineno, text in enumerate(f, 1):
                    code = text.split("#", 1)[0]
                    if "tests/support" in code or "client_test_support" in code:
                        problems.append("%s:%d: %s\n    rule: %s" % (
                            path, lineno, text.strip(),
                            "product code and tools never include tests/"))
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    problems, count = check_build_files(root), 0
    for path in product_files(root):
        count += 1
        problems += check_file(root, path)
    for p in problems:
        print(p)
    if problems:
        print("check_layers: %d wrong include(s) in %d files" % (len(problems), count))
        return 1
    print("check_layers: %d files, every include in its layer's direction" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
