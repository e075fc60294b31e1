#!/bin/sh
# Alarm command of the tests: appends the alarm's values, one line per run,
# to the file named by its argument.
echo "$CALVENDRA_ALARM_NAME|$CALVENDRA_ALARM_KIND|$CALVENDRA_ALARM_ACTIVE|$CALVENDRA_ALARM_VALUE|$CALVENDRA_ALARM_THRESHOLD|$CALVENDRA_ALARM_SINCE_UNIX_MS" >>"$1"
