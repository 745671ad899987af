-- Disarms Lid Protection: gives back the sleep setting remembered at the first arming.
on run
	set stateDirectory to (POSIX path of (path to application support folder from user domain)) & "Kavrel/Wakelatch/"
	set snapshotPath to stateDirectory & "snapshot"
	set activePath to stateDirectory & "active"
	set snapshotMissing to do shell script "/bin/test -f " & quoted form of snapshotPath & " ; /bin/echo $?"
	if snapshotMissing is "1" then return "Lid Protection was already disabled."
	set lockPath to stateDirectory & "lock"
	-- One command under the watchdog's lock, so no pass asserts between the restore and the
	-- removal of "active". The setting goes back before "active" goes: a disarm killed or
	-- refused half-way leaves the heartbeat, which the watchdog gives back once no renewal
	-- follows, instead of sleep off with nothing watching it. An unreadable snapshot restores
	-- sleep.
	set disarming to "zmodload zsh/system && : >> \"$1\" && zsystem flock -t 5 -i 0.05 \"$1\" || exit; " & ¬
		"previousValue=$(/bin/cat \"$2\" 2>/dev/null); " & ¬
		"[[ \"$previousValue\" == 1 ]] || previousValue=0; " & ¬
		"/usr/bin/sudo /usr/bin/pmset -a disablesleep $previousValue || exit; " & ¬
		"/bin/rm -f \"$3\" \"$2\""
	do shell script "/bin/zsh -f -c " & quoted form of disarming & " zsh " & quoted form of lockPath & " " & quoted form of snapshotPath & " " & quoted form of activePath
	return "Lid Protection disabled."
end run
