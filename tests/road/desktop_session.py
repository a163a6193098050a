"""What a desktop session offers a program on its session bus and a bare virtual display lacks: a
status-notifier watcher (so that a tray icon can be shown) and an org.freedesktop.ScreenSaver that
reports the screen unlocked. Run as a program on the bus of DBUS_SESSION_BUS_ADDRESS; `start` runs
it for a device's environment and returns once both names are owned."""
import os
import subprocess
import sys
import time

WATCHER = 'org.kde.StatusNotifierWatcher'
SCREEN_SAVER = 'org.freedesktop.ScreenSaver'
START_LIMIT = 60  # seconds
WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


def start(env, screen_saver=True):
    """The services on the session bus of `env`, as a child process to end with the device."""
    args = ['/usr/bin/python3', os.path.abspath(__file__)]
    if not screen_saver:
        args.append('--no-screen-saver')
    process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    # The script prints one line once its names are owned.
    deadline = time.monotonic() + START_LIMIT
    line = process.stdout.readline()
    if line.strip() != 'ready' or time.monotonic() > deadline:
        process.kill()
        process.wait()
        raise RuntimeError('the desktop session services did not start')
    return process


def registered_items(env):
    """The items the watcher holds, as their owners registered them (service names or paths)."""
    out = subprocess.run(['dbus-send', '--session', '--print-reply=literal', '--dest=' + WATCHER,
                          '/StatusNotifierWatcher', 'org.freedesktop.DBus.Properties.Get',
                          'string:' + WATCHER, 'string:RegisteredStatusNotifierItems'],
                         env=env, capture_output=True, text=True, timeout=START_LIMIT).stdout
    return [word for word in out.replace('[', ' ').replace(']', ' ').split() if word not in ('variant', 'array')]


def serve(screen_saver):
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Watcher(dbus.service.Object):
        def __init__(self):
            self.items = []
            super().__init__(bus, '/StatusNotifierWatcher')
            bus.add_signal_receiver(self.owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus')

        @dbus.service.method(WATCHER, in_signature='s', sender_keyword='sender')
        def RegisterStatusNotifierItem(self, service, sender=None):
            # An item given by path lives on its sender's connection.
            name = sender + service if service.startswith('/') else service
            if name not in self.items:
                self.items.append(name)
                self.StatusNotifierItemRegistered(name)

        @dbus.service.method(WATCHER, in_signature='s')
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature='s')
        def StatusNotifierItemRegistered(self, name):
            pass

        @dbus.service.signal(WATCHER, signature='s')
        def StatusNotifierItemUnregistered(self, name):
            pass

        def owner_changed(self, name, old, new):
            if new:
                return
            for item in [i for i in self.items if i == name or i.startswith(name + '/')]:
                self.items.remove(item)
                self.StatusNotifierItemUnregistered(item)

        # Qt reads the properties through an interface built from this description.
        @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature='s')
        def Introspect(self):
            return WATCHER_XML

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
        def Get(self, interface, prop):
            return self.GetAll(interface)[prop]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
        def GetAll(self, interface):
            return {'IsStatusNotifierHostRegistered': True, 'ProtocolVersion': dbus.Int32(0),
                    'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s')}

    class ScreenSaver(dbus.service.Object):
        @dbus.service.method(SCREEN_SAVER, out_signature='b')
        def GetActive(self):
            return False

    keep = [Watcher()]
    names = [dbus.service.BusName(WATCHER, bus)]
    if screen_saver:
        keep.append(ScreenSaver(bus, '/org/freedesktop/ScreenSaver'))
        keep.append(ScreenSaver(bus, '/ScreenSaver'))
        names.append(dbus.service.BusName(SCREEN_SAVER, bus))
    print('ready', flush=True)
    GLib.MainLoop().run()


if __name__ == '__main__':
    serve('--no-screen-saver' not in sys.argv[1:])
