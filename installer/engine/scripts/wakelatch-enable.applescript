-- Arms Lid Protection: remembers the sleep setting from before the first arming, turns
-- sleep off and starts the heartbeat.
on run
	set stateDirectory to (POSIX path of (path to application support folder from user domain)) & "Kavrel/Wakelatch/"
	do shell script "/bin/mkdir -p " & quoted form of stateDirectory
	set snapshotPath to stateDirectory & "snapshot"
	set activePath to stateDirectory & "active"
	set snapshotMissing to do shell script "/bin/test -f " & quoted form of snapshotPath & " ; /bin/echo $?"
	if snapshotMissing is "1" then
		set previousValue to do shell script "/usr/bin/pmset -g | /usr/bin/awk '/SleepDisabled/ {print $2; exit}'"
		if previousValue is not "1" then set previousValue to "0"
		do shell script "/bin/echo " & previousValue & " > " & quoted form of snapshotPath
	end if
	do shell script "/usr/bin/sudo /usr/bin/pmset -a disablesleep 1"
	do shell script "/usr/bin/touch " & quoted form of activePath
	return "Lid Protection enabled."
end run
