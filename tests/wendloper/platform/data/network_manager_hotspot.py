'''python-dbusmock's NetworkManager template with what a hotspot join needs of it on top: one
Wi-Fi device on a saved network "Home", IPv4 configurations, AddAndActivateConnection2 (the
template has only the first form) and Device.Disconnect, which drops a volatile connection as
NetworkManager does once it is deactivated.'''

import dbus
import dbusmock
from dbusmock.templates.networkmanager import *  # noqa: F401,F403 (the template's methods)
from dbusmock.templates import networkmanager as nm

BUS_NAME = nm.BUS_NAME
MAIN_OBJ = nm.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

IP4_IFACE = 'org.freedesktop.NetworkManager.IP4Config'
DEVICE = '/org/freedesktop/NetworkManager/Devices/wlan0'
HOME_CONFIG = '/org/freedesktop/NetworkManager/IP4Config/1'
HOTSPOT_CONFIG = '/org/freedesktop/NetworkManager/IP4Config/2'
FLAG_UNSAVED = 0x1
FLAG_VOLATILE = 0x4


def ip4_config(mock, path, address, prefix):
    mock.AddObject(path, IP4_IFACE, {
        'AddressData': dbus.Array([dbus.Dictionary({'address': dbus.String(address),
                                                    'prefix': dbus.UInt32(prefix)}, signature='sv')],
                                  signature='a{sv}'),
    }, [])


def set_config(path):
    dbusmock.get_object(DEVICE).Set(nm.DEVICE_IFACE, 'Ip4Config', dbus.ObjectPath(path))


def add_and_activate2(self, settings, device, specific, options):
    connection = self.SettingsAddConnection(settings)
    flags = FLAG_UNSAVED | FLAG_VOLATILE if options.get('persist') == 'volatile' else 0
    created = dbusmock.get_object(connection)
    created.Set(nm.CSETTINGS_IFACE, 'Unsaved', dbus.Boolean(flags != 0))
    created.AddProperty(nm.CSETTINGS_IFACE, 'Flags', dbus.UInt32(flags))
    created.options = dict(options)
    active = self.activate_connection(self, connection, device, specific)
    set_config(HOTSPOT_CONFIG)
    return (dbus.ObjectPath(connection), dbus.ObjectPath(active), dbus.Dictionary({}, signature='sv'))


def activate(self, connection, device, specific):
    active = nm.activate_connection(self, connection, device, specific)
    set_config(HOME_CONFIG)
    return active


def disconnect_device(self):
    active = self.Get(nm.DEVICE_IFACE, 'ActiveConnection')
    if active == '/':
        raise dbus.exceptions.DBusException('Device is not active',
                                            name='org.freedesktop.NetworkManager.Device.NotActive')
    connection = dbusmock.get_object(active).Get(nm.ACTIVE_CONNECTION_IFACE, 'Connection')
    self.RemoveActiveConnection(DEVICE, active)
    set_config('/')
    settings = dbusmock.get_object(connection)
    try:
        flags = settings.Get(nm.CSETTINGS_IFACE, 'Flags')
    except dbus.exceptions.DBusException:
        flags = 0
    if flags & FLAG_VOLATILE:
        settings.ConnectionDelete(settings)


def load(mock, parameters):
    nm.load(mock, parameters)
    manager = dbusmock.get_object(nm.MANAGER_OBJ)
    manager.add_and_activate2 = add_and_activate2
    manager.activate_connection = activate
    manager.AddMethod(nm.MANAGER_IFACE, 'AddAndActivateConnection2', 'a{sa{sv}}ooa{sv}', 'ooa{sv}',
                      'ret = self.add_and_activate2(self, args[0], args[1], args[2], args[3])')
    manager.AddMethod(nm.MANAGER_IFACE, 'ActivateConnection', 'ooo', 'o',
                      'ret = self.activate_connection(self, args[0], args[1], args[2])')

    mock.AddWiFiDevice('wlan0', 'wlan0', nm.DeviceState.ACTIVATED)
    device = dbusmock.get_object(DEVICE)
    device.AddProperty(nm.DEVICE_IFACE, 'Ip4Config', dbus.ObjectPath('/'))
    device.disconnect_device = disconnect_device
    device.AddMethod(nm.DEVICE_IFACE, 'Disconnect', '', '', 'self.disconnect_device(self)')
    ip4_config(mock, HOME_CONFIG, '192.168.1.5', 24)
    ip4_config(mock, HOTSPOT_CONFIG, '192.168.49.20', 24)

    ap = mock.AddAccessPoint(DEVICE, 'home', 'Home', '00:11:22:33:44:55', nm.InfrastructureMode.NM_802_11_MODE_INFRA,
                             2425, 5400, 82, nm.NM80211ApSecurityFlags.NM_802_11_AP_SEC_KEY_MGMT_PSK)
    home = mock.AddWiFiConnection(DEVICE, 'Home', 'Home', '')
    mock.AddActiveConnection([DEVICE], home, ap, 'Home', nm.NMActiveConnectionState.NM_ACTIVE_CONNECTION_STATE_ACTIVATED)
    set_config(HOME_CONFIG)
