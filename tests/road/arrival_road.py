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
import sys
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
    def body(a, b, steps, root):
        config = os.path.join(root, 'dunstrc')
        with open(config, 'w') as f:
            f.write(DUNSTRC)
        steps.name = 'in-person addition'
        road.add_in_person(a, b)
        road.close_in_person(a, b)
        steps.name = 'notification server'
        server = Notifications(a, config)
        try:
            if server.displayed() != 0:
                raise road.RoadError('a: a notification before any trip')
            steps.name = 'trip'
            started = time.monotonic()
            start_trip(a)
            # The watcher lists the check-in it was entrusted with.
            b.click("Let my contacts know if I don't arrive")
            b.wait_for('~Alice')
            b.shot('13_check_in_received')
            # Back to the home page, so that the reminder's action has a page to open over it.
            a.click('Close')
            a.wait_for('~New')
            if server.displayed() != 0 and time.monotonic() - started < TRIP_MINUTES * 60:
                raise road.RoadError('a: the reminder came before the trip was due')
            steps.name = 'reminder'
            server.wait_displayed(1)
            a.shot('14_reminder')
            steps.name = 'reminder action'
            server.ctl('action', '0')
            a.wait_for('Emergency', 'label')
            a.wait_for('Close', 'push button')
            a.shot('15_emergency_page')
            steps.name = 'arrival'
            # The emergency page's arrival entry (its second line reads "My trip") opens the trip,
            # which the traveller confirms.
            a.click("Let my contacts know if I don't arrive", '')
            a.click('~I have arrived', 'push button')
            a.wait_for('~Arrival confirmed')
            # The confirmed trip's reminder is taken off the server by the program.
            server.wait_displayed(0)
            # A notification the program closed is kept in the server's history.
            history = server.ctl('history')
            if PREVIEW not in history:
                raise road.RoadError('a: the reminder is not in the history: %s' % history)
            a.shot('16_arrived')
        finally:
            server.stop()

    return road.run_devices('arrival road', body, ('program.log', 'dunst.log'))


if __name__ == '__main__':
    sys.exit(main())
