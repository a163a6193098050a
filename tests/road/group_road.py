#!/usr/bin/python3
"""A private group between two running programs, and a file posted in it.

  group_road.py PROGRAM SHOTS_DIR

The devices are made as road.py makes them and add each other in person. A creates the group
"Crew" with Bob from the new-conversation sheet, B joins it from its invitation card and opens the
conversation from its row; A attaches a file chosen in the file dialog, which B stores whole, byte
for byte, and shows as a file in the conversation. Exits 1 and names the step that failed."""
import os
import sys
import time

import road

FILE_BYTES = 1 << 20


def wait_for_file(device, size, limit=road.STEP_LIMIT):
    """A file of exactly `size` bytes anywhere under the device's home."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        found = [os.path.join(d, f) for d, _, files in os.walk(device.home) for f in files
                 if os.path.isfile(os.path.join(d, f)) and os.path.getsize(os.path.join(d, f)) == size]
        if found:
            return found
        time.sleep(0.5)
    raise road.RoadError('%s: no whole %d-byte file arrived' % (device.name, size))


def main():
    return road.run_devices('group road', run)


def run(a, b, steps, root):
    steps.name = 'in-person addition'
    road.add_in_person(a, b)
    for device in (a, b):
        device.click('Close')
        device.wait_gone('Add a contact in person', 'label')

    steps.name = 'group creation'
    a.click('~New')
    a.click('~Create a group', '')
    a.wait_for('Group name', 'text')
    a.shot('11_create_group')
    a.click('Group name', 'text')
    a.type('Crew')
    a.click('Bob', 'check box')
    a.click('Create a group', 'push button', last=True)
    a.wait_gone('Group name', 'text')
    a.focus()
    a.wait_for('Members')
    a.shot('12_group_chat')

    steps.name = 'joining'
    b.focus()
    b.click('Join the group')
    b.wait_gone('Join the group')
    b.click('Crew', 'label')
    b.wait_for('Members')
    b.shot('13_joined')
    # Posting opens once another member has joined.
    a.focus()
    a.wait_for('Attach a file')

    steps.name = 'group file'
    folder = os.path.join(a.home, 'Documents')
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, 'crew-plan.bin')
    with open(path, 'wb') as f:
        f.write(os.urandom(FILE_BYTES))
    a.click('Attach a file')
    a.wait_for('File name:', 'text')
    a.shot('14_file_dialog')
    a.type(path)
    a.key('Return')
    a.wait_gone('File name:', 'text')
    a.focus()
    a.wait_for('~crew-plan.bin')
    a.shot('15_posted')
    b.focus()
    b.wait_for('~crew-plan.bin')
    with open(path, 'rb') as sent:
        content = sent.read()
    received = wait_for_file(b, FILE_BYTES)
    if not any(open(found, 'rb').read() == content for found in received):
        raise road.RoadError('b: the received file differs from the posted one')
    b.wait_for('Open File')
    b.shot('16_received')


if __name__ == '__main__':
    sys.exit(main())
