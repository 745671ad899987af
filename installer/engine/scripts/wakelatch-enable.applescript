-- Arms Lid Protection: remembers the sleep setting from before the first arming, turns
-- sleep off and starts the heartbeat.
on run
	set stateDirectory to (POSIX path of (path to application support folder from user domain)) & "Kavrel/Wakelatch/"
	do shell script "/bin/mkdir -p " & quoted form of stateDirectory
	set snapshotPath to stateDirectory & "snapshot"
	set activePath to stateDirectory & "active"
	set lockPath to stateDirectory & "lock"
	-- The whole arming runs under the watchdog's lock, so a restore comes before it (and the
	-- arming stands) or after it (and undoes all of it), never between, where its removal of
	-- both files would leave sleep off with nothing to give it back. "active" is touched
	-- before sleep goes off, so an arming killed half-way is the watchdog's to give back once
	-- no heartbeat follows; one that pmset refuses takes back the "active" it made.
	set arming to "zmodload zsh/system && : >> \"$1\" && zsystem flock -t 5 -i 0.05 \"$1\" || exit; " & ¬
		"if ! /bin/test -f \"$2\"; then " & ¬
		"previousValue=$(/usr/bin/pmset -g | /usr/bin/awk \"$4\"); " & ¬
		"[[ \"$previousValue\" == 1 ]] || previousValue=0; " & ¬
		"/bin/echo $previousValue > \"$2\" || exit; fi; " & ¬
		"if /bin/test -e \"$3\"; then made=0; else made=1; fi; " & ¬
		"/usr/bin/touch \"$3\" || exit; " & ¬
		"/usr/bin/sudo /usr/bin/pmset -a disablesleep 1 && exit; " & ¬
		"refused=$?; (( made )) && /bin/rm -f \"$3\"; exit $refused"
	do shell script "/bin/zsh -f -c " & quoted form of arming & " zsh " & quoted form of lockPath & " " & quoted form of snapshotPath & " " & quoted form of activePath & " " & quoted form of "/SleepDisabled/ {print $2; exit}"
	return "Lid Protection enabled."
end run
