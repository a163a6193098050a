#!/usr/bin/python3
"""The program through every row of its settings and down again, under the leak checker.

  settings_road.py PROGRAM SHOTS_DIR

One device is made as road.py makes it (a private session bus with an unlocked keyring, its own
accessibility bus and virtual display), with leak checking on as in the unit tests, and onboarded
as road.py onboards until its home page shows. Each tab of the home page is opened once (the page
reads as its tab), then the settings' sections are expanded, and each row
that opens a page or a dialog is found in the accessibility tree (scrolled to with the wheel),
clicked, and what it opened awaited and closed again, by its button or by a key (Escape, Alt+Left),
and the log holds no panel that found no window; the statistics then count no error. Then the program is asked to end with SIGTERM: it ends with 0 and the
leak checker reports nothing but the blocks Qt itself leaves (below). Exits 1 and names the step that failed."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import road

SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'lsan.supp')
# Building the graph and ending under the leak checker on a loaded machine takes long.
END_LIMIT = 900

# The home page's tabs, each opened once before the settings.
HOME_TABS = ['Around me', 'Emergency', 'Chats']
# The settings' sections, collapsed at first, by their title.
SECTIONS = ['Notifications and permissions', 'Contacts and safety', 'Advanced', 'About']
# At the top of the settings page.
SETTINGS_SHOWN = 'Appearance'
# The row that opens the finding access page, only where the host answers the finding channel.
FINDING_ENTRY = 'Who can find me'
# The rows that open a page, a dialog or a sheet, by their title, with what shows it opened (a push
# button, or a control and its role) and the key that leaves it (none: that button is clicked);
# the pages with a back control are left once by it and once by each back key. "Chats" is the last
# of that name (the home page's tab comes first).
ROWS = [('My profile', 'Close', None), ('Appearance', ('Automatic', 'radio button'), None),
        ('Invite a friend', 'Close', None), ('Check that Wendloper works', 'Close', None),
        ('Relay mode', 'Close', None), ('Connection options', 'Close', None),
        ('Clear Message History', 'Cancel', None), ('Blocked Users', 'Close', None),
        ('Chats', 'Close', 'Escape'), ('A good place to connect', 'Close', 'alt+Left'),
        ('Connection health', 'Close', 'Escape'), ('Outdoor use', 'Close', None), ('Privacy Policy', 'Close', None),
        ('Legal information', 'Close', 'alt+Left'), ('Software licenses', 'Close', None)]
# What the log says when a row's panel finds no window to open in.
NO_WINDOW = 'cannot find any window to open popup in'


# What Qt leaves by itself, by the frame that allocated each block (the allocator's caller, which
# the fast unwinder always finds; Qt's libraries have no frame pointers beyond it). With
# accessibility on, a checkable control's constructor sets an accessible property before the QML
# object creator gives the control its data, so that first QQmlData, its attached-property table
# and attached object stay without an owner (Qt Quick Controls 6.4; a window with one CheckBox
# leaves one). Three font engines with their glyph caches and faces end unowned, and a library
# unloaded before the end leaves 240 bytes. A leak of ours always holds a block made elsewhere (the
# object itself, by our code or by the QML type that creates it), so it still fails the road.
QT_OWN_FRAMES = ('QQmlData::createQQmlData(', 'QQmlData::attachedProperties(', 'qmlAttachedPropertiesObject(',
                 'QFontconfigDatabase::fontEngine(', 'QFontEngine::setGlyphCache(', 'QFreetypeFace::getFace(',
                 'QArrayData::allocate(')
# The direct leaks Qt leaves; everything else it leaves is reachable from these.
QT_OWN_ROOTS = ('QQmlData::createQQmlData(', 'QFontconfigDatabase::fontEngine(', '(<unknown module>)')


def foreign_leaks(report):
    """The blocks of a leak report that are not Qt's own, each as its text."""
    foreign = []
    for block in re.split(r'\n(?=(?:Direct|Indirect) leak of )', report)[1:]:
        block = block.split('\n\n')[0]
        caller = next((line for line in block.splitlines() if line.strip().startswith('#1 ')), '')
        direct = block.startswith('Direct')
        if direct:
            known = any(frame in caller for frame in QT_OWN_ROOTS)
        else:
            # Qt's hash spans carry no symbol of their own.
            known = (any(frame in caller for frame in QT_OWN_FRAMES) or '(<unknown module>)' in caller or
                     re.search(r'#1 0x[0-9a-f]+  \(/[^ ]*/libQt6Qml\.so\.6\+0x[0-9a-f]+\)', caller) is not None)
        if not known:
            foreign.append(block)
    return foreign


def reveal(device, name, role, last=False):
    """Scrolls the page with the mouse wheel until the object so named shows (rows outside the
    window do not), down first and then back up; answers its extents once two readings in a row
    agree: while a page slides in or a section opens, rows are shown where they will not stay, and
    the page stack takes no press until the slide is over."""
    frame = device.wait_for('wendloper', 'frame')
    x, y = frame[0] + frame[2] * 3 // 5, frame[1] + frame[3] // 2
    deadline = time.monotonic() + road.STEP_LIMIT
    wheels = ['5'] * 40 + ['4'] * 80
    while wheels and time.monotonic() < deadline:
        extents = whole_row(device, name, role, last, frame)
        if extents:
            again = whole_row(device, name, role, last, frame)
            if again == extents:
                return extents
            if again:
                # Still moving: read again rather than scroll.
                time.sleep(0.2)
                continue
        device.focus()
        device.xdotool('mousemove', str(x), str(y), 'click', '--repeat', '3', wheels.pop(0))
    raise road.RoadError('%s: "%s" did not appear on the page' % (device.name, name))


