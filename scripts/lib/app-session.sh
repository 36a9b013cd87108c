# Shell functions for driving the real application on a private X server against the demo
# vendor service, shared by scripts/screenshots, scripts/e2e and tests/scripts/app-window.
# Sourced, not run. The caller sets `app` and `service` (the two programs), then calls
# session_begin NAME, which makes a scratch folder $work holding a private home, runtime and
# state folder (so nothing of the user's own is read or written, and no keyring is reached),
# and stops every process started here (the last first) and removes $work when the script ends.

title='VESK License Manager'

session_begin() { # name
  session_name=$1
  fail_context=${fail_context:-$1}
  work=$(mktemp -d "${TMPDIR:-/tmp}/vsk-$1.XXXXXX")
  pids=()
  trap session_end EXIT
  # set -e ends a run silently when a tool fails (xdotool or import on a loaded X server, say):
  # name the command, so a failed run always says where it stopped.
  set -E
  trap 'echo "FAIL ($fail_context): line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
  mkdir -p "$work/home" "$work/state" "$work/run"
  chmod 700 "$work/run"
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work/run
  export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vsk-no-session-bus
  unset WAYLAND_DISPLAY VESK_API_BASE VESK_STANDIN_ROOT
  app_data="$XDG_CONFIG_HOME/Vesk Audio/License Manager"
  log="$app_data/logs/vsk.log"
}

session_end() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  [[ $work == "${TMPDIR:-/tmp}/vsk-$session_name."* ]] && rm -rf "$work"
}

# True when the path (which must exist) lies strictly inside this run's scratch folder, links
# resolved: checked before anything may be removed there.
inside_work() { # path
  local real top
  real=$(readlink -e -- "$1") || return 1
  top=$(readlink -e -- "$work") || return 1
  [[ $real == "$top"/?* ]]
}

