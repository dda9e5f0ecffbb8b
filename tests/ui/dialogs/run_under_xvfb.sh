#!/usr/bin/env bash
# Runs the dialog tests under Wine on the test runner's display, or on a private Xvfb display
# when there is none. The program runs in a Wine desktop window of its own: without a window
# manager Wine waits up to two seconds for every top-level window it hides, and a desktop of its
# own also keeps the tests apart from whatever else the Wine server shows. The desktop does not
# pass the exit code on, so the verdict comes from GoogleTest's XML report.
# Usage: run_under_xvfb.sh <source root> <test program> [gtest arguments]
set -uo pipefail
ROOT="$1"; PROGRAM="$2"; shift 2
source "$ROOT/scripts/env.sh"

XVFB_PID=""
cleanup() { [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null; }
trap cleanup EXIT
display_up() {  # a local display whose socket exists
  local number="${DISPLAY:-}"; number="${number#:}"; number="${number%%.*}"
  [ -n "$number" ] && [ -e "/tmp/.X11-unix/X$number" ]
}
if ! display_up; then
  for number in $(seq 91 120); do
    [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] && continue
    Xvfb ":$number" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$number"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
    kill -0 "$XVFB_PID" 2>/dev/null && break
    XVFB_PID=""
  done
fi
[ -n "${DISPLAY:-}" ] || { echo "no X display for the dialog tests"; exit 1; }
REPORT="$(mktemp --suffix=.xml)"
trap 'cleanup; rm -f "$REPORT"' EXIT
wine explorer /desktop=kyrdialogtests,1024x768 "$(winepath -w "$PROGRAM")" \
  --gtest_output="xml:$(winepath -w "$REPORT")" "$@"
# The first element of the report sums up every test.
summary="$(grep -m1 -o '<testsuites [^>]*>' "$REPORT" 2>/dev/null)"
[ -n "$summary" ] || { echo "the test program left no report"; exit 1; }
failures="$(sed -n 's/.* failures="\([0-9]*\)".*/\1/p' <<<"$summary")"
errors="$(sed -n 's/.* errors="\([0-9]*\)".*/\1/p' <<<"$summary")"
[ "${failures:-1}" = 0 ] && [ "${errors:-1}" = 0 ]
