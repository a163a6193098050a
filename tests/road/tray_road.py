"""The runner's tray indicator on the road's test desktop: a bare virtual display and a private
session bus with the desktop session services of desktop_session.py and no login1. The tray
program presents a listener binding; the watcher holds its item with the binding's texts, and its
stop item sends "stop" once. Without the screen saver's answer the presentation fails.

Usage: tray_road.py <runner_tray_program>"""
import os
import subprocess
import sys
import tempfile
import time

import desktop_session
import road

LIMIT = 120  # seconds; a loaded machine is slow, never wrong


class Desktop:
    def __init__(self, folder, screen_saver):
        os.makedirs(folder, mode=0o700)
        self.processes = []
        self.env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder, QT_QPA_PLATFORM='xcb')
        for key in ('DBUS_SESSION_BUS_ADDRESS', 'DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SYSTEM_BUS_ADDRESS'):
            self.env.pop(key, None)
        # No system bus: no login1 to ask whether the session is locked.
        self.env['DBUS_SYSTEM_BUS_ADDRESS'] = 'unix:path=' + os.path.join(folder, 'no-system-bus')
        bus = subprocess.run(['dbus-daemon', '--session', '--fork', '--print-address=1', '--print-pid=1'],
                             env=self.env, capture_output=True, text=True, check=True).stdout.split('\n')
        self.env['DBUS_SESSION_BUS_ADDRESS'] = bus[0].strip()
        self.bus_pid = int(bus[1])
        read, write = os.pipe()
        self.processes.append(subprocess.Popen(['Xvfb', '-displayfd', str(write), '-ac', '-nolisten', 'tcp',
                                                '-screen', '0', '1280x800x24'], pass_fds=(write,), env=self.env,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        os.close(write)
        with os.fdopen(read) as display:
            number = display.readline().strip()
        if not number:
            raise road.RoadError('the virtual display did not start')
        self.env['DISPLAY'] = ':' + number
        self.processes.append(desktop_session.start(self.env, screen_saver=screen_saver))

    def run_program(self, program):
        self.log = open(os.path.join(self.env['HOME'], 'program.log'), 'w+')
        self.program = subprocess.Popen([program, '--no-screen-saver'], env=self.env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.processes.append(self.program)

    def output(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def wait_for(self, what, condition):
        deadline = time.monotonic() + LIMIT
        while not condition():
            if time.monotonic() > deadline:
                raise road.RoadError('%s never happened; the program said:\n%s' % (what, self.output()))
            time.sleep(0.1)

    def stop(self):
        for process in reversed(self.processes):
            road.end_process(process)
        os.kill(self.bus_pid, 15)


def item_of(desktop):
    """The watcher's one item as (service, path)."""
    items = desktop_session.registered_items(desktop.env)
    if len(items) != 1:
        raise road.RoadError('the watcher holds %r' % items)
    name = items[0]
    if '/' in name:
        service, path = name.split('/', 1)
        return service, '/' + path
    return name, '/StatusNotifierItem'


def check_item_and_stop(desktop):
    import dbus
    import dbus.bus
    bus = dbus.bus.BusConnection(desktop.env['DBUS_SESSION_BUS_ADDRESS'])
    service, path = item_of(desktop)
    item = bus.get_object(service, path)
    properties = dbus.Interface(item, dbus.PROPERTIES_IFACE)
    tooltip = properties.Get('org.kde.StatusNotifierItem', 'ToolTip')
    title = str(tooltip[2]) + ' ' + str(tooltip[3])
    for text in ('Baby monitor', 'Listening'):
        if text not in title:
            raise road.RoadError('the item shows %r, not %r' % (title, text))
    menu = bus.get_object(service, str(properties.Get('org.kde.StatusNotifierItem', 'Menu')))
    layout = dbus.Interface(menu, 'com.canonical.dbusmenu').GetLayout(0, -1, dbus.Array([], signature='s'))
    entries = [(int(child[0]), str(child[1].get('label', ''))) for child in layout[1][2]
               if bool(child[1].get('visible', True))]
    stop = [entry for entry, label in entries if label == 'Stop listening']
    if len(stop) != 1:
        raise road.RoadError('the menu holds %r' % entries)
    dbus.Interface(menu, 'com.canonical.dbusmenu').Event(stop[0], 'clicked', dbus.Int32(0, variant_level=1),
                                                         dbus.UInt32(0))
    desktop.wait_for('the stop', lambda: desktop.program.poll() is not None)
    stops = desktop.output().count('application got "stop"')
    if stops != 1:
        raise road.RoadError('"stop" was sent %d times:\n%s' % (stops, desktop.output()))


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix='tray-road-') as root:
        desktop = Desktop(os.path.join(root, 'with'), screen_saver=True)
        try:
            desktop.run_program(program)
            desktop.wait_for('the presentation', lambda: 'present: ' in desktop.output())
            if 'present: shown' not in desktop.output():
                raise road.RoadError('the presentation failed:\n' + desktop.output())
            desktop.wait_for('the item', lambda: desktop_session.registered_items(desktop.env))
            check_item_and_stop(desktop)
        finally:
            desktop.stop()
        desktop = Desktop(os.path.join(root, 'without'), screen_saver=False)
        try:
            desktop.run_program(program)
            desktop.wait_for('the presentation', lambda: 'present: ' in desktop.output())
            if 'present: Local media unavailable' not in desktop.output():
                raise road.RoadError('without the screen saver the presentation went on:\n' + desktop.output())
        finally:
            desktop.stop()
    print('tray road: passed')


if __name__ == '__main__':
    main()
