#!/usr/bin/env bash
# docs/client.1 renders with man -l and with groff without a warning, and the manual
# page and the README name every client.conf key the program reads and every verb it
# takes, and client.conf.example shows every key (set or commented out), so that none
# of them falls behind the code; the documents name the changelog's version only, and
# their log examples the source positions the program logs from.
#   manpage_test.sh BUILD_DIR SOURCE_DIR
# Exits 77 (skipped) where man or groff is missing.
set -euo pipefail
source_dir=$2
page=$source_dir/docs/client.1

for tool in man groff python3 dpkg-parsechangelog; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "SKIPPED: $tool is not installed (scripts/deps.sh installs it)"; exit 77; }
done
fail() { echo "FAILED: $*" >&2; exit 1; }

# A control character (a font escape whose backslash was lost, "\fI" read as a form
# feed) renders as garbage without a warning from groff or man.
if LC_ALL=C grep -n -P '[\x00-\x08\x0b-\x1f\x7f]' "$page" >/dev/null; then
  fail "control characters in the page: $(LC_ALL=C grep -n -P '[\x00-\x08\x0b-\x1f\x7f]' "$page" | cat -v)"
fi
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"
# Overstrike bold and underline, where man keeps them, are taken out.
rendered=$(MANWIDTH=100 man -l "$page" 2>&1 | sed 's/.\x08//g') || fail "man -l: $rendered"
for section in NAME SYNOPSIS DESCRIPTION CONFIGURATION FILES SIGNALS "EXIT STATUS" EXAMPLES; do
  grep -q "^$section" <<<"$rendered" || fail "no $section section"
done

# The keys as the configuration code reads them: plain keys, and the five settings
# that each TLS link reads under its prefix.
code=("$source_dir/common/config_base.cpp" "$source_dir/client/client_config.cpp")
keys=$(grep -ohE 'read(Int|Text|Bool)\(\*?section, "[a-z_]+"' "${code[@]}" | sed -E 's/.*"(.*)"/\1/')
for prefix in $(grep -ohE 'readTls\(\*section, "[a-z]+"\)' "${code[@]}" | sed -E 's/.*"(.*)".*/\1/'); do
  for suffix in $(grep -ohE 'prefix \+ "_[a-z_]+"' "${code[@]}" | sed -E 's/.*"(.*)"/\1/'); do
    keys+=$'\n'$prefix$suffix
  done
done
[ "$(wc -w <<<"$keys")" -ge 11 ] || fail "found only these keys in the configuration code: $keys"
verbs=$(grep -ohE '\{"-?[-a-z]+", Verb::' "$source_dir/client/client.cpp" | sed -E 's/\{"(.*)".*/\1/')
[ -n "$verbs" ] || fail "found no verbs in client.cpp"

readme=$(cat "$source_dir/README.md")
example=$source_dir/client.conf.example
missing=()
for word in $keys $verbs; do
  grep -q -F -w -e "$word" <<<"$rendered" || missing+=("$word (manual page)")
  grep -q -F -w -e "$word" <<<"$readme" || missing+=("$word (README)")
done
for key in $keys; do
  grep -q -E "^;?$key=" "$example" || missing+=("$key (client.conf.example)")
done
[ ${#missing[@]} = 0 ] || fail "not documented: ${missing[*]}"

# One version: every one the documents name is the changelog's.
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
others=$(grep -n -o -E 'client[ _][0-9]+\.[0-9]+\.[0-9]+' "$source_dir/README.md" "$page" |
         grep -v -E "client[ _]$version\$" || true)
[ -z "$others" ] || fail "versions other than the changelog's $version: $others"
# The settings are read again on SIGHUP: no document says they are read only once.
once=$(grep -n -i -E 'read once at start' "$source_dir/README.md" "$page" || true)
[ -z "$once" ] || fail "the settings are reloaded, yet: $once"
# The packaged configuration keeps the monitor log with the other logs, as the
# documents say.
grep -q -x 'monitor_log=/var/log/client/client_monitor.log' "$source_dir/client.conf.example" ||
  fail "client.conf.example does not set monitor_log=/var/log/client/client_monitor.log"
# A fallback the packaging names must be one the maintainer scripts have.
for tool in adduser useradd; do
  if grep -q -w "$tool" "$source_dir/packaging/sysusers.conf" &&
     ! grep -q -w "$tool" "$source_dir"/debian/client.post*; then
    fail "packaging/sysusers.conf names $tool, which no maintainer script runs"
  fi
done

# The log lines the documents show name the source position the program logs them
# from: the file, a statement of that severity on that line, and that label.
python3 - "$source_dir" <<'PY' || fail "log examples that do not match the source"
import os, re, sys
src = sys.argv[1]
bad = []
pat = re.compile(r'\[(Error|Warn|Info|Debug) ?\]\[[^\]]*\](?:\[[^\]]*\]){0,2}'
                 r'\[((?:common|client|localcommon|protofiles|devkit)/[\w/]+\.(?:cpp|h)):(\d+)\]:'
                 r'([^|`]+?)(?:\||$)')
for doc in ["README.md", "docs/client.1"]:
    for lineno, line in enumerate(open(os.path.join(src, doc), encoding="utf-8"), 1):
        for m in pat.finditer(line):
            sev, name, n, label = m.group(1), m.group(2), int(m.group(3)), m.group(4).strip()
            where = f"{doc}:{lineno}: [{name}:{n}]:{label}"
            path = os.path.join(src, name)
            if not os.path.exists(path):
                bad.append(f"{where}: no such file")
                continue
            lines = open(path, encoding="utf-8").read().split("\n")
            def statement(i):
                text = ""
                for j in range(i, min(i + 10, len(lines))):
                    text += lines[j] + "\n"
                    if lines[j].rstrip().endswith(";"):
                        break
                return text
            logs = [i for i in range(len(lines)) if f"LOG_STMT({sev}," in lines[i]]
            if '"' + label not in "\n".join(lines):
                bad.append(f"{where}: the file writes no \"{label}\"")
                continue
            # The statement that writes the label, or, where the label is made elsewhere
            # in the file and handed on, one of that severity.
            direct = [i for i in logs if '"' + label in statement(i)]
            good = direct or logs
            if n - 1 not in good:
                bad.append(f"{where}: line {n} does not log it at {sev} "
                           f"(lines {', '.join(str(i + 1) for i in good)} do)")
for b in bad:
    print(b, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
echo "manual page test passed: $(wc -w <<<"$keys") keys, $(wc -w <<<"$verbs") verbs documented"
