#!/bin/zsh
set -u
# Gives normal sleep back when the heartbeat goes stale, the battery runs low or the CPU
# is limited. launchd keeps this running.

stateDirectory="$HOME/Library/Application Support/Kavrel/Wakelatch"
activePath="$stateDirectory/active"
snapshotPath="$stateDirectory/snapshot"

restore_sleep() {
  restore=$(/bin/cat "$snapshotPath" 2>/dev/null || /bin/echo 0)
  if [[ "$restore" == "1" ]]; then
    /usr/bin/sudo -n /usr/bin/pmset -a disablesleep 1 >/dev/null 2>&1 || true
  else
    /usr/bin/sudo -n /usr/bin/pmset -a disablesleep 0 >/dev/null 2>&1 || true
  fi
  /bin/rm -f "$activePath" "$snapshotPath"
}

while true; do
  if [[ ! -f "$activePath" ]]; then
    /bin/sleep 5
    continue
  fi

  now=$(/bin/date +%s)
  if ! updated=$(/usr/bin/stat -f %m "$activePath" 2>/dev/null); then
    updated=$now
  fi
  if (( now - updated > 12 )); then
    restore_sleep
    continue
  fi

  # The level is the number in front of "%" on the battery line:
  #  -InternalBattery-0 (id=4653155)	15%; discharging; 2:10 remaining present: true
  battery=$(/usr/bin/pmset -g batt | /usr/bin/awk '/InternalBattery/ {if (match($0, /[0-9]+%/)) print substr($0, RSTART, RLENGTH - 1); exit}')
  if [[ "$battery" == <-> ]] && (( battery <= 15 )); then
    restore_sleep
    continue
  fi

  # "CPU_Speed_Limit 	= 100": 100 means not limited, anything lower is a limit.
  thermalLimit=$(/usr/bin/pmset -g therm | /usr/bin/awk -F'=' '/CPU_Speed_Limit|CPU_Scheduler_Limit/ {value = $2; gsub(/[ \t]/, "", value); if (value ~ /^[0-9]+$/ && (value + 0) < 100) {print 1; exit}}')
  if [[ "$thermalLimit" == "1" ]]; then
    restore_sleep
    continue
  fi

  /usr/bin/sudo -n /usr/bin/pmset -a disablesleep 1 >/dev/null 2>&1 || true
  /bin/sleep 5
done