#!/bin/sh
# Runs a command on a display and a session bus of its own: Xvfb and a private dbus-daemon,
# both stopped when the command ends.
set -eu
work=$(mktemp -d)
cleanup() {
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
x_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; exit 1; }
DISPLAY=":$(cat "$work/display")"
dbus-daemon --session --nofork --print-address=4 4>"$work/bus" &
bus_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/bus" ] && break
  sleep 0.05
done
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
export DISPLAY DBUS_SESSION_BUS_ADDRESS
QT_QPA_PLATFORM=xcb "$@"
