#!/bin/sh
# A stand-in for Claude Code run in a console window. It records how it was started in the
# folder $FAKE_WINDOW_LOG (argv: one argument a line; pid; env: the variables it was
# given), writes its session file sessions/<its pid>.json into $CLAUDE_CONFIG_DIR after
# $FAKE_WINDOW_SESSION_AFTER seconds when that is set (then the file "written"), and ends
# once the file "end" appears in the log folder.
log=$FAKE_WINDOW_LOG
put() { printf '%s' "$2" > "$log/$1.tmp" && mv "$log/$1.tmp" "$log/$1"; }

args=""
for a in "$@"; do args="$args$a
"; done
put argv "$args"
put env "CLAUDE_CONFIG_DIR=${CLAUDE_CONFIG_DIR-<unset>}
ANTHROPIC_API_KEY=${ANTHROPIC_API_KEY-<unset>}
"
put pid "$$"

if [ -n "$FAKE_WINDOW_SESSION_AFTER" ]; then
  sleep "$FAKE_WINDOW_SESSION_AFTER"
  mkdir -p "$CLAUDE_CONFIG_DIR/sessions"
  printf '{"pid":%s,"sessionId":"%s","cwd":"%s"}' "$$" "$FAKE_WINDOW_SESSION_ID" "$PWD" \
    > "$CLAUDE_CONFIG_DIR/sessions/.$$.tmp"
  mv "$CLAUDE_CONFIG_DIR/sessions/.$$.tmp" "$CLAUDE_CONFIG_DIR/sessions/$$.json"
  put written "1"
fi

while [ ! -e "$log/end" ]; do sleep 0.05; done
exit 0
