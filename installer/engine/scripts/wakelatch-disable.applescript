-- Disarms Lid Protection: gives back the sleep setting remembered at the first arming.
on run
	set stateDirectory to (POSIX path of (path to application support folder from user domain)) & "Kavrel/Wakelatch/"
	set snapshotPath to stateDirectory & "snapshot"
	set activePath to stateDirectory & "active"
	set snapshotMissing to do shell script "/bin/test -f " & quoted form of snapshotPath & " ; /bin/echo $?"
	if snapshotMissing is "1" then return "Lid Protection was already disabled."
	-- Under the watchdog's lock: a pass that found protection armed has finished asserting
	-- before "active" goes, and no later pass asserts.
	set lockPath to stateDirectory & "lock"
	do shell script "/bin/zsh -f -c 'zmodload zsh/system && : >> \"$1\" && zsystem flock -t 5 -i 0.05 \"$1\" && /bin/rm -f \"$2\"' zsh " & quoted form of lockPath & " " & quoted form of activePath
	set previousValue to "0"
	try
		-- An unreadable snapshot restores sleep.
		set previousValue to do shell script "/bin/cat " & quoted form of snapshotPath
	end try
	if previousValue is "1" then
		do shell script "/usr/bin/sudo /usr/bin/pmset -a disablesleep 1"
	else
		do shell script "/usr/bin/sudo /usr/bin/pmset -a disablesleep 0"
	end if
	do shell script "/bin/rm -f " & quoted form of snapshotPath
	return "Lid Protection disabled."
end run