def whole_row(device, name, role, last, frame):
    """The extents of the object so named when it shows whole inside the page; a row cut by the
    page's edge may take the click elsewhere."""
    found = device.query('last' if last else 'find', name, role)
    if not found:
        return None
    extents = [int(v) for v in found.split()]
    middle = extents[1] + extents[3] // 2
    return extents if frame[1] + 120 < middle < frame[1] + frame[3] - 60 else None


def activate(device, name, role, last=False):
    x, y, w, h = reveal(device, name, role, last)
    device.focus()
    device.xdotool('mousemove', str(x + w // 2), str(y + h // 2), 'click', '1')


def open_settings(device):
    device.click('Settings', 'list item')
    device.wait_for(SETTINGS_SHOWN, 'list item')
    for title in SECTIONS:
        activate(device, title, 'label')


def visit_tabs(device, steps):
    """Each tab of the home page once; the page reads as the tab it shows."""
    for tab in HOME_TABS:
        steps.name = 'home tab "%s"' % tab
        device.click(tab, 'list item')
        device.wait_for(tab, 'page tab')
        device.shot('00_%s' % tab.replace(' ', '_'))


def walk(device, steps):
    visit_tabs(device, steps)
    steps.name = 'settings'
    open_settings(device)
    device.shot('01_settings')
    for title, shown, key in ROWS:
        steps.name = '"%s"' % title
        name, role = shown if isinstance(shown, tuple) else (shown, 'push button')
        activate(device, title, 'list item', last=title == 'Chats')
        device.wait_still(name, role)
        device.shot('02_%s' % title.replace(' ', '_'))
        if key:
            device.focus()
            device.key(key)
        else:
            device.click(name, role)
        device.wait_for(title, 'list item')
        device.wait_gone(name, role)
    # Every tab and row opened once on a fresh profile: the statistics count no error (a binding
    # loop once counted as one).
    steps.name = 'no errors'
    activate(device, 'Statistics', 'label')
    try:
        reveal(device, 'Total Errors 0', 'label')
    except road.RoadError:
        shown = [line for line in (device.query('labels') or '').splitlines() if line.startswith('Total Errors')]
        raise road.RoadError('%s: with every row opened once the statistics show %s' % (
            device.name, shown[0] if shown else 'no error count'))
    # The program's host answers no finding channel: with every section open, long after the
    # start, the settings still offer no way to the finding pages.
    steps.name = 'no finding entry'
    if device.count(FINDING_ENTRY, 'list item'):
        raise road.RoadError('%s: the settings show "%s" without finding' % (device.name, FINDING_ENTRY))


def end(device):
    """Asks the program to end and answers its exit code."""
    program = device.processes[-1]
    program.send_signal(signal.SIGTERM)
    try:
        return program.wait(timeout=END_LIMIT)
    except subprocess.TimeoutExpired:
        raise road.RoadError('%s: the program did not end' % device.name)


def main():
    program, shots = sys.argv[1], sys.argv[2]
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    root = tempfile.mkdtemp(prefix='wendloper-settings-road.')
    device = road.Device('a', program, root, shots)
    # Fast stacks of 30 frames: whole ones (fast_unwind_on_malloc=0) can deadlock in libgcc's
    # unwinder between the render thread and the D-Bus thread. The test programs' suppressions but
    # GLib's, which a deep stack of any step run from GLib's event loop would match.
    suppressions = os.path.join(root, 'program.supp')
    with open(SUPPRESSIONS) as every, open(suppressions, 'w') as program:
        program.writelines(line for line in every if line.strip() != 'leak:libglib-2.0.so')
    device.env['ASAN_OPTIONS'] = 'detect_leaks=1:malloc_context_size=30'
    device.env['LSAN_OPTIONS'] = 'suppressions=%s:print_suppressions=0' % suppressions
    steps = road.Steps()
    try:
        device.start()
        steps.name = 'onboarding'
        # The first screen under whole-stack leak checking comes late on a loaded machine.
        device.wait_for('Get started', limit=END_LIMIT)
        road.onboard(device, 'Walker')
        device.wait_for('~New')
        steps.name = 'settings'
        walk(device, steps)
        steps.name = 'end'
        device.log.flush()
        code = end(device)
        with open(os.path.join(device.home, 'program.log'), errors='replace') as log:
            text = log.read()
        if NO_WINDOW in text:
            raise road.RoadError('%s: a row\'s panel found no window: "%s"' % (device.name, NO_WINDOW))
        leaked = 'ERROR: LeakSanitizer' in text
        foreign = foreign_leaks(text[text.index('ERROR: LeakSanitizer'):]) if leaked else []
        # A leak report ends the program with the sanitizer's exit code 1, and nothing else may.
        clean = code == 0 or (leaked and code == 1 and 'ERROR: AddressSanitizer' not in text and
                              'runtime error:' not in text)
        if not clean or foreign:
            print('\n\n'.join(foreign) if foreign else text, file=sys.stderr)
            raise road.RoadError('%s: the program ended with %d%s' % (
                device.name, code, ' and leaks of its own' if foreign else ''))
        if leaked:
            print('settings road: only the blocks Qt leaves by itself were reported at the end')
        device.processes.pop()
    except (road.RoadError, subprocess.SubprocessError) as error:
        road.report_failure('settings road', steps.name, error, [device])
        return 1
    finally:
        device.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
