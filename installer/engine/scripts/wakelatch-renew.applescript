-- The heartbeat: refreshes the time of the last renewal. The state folder is not created
-- here, so that renewing after removal fails instead of re-arming anything.
on run
	set stateDirectory to (POSIX path of (path to application support folder from user domain)) & "Kavrel/Wakelatch/"
	set activePath to stateDirectory & "active"
	do shell script "/usr/bin/touch " & quoted form of activePath
	return "Lid Protection renewed."
end run
