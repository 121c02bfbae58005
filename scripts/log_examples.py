#!/usr/bin/env python3
"""The log lines that README.md and docs/client.1 show name the source position the
program logs them from: the file, a statement of that severity on that line, and that
label. tests/packaging/manpage_test.sh runs the check; after an edit that moves log
statements, `scripts/log_examples.py --fix` brings the documents' positions along
(a file that moved is found by its name; of several statements that write the label,
the one nearest to the old line is taken).

    log_examples.py [--fix] [SOURCE_DIR]
"""
import os
import re
import sys

PATTERN = re.compile(r'(\[(Error|Warn|Info|Debug) ?\]\[[^\]]*\](?:\[[^\]]*\]){0,2}'
                     r'\[)((?:common|client|localcommon|protofiles|devkit)/[\w/]+\.(?:cpp|h)):(\d+)(\]:'
                     r'([^|`]+?)(?:\||$))')
DOCS = ["README.md", "docs/client.1"]
PRODUCT = ["common", "client", "localcommon", "protofiles", "devkit"]


def find_by_name(src, name):
    base = os.path.basename(name)
    found = []
    for top in PRODUCT:
        for folder, _, files in os.walk(os.path.join(src, top)):
            if base in files:
                found.append(os.path.relpath(os.path.join(folder, base), src))
    return found[0] if len(found) == 1 else None


def candidates(lines, sev, label):
    def statement(i):
        text = ""
        for j in range(i, min(i + 10, len(lines))):
            text += lines[j] + "\n"
            if lines[j].rstrip().endswith(";"):
                break
        return text
    logs = [i for i in range(len(lines)) if f"LOG_STMT({sev}," in lines[i]]
    # The statement that writes the label, or, where the label is made elsewhere in the
    # file and handed on, one of that severity.
    direct = [i for i in logs if '"' + label in statement(i)]
    return direct or logs


def main(argv):
    fix = "--fix" in argv
    rest = [a for a in argv if a != "--fix"]
    src = rest[0] if rest else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    bad = []
    for doc in DOCS:
        doc_path = os.path.join(src, doc)
        out = []
        for lineno, line in enumerate(open(doc_path, encoding="utf-8").read().split("\n"), 1):
            def check(m):
                sev, name, n, label = m.group(2), m.group(3), int(m.group(4)), m.group(6).strip()
                where = f"{doc}:{lineno}: [{name}:{n}]:{label}"
                path = os.path.join(src, name)
                if not os.path.exists(path):
                    moved = find_by_name(src, name) if fix else None
                    if moved is None:
                        bad.append(f"{where}: no such file")
                        return m.group(0)
                    name, path = moved, os.path.join(src, moved)
                lines = open(path, encoding="utf-8").read().split("\n")
                if '"' + label not in "\n".join(lines):
                    bad.append(f"{where}: the file writes no \"{label}\"")
                    return m.group(0)
                good = candidates(lines, sev, label)
                if n - 1 in good:
                    return m.group(1) + f"{name}:{n}" + m.group(5)
                if fix and good:
                    nearest = min(good, key=lambda i: abs(i + 1 - n))
                    return m.group(1) + f"{name}:{nearest + 1}" + m.group(5)
                bad.append(f"{where}: line {n} does not log it at {sev} "
                           f"(lines {', '.join(str(i + 1) for i in good)} do)")
                return m.group(0)
            out.append(PATTERN.sub(check, line))
        if fix:
            with open(doc_path, "w", encoding="utf-8") as f:
                f.write("\n".join(out))
    for b in bad:
        print(b, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
