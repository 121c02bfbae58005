#!/usr/bin/env bash
# The long proof, beyond what every CI run does: the fault-injection suite with 10,000
# tunnels churned, the secrets test, and every fuzz target; then the figures of the run
# as a Markdown table (the one in docs/reliability.md comes from here).
#   scripts/soak.sh            fuzz smoke runs (FUZZ_SECONDS, default 60, per target)
#   scripts/soak.sh --long     an hour per fuzz target (scripts/fuzz.sh --long)
#   CLIENT_FAULTS_TUNNELS=N    tunnels churned (default 10000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fuzz_mode=${1:---smoke}
build=${BUILD_DIR:-$root/build}
figures=$(mktemp)
fuzz_log=$(mktemp)
trap 'rm -f "$figures" "$fuzz_log"' EXIT

BUILD_DIR=$build BUILD_TARGETS="client devgate devrelay client_faults_test client_secrets_test" \
  "$root/scripts/build.sh"
export CLIENT_FIGURES_FILE=$figures
export CLIENT_FAULTS_TUNNELS=${CLIENT_FAULTS_TUNNELS:-10000}
"$build/bin/client_faults_test"
"$build/bin/client_secrets_test"

# Not tee /dev/stderr: reopening it truncates a log file that standard error goes to.
"$root/scripts/fuzz.sh" "$fuzz_mode" | tee "$fuzz_log"
# "target executions seconds result" rows of fuzz.sh into figure lines.
awk '$4 == "ok" && $2 ~ /^[0-9]+$/ { print "fuzz-" $1 ": executions=" $2 " seconds=" $3 " crashes=0" }' \
  "$fuzz_log" >>"$figures"

echo
echo "| scenario | figures |"
echo "|---|---|"
sed -e 's/^\([^:]*\): /| \1 | /' -e 's/ \([a-z_]*=\)/, \1/g' -e 's/| , /| /' -e 's/$/ |/' "$figures"
