#!/bin/zsh
set -u
# Gives normal sleep back when the heartbeat goes stale, the battery runs low or the CPU
# is limited, and then puts a Mac whose lid is closed to sleep. launchd keeps this running.
zmodload zsh/system || exit 1

stateDirectory="$HOME/Library/Application Support/Kavrel/Wakelatch"
activePath="$stateDirectory/active"
snapshotPath="$stateDirectory/snapshot"
# Held around each pass's check-and-assert or restore, and by the disable script around its
# removal of "active", so that no assert can follow a disarm. Never held across a wait.
lockPath="$stateDirectory/lock"

# A line in the unified log. Logging never changes what the watchdog does.
note() {
  /usr/bin/logger -t com.kavrel.wakelatch.watchdog -p "$1" "$2" >/dev/null 2>&1 || true
}

# SleepDisabled as pmset shows it; "0" when pmset shows no such line (never set). Nothing
# when what it printed is not its report (which always has "Currently in use:") or the
# line holds anything but 0 or 1: a restore read back from that did not hold.
sleep_disabled() {
  local shown
  shown=$(/usr/bin/pmset -g 2>/dev/null) || return 1
  /usr/bin/awk '
    $1 == "SleepDisabled" && !seen {
      seen = 1; value = NF == 2 && ($2 == "0" || $2 == "1") ? $2 : "bad"
    }
    $0 == "Currently in use:" { report = 1 }
    END { if (!report || value == "bad") exit 1; print seen ? value : 0 }' <<< "$shown"
}

# Gives back the setting from before arming (sleep allowed without a snapshot). Both files
# stay until pmset has run and shows the value, so that a restore that did not hold is owed
# and the next pass tries it again.
restore_sleep() {
  restore=$(/bin/cat "$snapshotPath" 2>/dev/null || /bin/echo 0)
  if [[ "$restore" == "1" ]]; then
    /usr/bin/sudo -n /usr/bin/pmset -a disablesleep 1 >/dev/null 2>&1 || return 1
  else
    restore=0
    /usr/bin/sudo -n /usr/bin/pmset -a disablesleep 0 >/dev/null 2>&1 || return 1
  fi
  [[ "$(sleep_disabled)" == "$restore" ]] || return 1
  /bin/rm -f "$activePath" "$snapshotPath"
}

lid_closed() {
  [[ "$(/usr/sbin/ioreg -r -k AppleClamshellState -d 1 2>/dev/null |
    /usr/bin/awk '/"AppleClamshellState" = / {print $3; exit}')" == "Yes" ]]
}

# Why the power readings call for sleep, or nothing. A reading that cannot be read calls for
# it as a limit does: unsure is not safe.
power_limit() {
  local report level
  # Now drawing from 'Battery Power'
  #  -InternalBattery-0 (id=4653155)	15%; discharging; 2:10 remaining present: true
  if ! report=$(/usr/bin/pmset -g batt 2>/dev/null) || [[ "$report" != "Now drawing from '"*"'"* ]]; then
    print "battery unreadable"
    return
  fi
  level=$(/usr/bin/awk -F'\t' '
    /InternalBattery/ {
      seen = 1; split($2, fields, ";"); level = fields[1]
      if (level ~ /^[0-9]+%$/) print substr(level, 1, length(level) - 1); else print "unreadable"
      exit
    }
    END { if (!seen) print "none" }' <<< "$report")
  if [[ "$level" == <-> ]]; then
    (( level > 100 )) && { print "battery unreadable"; return }
    (( level <= 15 )) && { print "battery at $level %"; return }
  elif [[ "$level" != "none" ]]; then
    print "battery unreadable"
    return
  fi

  # 	CPU_Scheduler_Limit 	= 100
  # 	CPU_Speed_Limit 	= 100      (100 means not limited; no record at all is no limit)
  if ! report=$(/usr/bin/pmset -g therm 2>/dev/null); then
    print "thermal report unreadable"
    return
  fi
  case $(/usr/bin/awk '
    /CPU_Speed_Limit|CPU_Scheduler_Limit/ {
      seen = 1; value = $0
      if (sub(/^[^=]*=/, "", value) == 0) { bad = 1; next }
      gsub(/[ \t]/, "", value)
      if (value !~ /^[0-9]+$/ || value + 0 > 100) bad = 1; else if (value + 0 < 100) limited = 1
    }
    /CPU Power notify/ { record = 1 }
    /No CPU power status has been recorded/ { none = 1 }
    END {
      if (limited) print "limit"; else if (bad) print "unreadable"
      else if (seen || (none && !record)) print "none"; else print "unreadable"
    }' <<< "$report") in
    limit) print "CPU limited" ;;
    none) ;;
    *) print "thermal report unreadable" ;;
  esac
}

while true; do
  if [[ ! -f "$activePath" ]]; then
    /bin/sleep 5
    continue
  fi

  # The readings run outside the lock; the heartbeat is judged under it, where the disable
  # script cannot remove "active" in between.
  reason=$(power_limit)
  outcome=none
  if : >> "$lockPath" 2>/dev/null && zsystem flock -t 30 -i 0.05 -f lock "$lockPath" 2>/dev/null; then
    if [[ -f "$activePath" ]]; then
      now=$(/bin/date +%s)
      updated=$(/usr/bin/stat -f %m "$activePath" 2>/dev/null)
      # A clock or heartbeat that cannot be read is as stale as an old heartbeat (unsure is
      # not safe), and so is one from the future (the clock stepped back). Only whole
      # numbers reach the arithmetic.
      if [[ "$now" != <-> || "$updated" != <-> ]]; then
        reason="heartbeat unreadable"
      elif (( now - updated > 12 || updated - now > 12 )); then
        reason="heartbeat stale"
      fi
      if [[ -n "$reason" ]]; then
        if restore_sleep; then outcome=restored; else outcome=owed; fi
      else
        /usr/bin/sudo -n /usr/bin/pmset -a disablesleep 1 >/dev/null 2>&1 || true
        outcome=asserted
      fi
    fi
    zsystem flock -u $lock
  fi

  if [[ "$outcome" == "owed" ]]; then
    note user.err "restore owed ($reason): disablesleep $restore did not hold; trying again"
  elif [[ "$outcome" == "restored" ]]; then
    note user.notice "restored ($reason): disablesleep $restore held"
    # Sleep is back, but the lid was closed before: nothing else would put the Mac to sleep
    # now. A moment to settle, then only if the lid is still closed and nobody re-armed.
    if [[ "$restore" == "0" ]] && lid_closed; then
      /bin/sleep 2
      if [[ ! -f "$activePath" ]] && lid_closed; then
        if /usr/bin/pmset sleepnow >/dev/null 2>&1; then
          note user.notice "sleep now: the lid is closed after the restore"
        else
          note user.err "sleep now failed: the lid is closed after the restore"
        fi
      fi
    fi
    continue
  fi
  /bin/sleep 5
done