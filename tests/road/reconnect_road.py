#!/usr/bin/python3
"""Two programs on one machine find each other again after a restart, with no DNS-SD daemon.

  reconnect_road.py PROGRAM SHOTS_DIR

The devices are made as road.py makes them (no DNS-SD daemon runs on their buses) and add each
other in person, B joining A's address from its connection panel. Then B quits; A writes to B while
B is away; B starts again. Within two connection maintenance passes (20 s from the moment B's list
shows) each chat header shows the other Online, B reads the waiting text and A sees it Read, and a
40 MB file A offers next arrives whole at B. The same follows with A quitting and B writing and
sending the file. Exits 1 and names the step that failed."""
import os
import sys
import time

import road

RECONNECT_LIMIT = 20  # seconds: two maintenance passes of the restarted program


def open_chat(device, name):
    """Opens the conversation with `name` from the home list."""
    device.click(name, 'label')
    device.focus()
    device.wait_for(road.HINT, 'text')


def noted(device, limit=road.STEP_LIMIT):
    """Waits until a maintenance pass of the device stored where it reached its contact (a key of
    its preference file)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for folder, _, files in os.walk(os.path.join(device.home, '.config')):
            for name in files:
                with open(os.path.join(folder, name), errors='replace') as f:
                    if 'lan_known_peer_addresses' in f.read():
                        return
        time.sleep(0.5)
    raise road.RoadError('%s: no contact address was stored' % device.name)


def write(device, text):
    device.click(road.HINT, 'text')
    device.type(text)
    device.key('Return')
    device.wait_for('~' + text)


def away_and_back(stayed, restarted, stayed_name, text, step, steps):
    """`restarted` quits, `stayed` writes `text` to it, `restarted` starts again; both must show the
    other Online within RECONNECT_LIMIT of its list, the text must be read and a file must cross."""
    steps.name = '%s quits' % restarted.name
    restarted.stop_program()
    reads = stayed.count('~Read')
    write(stayed, text)
    stayed.shot('%s_written' % step)
    steps.name = '%s starts again' % restarted.name
    restarted.start_program()
    restarted.wait_for('~New')
    back = time.monotonic()
    open_chat(restarted, stayed_name)
    steps.name = 'both online after %s restarted' % restarted.name
    for device in (stayed, restarted):
        device.wait_for('Online', 'label', limit=road.STEP_LIMIT)
    took = time.monotonic() - back
    print('%s restarted: both online %.1f s after its list showed' % (restarted.name, took))
    if took > RECONNECT_LIMIT:
        raise road.RoadError('both online only %.1f s after %s came back' % (took, restarted.name))
    for device in (stayed, restarted):
        device.shot('%s_online' % step)
    steps.name = 'waiting text after %s restarted' % restarted.name
    restarted.wait_for('~' + text)
    stayed.wait_count('~Read', reads + 1)
    stayed.shot('%s_read' % step)
    steps.name = 'file after %s restarted' % restarted.name
    # Sizes of their own, so that neither home holds another file of the size awaited.
    size = road.FILE_BYTES + (4096 if stayed.name == 'a' else 8192)
    road.send_file(stayed, restarted, size=size, name='after-%s.bin' % restarted.name)


def main():
    def body(a, b, steps, root):
        steps.name = 'in-person addition'
        road.add_in_person(a, b)
        road.close_in_person(a, b)
        steps.name = 'chat'
        open_chat(a, 'Bob')
        open_chat(b, 'Alice')
        for device in (a, b):
            device.wait_for('Online', 'label')
        write(a, 'before the restarts')
        b.wait_for('~before the restarts')
        a.wait_for('~Read')
        steps.name = 'address noted'
        noted(b)
        away_and_back(a, b, 'Alice', 'while B was away', '20_b_restart', steps)
        away_and_back(b, a, 'Bob', 'while A was away', '30_a_restart', steps)

    return road.run_devices('reconnect road', body)


if __name__ == '__main__':
    sys.exit(main())
