#!/usr/bin/python3
"""A private SOS between two running programs, seen on the receiver's notification server.

  sos_road.py PROGRAM SHOTS_DIR

The devices are made as road.py makes them and add each other in person. B runs dunst on its own
session bus with notifications that never time out, so only the program can take one away. A
sends an SOS from the home bar: B shows one notification titled "SOS" and the SOS banner, whose
entry opens the SOS in its conversation. A ends it: B's notification and banner go. B is restarted
over the same home, with an ended incoming SOS in its store: the start raises nothing. Exits 1 and names the step that failed."""
import json
import os
import subprocess
import sys
import time

import road

DUNSTRC = """[global]
    timeout = 0
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
"""


class Notifications:
    """dunst on one device's session bus and display."""

    def __init__(self, device, config):
        self.device = device
        self.log = open(os.path.join(device.home, 'dunst.log'), 'w')
        self.process = subprocess.Popen(['dunst', '-config', config], env=device.env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.ctl('is-paused')

    def ctl(self, *args):
        """dunstctl's answer; waits until dunst owns the bus name."""
        deadline = time.monotonic() + road.STEP_LIMIT
        while True:
            result = subprocess.run(['dunstctl'] + list(args), env=self.device.env, capture_output=True,
                                    text=True)
            if result.returncode == 0:
                return result.stdout.strip()
            if time.monotonic() > deadline:
                raise road.RoadError('%s: dunstctl %s failed: %s' % (self.device.name, ' '.join(args),
                                                                      result.stderr.strip()))
            time.sleep(0.5)

    def displayed(self):
        return int(self.ctl('count', 'displayed') or 0)

    def wait_displayed(self, count):
        deadline = time.monotonic() + road.STEP_LIMIT
        while time.monotonic() < deadline:
            if self.displayed() == count:
                return
            time.sleep(0.5)
        raise road.RoadError('%s: %d notification(s) shown, not %d' % (self.device.name, self.displayed(), count))

    def stop(self):
        road.end_process(self.process)


def restart(device):
    device.stop()
    device.processes = []
    device.start()


def main():
    def body(a, b, steps, root):
        config = os.path.join(root, 'dunstrc')
        with open(config, 'w') as f:
            f.write(DUNSTRC)
        servers = []
        try:
            run(a, b, steps, config, servers)
        finally:
            for server in servers:
                server.stop()

    return road.run_devices('sos road', body, ('program.log', 'dunst.log'))


def run(a, b, steps, config, servers):
    steps.name = 'in-person addition'
    road.add_in_person(a, b)
    steps.name = 'notification server'
    servers.append(Notifications(b, config))
    if servers[0].displayed() != 0:
        raise road.RoadError('b: a notification before any SOS')
    steps.name = 'SOS'
    road.close_in_person(a)
    a.click('Send SOS')
    a.wait_for('~Sending in')
    a.shot('11_sos_countdown')
    a.wait_gone('~Sending in')
    a.wait_for('I no longer need help')
    servers[0].wait_displayed(1)
    b.wait_for('~SOS from')
    b.shot('12_sos_banner')
    # The banner's entry opens the conversation that holds the SOS.
    b.click('View SOS')
    b.wait_for('~This alert may have been delayed')
    b.shot('12_sos_viewed')
    steps.name = 'SOS end'
    a.click('I no longer need help')
    a.click('Confirm')
    a.wait_gone('Confirm')
    servers[0].wait_displayed(0)
    # A notification the program closed is kept in the server's history, under its title.
    if '"SOS"' not in servers[0].ctl('history'):
        raise road.RoadError('b: no notification titled "SOS" in the history: %s' % servers[0].ctl('history'))
    b.wait_gone('~SOS from')
    b.shot('13_sos_ended')
    steps.name = 'restart over an ended SOS'
    servers[0].stop()
    restart(b)
    servers[0] = Notifications(b, config)
    b.wait_for('~Alice')
    # Long enough for the start-up's reconciliation and its first refresh to have run.
    b.wait_for('~Update: I no longer need help')
    # Alice's return raises the proximity notice ("Someone nearby"); nothing else may show.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if servers[0].displayed():
            servers[0].ctl('close-all')
        titles = [entry['summary']['data'] for entry in json.loads(servers[0].ctl('history'))['data'][0]]
        others = [title for title in titles if title != 'Someone nearby']
        if others:
            raise road.RoadError('b: the start raised a notification for the ended SOS: %s' % others)
        time.sleep(0.5)
    b.shot('14_restarted')


if __name__ == '__main__':
    sys.exit(main())
