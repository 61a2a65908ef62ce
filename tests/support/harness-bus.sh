#!/bin/sh
# Runs a DNS-SD test on the system bus of scripts/dnssd-tests only. The
# harness names its daemon control in QV_DNSSD_DAEMON_CTL; without it the test
# runs outside the harness and gets the bus address QV_TEST_NO_BUS, where
# nothing listens, so it never reaches, nor advertises through, a daemon the
# machine runs (and says that it needs the harness).
if [ -z "${QV_DNSSD_DAEMON_CTL:-}" ]; then
    DBUS_SYSTEM_BUS_ADDRESS=${QV_TEST_NO_BUS:-unix:path=/nonexistent/quaverly-test-no-system-bus}
    export DBUS_SYSTEM_BUS_ADDRESS
fi
exec "$@"
