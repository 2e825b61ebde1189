#!/bin/sh
# Runs a test program in a display of its own: a fresh Xvfb (no window manager, a known screen)
# when xvfb-run is there, else the session's display; without either the test is skipped.
# Listing the tests needs no display.
for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done
if command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$@"
fi
if [ -n "$DISPLAY" ]; then
  exec "$@"
fi
echo "SKIPPED: no DISPLAY and no xvfb-run; install xvfb to run the window tests"
exit 77