fail() {
  echo "FAIL ($fail_context): $*" >&2
  if [[ -f $log ]]; then sed 's/^/  log: /' "$log" >&2; fi
  # Where the pointer was and what the windows looked like, for a click that went astray.
  if [[ -n ${window:-} ]]; then
    # (xwininfo, not xdotool getwindowgeometry: that one counts a framed window's offset twice.)
    echo "  pointer: $(xdotool getmouselocation 2>&1); window: $(xwininfo -id "$window" 2>&1 \
      | sed -n 's/^ *Absolute upper-left \(.\): *\(-*[0-9]*\)$/\1=\2/p; s/^ *\(Width\|Height\): *\([0-9]*\)$/\1=\2/p' | tr '\n' ' ')" >&2
    # VSK_FAIL_PICTURES names a folder to keep a picture of the screen in.
    if [[ -n ${VSK_FAIL_PICTURES:-} ]]; then
      import -window root "$VSK_FAIL_PICTURES/$fail_context-$$.png" 2>/dev/null && echo "  screen: $VSK_FAIL_PICTURES/$fail_context-$$.png" >&2
    fi
    echo "  windows: $(xdotool search --onlyvisible --name . 2>/dev/null | while read -r w; do printf '%s=%s ' "$w" "$(xdotool getwindowname "$w" 2>/dev/null)"; done)" >&2
  fi
  # Where the application's threads stand (a click that did nothing, a run that would not end),
  # when a debugger is at hand.
  local program=${stuck:-${launched:-}}
  if [[ -n $program ]] && kill -0 "$program" 2>/dev/null && command -v gdb >/dev/null; then
    gdb -p "$program" -batch -ex 'set print frame-arguments none' -ex 'set print frame-info short-location' -ex 'thread apply all bt 16' 2>/dev/null | grep -E '^(Thread|#)' >"$work/stacks.out" || true
  fi
  local f
  for f in "$work"/*.out; do [[ -s $f ]] && sed "s|^|  $(basename "$f"): |" "$f" >&2; done
  exit 1
}

wait_for() { # seconds 'condition', evaluated afresh every tenth of a second
  local tries=$(($1 * 10))
  until eval "$2" >/dev/null 2>&1; do
    ((--tries > 0)) || return 1
    sleep 0.1
  done
}

# Whether this run's X server still runs, and if not, how it ended (128 + N: signal N).
server_state() {
  local status=0
  if kill -0 "$xserver" 2>/dev/null; then echo "X server $xserver running"; return; fi
  wait "$xserver" 2>/dev/null || status=$?
  echo "X server $xserver ended, status $status"
}

# An X server with a window manager, as on a desktop: without one a window can be neither
# framed nor minimised, and JUCE 7 offers the close protocol only when something has named it.
start_x() { # [WIDTHxHEIGHT]
  # A key repeats only after a minute: on a loaded machine xdotool can be held up between a key's
  # press and its release for longer than the usual delay, and the server would type it twice.
  local attempt wm why
  for attempt in 1 2 3; do
    rm -f "$work/display" # the last attempt's number must not be read as this one's
    Xvfb -displayfd 3 -screen 0 "${1:-1280x1024}x24" -ardelay 60000 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xserver=$!
    pids+=("$xserver")
    wait_for 30 '[[ -s $work/display ]]' || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    export DISPLAY=:$(head -n1 "$work/display")
    openbox --sm-disable >"$work/openbox.out" 2>&1 &
    wm=$!
    pids+=("$wm")
    wait_for 30 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id" || ! kill -0 $wm' \
      && kill -0 "$wm" 2>/dev/null && break
    # Seen twice in a few hundred runs on a loaded machine: a server that had named its display
    # could no longer be reached there a moment later, and said nothing. Nothing of ours runs
    # yet, so a fresh server is a fair second try; the note says so in the test's output.
    why="the window manager did not start on $DISPLAY: $(server_state); $(cat "$work/xvfb.log" "$work/openbox.out")"
    ((attempt < 3)) || fail "$why; $(ls -l /tmp/.X11-unix/ 2>&1)"
    echo "note ($fail_context): $why; a fresh X server follows (attempt $attempt)" >&2
    kill "$wm" "$xserver" 2>/dev/null || true
    wait "$wm" 2>/dev/null || true
    wait "$xserver" 2>/dev/null || true
  done
  xsetroot -solid '#1d2230' 2>/dev/null || true
}

# The demo vendor service on a free port, its state (and the stand-ins') in $XDG_STATE_HOME.
start_service() { # [service options]
  "$service" --port 0 --ready-file "$work/ready" --exit-with-parent "$@" >"$work/service.log" 2>&1 &
  pids+=($!)
  wait_for 30 'grep -q ^VESK_STANDIN_ROOT= "$work/ready"' || fail "the vendor service did not start"
  VESK_API_BASE=$(sed -n 's/^VESK_API_BASE=//p' "$work/ready")
  VESK_STANDIN_ROOT=$(sed -n 's/^VESK_STANDIN_ROOT=//p' "$work/ready")
  export VESK_API_BASE VESK_STANDIN_ROOT
}

launch() { # name [argument...]: runs the application in the background; its pid in $launched
  # With SIGPIPE at its default, as a desktop session starts it, whatever our caller ignores:
  # what the program does with the signal is then its own doing.
  local name=$1
  shift
  env --default-signal=PIPE "$app" "$@" >"$work/$name.out" 2>&1 &
  launched=$!
  pids+=("$launched")
}

windows() { xdotool search --onlyvisible --name "^$title\$" 2>/dev/null || true; }
count() { if [[ -z $1 ]]; then echo 0; else wc -l <<<"$1"; fi; }

wait_window() { # sets $window
  wait_for 20 '[[ -n $(windows) ]]' || fail "no window appeared"
  window=$(windows | head -n1)
}

# A message box of the application, found by its title (exactly, not as a pattern).
find_box() { # title
  xdotool search --onlyvisible --name "^$(sed 's/[][\.*^$?+(){}|]/\\&/g' <<<"$1")\$" 2>/dev/null | head -n1
}

wait_box() { # title seconds: sets $box
  local wanted=$1
  wait_for "$2" '[[ -n $(find_box "$wanted") ]]' || fail "no box titled '$1'"
  box=$(find_box "$1")
}

# Answers the box with a key (Return: its first button, Escape: closes it) and waits until it
# has gone.
answer_box() { # title key
  local wanted=$1
  wait_box "$1" 30
  xdotool windowactivate --sync "$box" 2>/dev/null || true
  wait_for 30 '[[ $(xdotool getactivewindow) == "$box" ]]' || fail "the box '$1' did not take the focus"
  xdotool key "$2"
  wait_for 30 '[[ -z $(find_box "$wanted") ]]' || fail "the box '$1' stayed open"
}

wait_exit() { # pid seconds: the exit status in $status; fails when still running
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if ! kill -0 "$1" 2>/dev/null; then
      status=0
      wait "$1" || status=$?
      return 0
    fi
    sleep 0.1
  done
  stuck=$1
  fail "process $1 still running after $2 s"
}

ended_in_order() { # pid
  wait_exit "$1" 30
  ((status == 0)) || fail "exit status $status"
  [[ $(tail -n1 "$log") == *'INFO  [log] log closed' ]] || fail "the log does not end with 'log closed'"
}

click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }

# Signs in from the sign-in page without touching the mouse: the page puts the focus in its
# e-mail field as soon as the window is active, and Return there moves on to the password.
sign_in() { # email password
  # On a loaded machine the window manager now and then leaves a new window unfocused; a user
  # would click it, and asking it to activate the window does the same.
  wait_for 10 '[[ $(xdotool getactivewindow) == "$window" ]]' \
    || { xdotool windowactivate "$window" 2>/dev/null; wait_for 30 '[[ $(xdotool getactivewindow) == "$window" ]]'; } \
    || fail "the window never became active"
  xdotool type --delay 10 "$1"
  xdotool key Return
  xdotool type --delay 10 "$2"
  xdotool key Return
}

# The outermost window the window manager made around ours (its frame).
frame_of() { # window
  local frame=$1 parent root
  root=$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')
  while parent=$(xwininfo -children -id "$frame" | sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p') \
        && [[ -n $parent && $parent != "$root" ]]; do
    frame=$parent
  done
  echo "$frame"
}

# A picture of a window with its frame, as it sits on the screen, into $shots; "root" takes
# the whole screen (a message box over the window, say).
shoot() { # name [window | root]
  local target=${2:-$window}
  [[ $target == root ]] || target=$(frame_of "$target")
  sleep 0.4 # for the picture only: lets the last repaint land
  import -window "$target" "$shots/$1.png"
  echo "$shots/$1.png"
}

# How many catalogue refreshes have ended well so far.
refreshes() { grep -c '\[catalog\] synchronised' "$log" 2>/dev/null || true; }

# After a sign-in: the product list has arrived and the update check has answered.
wait_signed_in() { # [refreshes to wait for, default 1]
  local wanted=${1:-1}
  wait_for 30 '(($(refreshes) >= wanted))' || fail "the product list did not arrive"
  wait_for 30 'grep -q "\[selfupdate\] latest" "$log"' || fail "the update check did not answer"
}

# Where things are in the main window at its first size (1100 x 720), signed in, with the
# update banner showing (the demo offers a newer manager): the layout's own figures.
product_rows=8     # the demo account's products
row_height=118
list_top=152       # header 76, tab row 44, page padding 4, page title 28
list_height=504    # down to the banner (36) and footer (24)
row_buttons_x=999  # centre of a row's button column, the list's scroll bar (8) beside it

# Whether the theme's focus mark shows along the top edge of the window's area at x, y, width
# wide: a yellow outline 2 pixels wide, a colour nothing else a button draws there.
marked() { # x y width
  import -window "$window" -crop "${3}x2+$1+$2" txt:- 2>/dev/null \
    | sed -n 's/.*srgb(\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1 \2 \3/p' \
    | awk '$1 > 215 && $2 > 170 && $2 < 245 && $3 < 130 { n++ } END { exit !(n > 20) }'
}

# The top of a product row's button in the window (row: its place in the list, from 0; install:
# the Install / Uninstall button, update: "Update"), with the list where Tab leaves it after
# reaching that row from above: the row's bottom at the list's bottom when it lies further down.
row_button_top() { # row install|update
  local view=$((($1 + 1) * row_height - list_height))
  ((view > 0)) || view=0
  echo $((list_top + row_height * $1 - view + $([[ $2 == update ]] && echo 54 || echo 12)))
}

# Waits until that button wears the focus mark: the keyboard is on it.
wait_row_marked() { # row install|update
  local top
  top=$(row_button_top "$1" "$2")
  wait_for 30 "marked $((row_buttons_x - 57)) $top 114" || fail "the focus mark is not on row $1's $2 button"
}

show_tab() { # products | updates | settings
  case $1 in
    products) click 81 98 ;;
    updates) click 247 98 ;;
    settings) click 413 98 ;;
  esac
}

# Scrolls the product list all the way, with the mouse wheel over it.
scroll_products() { # up | down
  xdotool mousemove --window "$window" 500 400
  xdotool click --repeat 30 --delay 5 "$([[ $1 == down ]] && echo 5 || echo 4)"
}

# Clicks a product row's button (row: its place in the list, from 0), scrolling the list to
# the end where that row shows whole.
press_product() { # row install|update   ("install" is the Install / Uninstall button)
  local top
  if ((($1 + 1) * row_height <= list_height)); then
    scroll_products up
    top=$((list_top + row_height * $1))
  else
    scroll_products down
    top=$((list_top + row_height * $1 - (product_rows * row_height - list_height)))
  fi
  click "$row_buttons_x" $((top + $([[ $2 == update ]] && echo 69 || echo 29)))
}

# "Update" of the first product on the downloads and updates page.
press_first_update() { click 1015 220; }

press_overlay_cancel() { click 550 406; }
press_log_out() { click 1039 38; }
