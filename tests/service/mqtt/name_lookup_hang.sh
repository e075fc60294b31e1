#!/bin/sh
# Runs name_lookup_hang_test.py in a network and mount namespace of its own,
# where the resolver asks a local server that never answers. Skipped (77)
# where namespaces cannot be made.
unshare -rnm true 2>/dev/null || { echo "no user, network and mount namespaces here: skipped"; exit 77; }
exec unshare -rnm "$@"
