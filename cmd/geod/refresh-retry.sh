#!/bin/sh
# Runs after each run of geotrace-geod-refresh.service (its ExecStopPost, with
# SERVICE_RESULT set by systemd). A run that failed is tried again by a
# transient timer, geotrace-geod-refresh-retry.timer, after a wait that grows
# with each failure in a row: 15 minutes, 1 hour, 4 hours, then every 6 hours
# (each up to a tenth longer at random, so that hosts that failed together do
# not ask the registry together). A run that succeeded ends the series; the
# weekly geotrace-geod-refresh.timer alone goes on.
#
# retry_first_seconds=N in /etc/geotrace-geod/fetch.conf sets the first wait
# (at least 5; the others follow from it, at most 6 hours).
set -eu

state=/var/lib/geotrace-geod/.refresh-failures
conf=${GEOTRACE_GEOD_FETCH_CONF:-/etc/geotrace-geod/fetch.conf}
timer=geotrace-geod-refresh-retry
longest=21600

if [ "${SERVICE_RESULT:-}" = success ]; then
  rm -f "$state"
  # A retry still pending (the run was started by hand) is not needed now.
  systemctl stop "$timer.timer" 2>/dev/null || true
  exit 0
fi

first=900
if [ -r "$conf" ]; then
  value=$(sed -n 's/^[[:space:]]*retry_first_seconds[[:space:]]*=[[:space:]]*\([0-9]\{1,6\}\)[[:space:]]*$/\1/p' "$conf" |
    tail -n 1)
  if [ -n "$value" ]; then
    first=$value
    [ "$first" -ge 5 ] || first=5
  fi
fi

failures=0
if [ -r "$state" ]; then
  failures=$(sed -n '1s/^\([0-9]\{1,4\}\)$/\1/p' "$state")
  failures=${failures:-0}
fi
failures=$((failures + 1))
mkdir -p "$(dirname "$state")"
echo "$failures" >"$state"

wait=$first
i=1
while [ "$i" -lt "$failures" ] && [ "$wait" -lt "$longest" ]; do
  wait=$((wait * 4))
  i=$((i + 1))
done
[ "$wait" -le "$longest" ] || wait=$longest
spread=$((wait / 10))
if [ "$spread" -gt 0 ]; then
  random=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  wait=$((wait + random % (spread + 1)))
fi

# One pending retry at a time: a new failure replaces the one before.
systemctl stop "$timer.timer" 2>/dev/null || true
systemctl reset-failed "$timer.timer" "$timer.service" 2>/dev/null || true
systemd-run --quiet --collect --unit="$timer" --on-active="${wait}s" \
  --timer-property=AccuracySec=1s --timer-property=RemainAfterElapse=no \
  --description="Retry of the open IP data refresh of geotrace-geod" \
  /bin/systemctl start --no-block geotrace-geod-refresh.service
echo "geotrace-geod-refresh: failure $failures in a row (${EXIT_CODE:-?} ${EXIT_STATUS:-?}); next try in $wait s ($timer.timer)"
