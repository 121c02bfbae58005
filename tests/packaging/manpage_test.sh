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
code=("$source_dir/common/base/config_base.cpp" "$source_dir/client/client_config.cpp")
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
# from (scripts/log_examples.py --fix brings them along after an edit).
python3 "$source_dir/scripts/log_examples.py" "$source_dir" ||
  fail "log examples that do not match the source (scripts/log_examples.py --fix mends them)"
echo "manual page test passed: $(wc -w <<<"$keys") keys, $(wc -w <<<"$verbs") verbs documented"
