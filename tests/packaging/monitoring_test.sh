#!/usr/bin/env bash
# The shipped alert rules load, and their unit tests pass: each alert fires on the
# samples meant to wake someone and stays quiet on an ordinary day. The dashboard is
# well-formed JSON. (That every metric both name is one the client exports is checked
# against a live scrape by MonitoringExamples in tests/client.)
#   monitoring_test.sh BUILD_DIR SOURCE_DIR
# Exits 77 (skipped) where promtool is missing.
set -euo pipefail
examples=$2/packaging/examples
command -v promtool >/dev/null 2>&1 ||
  { echo "SKIPPED: promtool is not installed (scripts/deps.sh installs prometheus)"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
out=$(promtool check rules "$examples/client-alerts.yml" 2>&1) || fail "promtool check rules: $out"
# promtool resolves rule_files against its working directory.
out=$(cd "$examples" && promtool test rules client-alerts-test.yml 2>&1) || fail "promtool test rules: $out"
out=$(python3 -m json.tool "$examples/client-dashboard.json" 2>&1 >/dev/null) || fail "dashboard JSON: $out"
echo "alert rules, their tests and the dashboard: ok"
