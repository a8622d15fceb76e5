#!/usr/bin/env bash
# Runs a Windows program under Wine for the tests: wine-run.sh PROGRAM [ARGUMENT ...]
#
# What the run writes to standard error goes to a log of its own in $UPTREE_WINE_LOGS, named
# after the end-to-end test shard that ran it ($GTEST_SHARD_INDEX). Wine's own lines ("wine:
# ...", "0123:err:...", the module loads that WINEDEBUG traces) stay there; anything else is
# passed on, so a test that expects nothing on standard error still sees what the program wrote.
# $UPTREE_WINE_LOG_NAME, when set, names the logs instead of the shard.
#
# A run is started again, at most twice, only when its log shows that Wine never loaded the
# program: no run of the program itself is ever repeated. Each such retry is listed in
# $UPTREE_WINE_LOGS/retries.
#
#   UPTREE_WINE        the Wine loader
#   UPTREE_WINE_LOGS   where the logs go
set -u
program="$(basename "$1")"
for attempt in 1 2 3; do
    log="$(mktemp "$UPTREE_WINE_LOGS/${UPTREE_WINE_LOG_NAME:-shard${GTEST_SHARD_INDEX:-none}}.XXXXXX")"
    "$UPTREE_WINE" "$@" 2>"$log"
    status=$?
    printf 'run: %s\nstatus: %s\n' "$*" "$status" >>"$log"
    # The module trace names the program as Z:\\...\\PROGRAM" at 0000000140000000.
    if [ "$attempt" -lt 3 ] && ! grep -q -i -F "$program\" at " "$log"; then
        echo "Wine never loaded $program (status $status, log $(basename "$log")): $*" \
            >>"$UPTREE_WINE_LOGS/retries"
        continue
    fi
    # Only the run whose status counts passes its lines on. Wine's own lines carry a thread
    # number ("0024:err:...") once the process has one, and none before it ("err:virtual:...").
    grep -v -E '^(run|status): |^(wine: |wine client error|([0-9a-f]{4}:)?(fixme|err|warn|trace):)' \
        "$log" >&2
    exit "$status"
done
