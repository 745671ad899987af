-- Ready only when the sudoers rule that the scripts rely on is in place.
on run
	do shell script "/bin/test -f /private/etc/sudoers.d/kavrel_wakelatch"
	return "Lid Protection ready."
end run
