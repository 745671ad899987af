-- Ready only when the protection can work: the sudoers rule is in place, sudo lets this
-- user run both pmset commands with it, and the watchdog that gives sleep back is running.
on run
	do shell script "/bin/test -f /private/etc/sudoers.d/kavrel_wakelatch"
	do shell script "/usr/bin/sudo -n -l /usr/bin/pmset -a disablesleep 0"
	do shell script "/usr/bin/sudo -n -l /usr/bin/pmset -a disablesleep 1"
	do shell script "/bin/launchctl print gui/$(/usr/bin/id -u)/com.kavrel.wakelatch.watchdog | /usr/bin/grep -q '^[[:space:]]*state = running$'"
	return "Lid Protection ready."
end run
