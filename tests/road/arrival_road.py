#!/usr/bin/python3
"""A trip's reminder between two running programs, seen on the traveller's notification server.

  arrival_road.py PROGRAM SHOTS_DIR

The devices are made as road.py makes them and add each other in person. A, the traveller, runs
dunst on its own session bus with notifications that never time out. A entrusts a one-minute trip
to B from the home bar's trip button: B lists the check-in, and at the due time, not before, A's
server shows one notification (the fixed preview, as every toast). Its action, taken on the
server, opens the emergency page on A, whose arrival entry leads to the trip; "I have arrived"
confirms it and the program takes the reminder away. Exits 1 and names the step that failed."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import road
from sos_road import DUNSTRC, Notifications

TRIP_MINUTES = 1
PREVIEW = 'Open Wendloper to read the notification.'


def start_trip(a):
    """A's check-ins page from the home bar, then the creation dialog: B, one minute, entrusted."""
    a.click("Let my contacts know if I don't arrive")
    a.click('Start a trip')
    a.wait_for('How long until arrival? (minutes)', 'text')
    a.click('~Bob', 'check box')
    a.click('How long until arrival? (minutes)', 'text')
    a.key('ctrl+a')
    a.type(str(TRIP_MINUTES))
    a.shot('11_trip_dialog')
    a.click('Review check-in')
    a.click('Entrust check-in')
    a.wait_gone('Entrust check-in', 'push button')
    a.wait_for('~I have arrived', 'push button')
    a.shot('12_trip_started')


def main():
    program, shots = sys.argv[1], sys.argv[2]
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    root = tempfile.mkdtemp(prefix='wendloper-arrival-road.')
    config = os.path.join(root, 'dunstrc')
    with open(config, 'w') as f:
        f.write(DUNSTRC)
    a, b = road.Device('a', program, root, shots), road.Device('b', program, root, shots)
    devices = [a, b]
    servers = []
    step = 'start'
    try:
        for device in devices:
            device.start()
        step = 'onboarding'
        for device, nickname in zip(devices, ('Alice', 'Bob')):
            road.onboard(device, nickname)
        for device in devices:
            device.wait_for('~New')
        step = 'in-person addition'
        road.add_in_person(a, b)
        for device in devices:
            device.click('Close')
            device.wait_gone('Add a contact in person', 'label')
        step = 'notification server'
        servers.append(Notifications(a, config))
        if servers[0].displayed() != 0:
            raise road.RoadError('a: a notification before any trip')
        step = 'trip'
        started = time.monotonic()
        start_trip(a)
        # The watcher lists the check-in it was entrusted with.
        b.click("Let my contacts know if I don't arrive")
        b.wait_for('~Alice')
        b.shot('13_check_in_received')
        # Back to the home page, so that the reminder's action has a page to open over it.
        a.click('\u2190')
        a.wait_for('~New')
        if servers[0].displayed() != 0 and time.monotonic() - started < TRIP_MINUTES * 60:
            raise road.RoadError('a: the reminder came before the trip was due')
        step = 'reminder'
        servers[0].wait_displayed(1)
        a.shot('14_reminder')
        step = 'reminder action'
        servers[0].ctl('action', '0')
        a.wait_for('Emergency', 'label')
        a.wait_for('\u2190', 'push button')
        a.shot('15_emergency_page')
        step = 'arrival'
        # The emergency page's arrival entry (its second line reads "My trip") opens the trip, which
        # the traveller confirms.
        a.click("Let my contacts know if I don't arrive", '')
        a.click('~I have arrived', 'push button')
        a.wait_for('~Arrival confirmed')
        # The confirmed trip's reminder is taken off the server by the program.
        servers[0].wait_displayed(0)
        # A notification the program closed is kept in the server's history.
        history = servers[0].ctl('history')
        if PREVIEW not in history:
            raise road.RoadError('a: the reminder is not in the history: %s' % history)
        a.shot('16_arrived')
    except (road.RoadError, subprocess.SubprocessError) as error:
        road.report_failure('arrival road', step, error, devices, ('program.log', 'dunst.log'))
        return 1
    finally:
        for server in servers:
            server.stop()
        for device in devices:
            device.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
