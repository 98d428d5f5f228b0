'''A small GeoClue mock for python3-dbusmock: one client that refuses to start without a desktop
id, and SetLocation(latitude, longitude) on the mock interface, which hands a new location to
the client and announces it while the client is started.'''

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.GeoClue2'
MAIN_OBJ = '/org/freedesktop/GeoClue2/Manager'
MAIN_IFACE = 'org.freedesktop.GeoClue2.Manager'
SYSTEM_BUS = True

CLIENT = '/org/freedesktop/GeoClue2/Client/1'
CLIENT_IFACE = 'org.freedesktop.GeoClue2.Client'
LOCATION_IFACE = 'org.freedesktop.GeoClue2.Location'

START = f'''
if not self.Get("{CLIENT_IFACE}", "DesktopId"):
    raise dbus.exceptions.DBusException("no desktop id", name="org.freedesktop.DBus.Error.AccessDenied")
self.Set("{CLIENT_IFACE}", "Active", True)
location = self.Get("{CLIENT_IFACE}", "Location")
if location != "/":
    self.EmitSignal("{CLIENT_IFACE}", "LocationUpdated", "oo", [dbus.ObjectPath("/"), location])
'''


def load(mock, parameters):
    mock.AddMethod(MAIN_IFACE, 'GetClient', '', 'o', f'ret = dbus.ObjectPath("{CLIENT}")')
    mock.AddObject(CLIENT, CLIENT_IFACE, {
        'Location': dbus.ObjectPath('/'),
        'DesktopId': dbus.String(''),
        'RequestedAccuracyLevel': dbus.UInt32(0),
        'DistanceThreshold': dbus.UInt32(0),
        'TimeThreshold': dbus.UInt32(0),
        'Active': dbus.Boolean(False),
    }, [
        ('Start', '', '', START),
        ('Stop', '', '', f'self.Set("{CLIENT_IFACE}", "Active", False)'),
    ])
    mock.location_count = 0


@dbus.service.method(MOCK_IFACE, in_signature='dd', out_signature='')
def SetLocation(self, latitude, longitude):
    self.location_count += 1
    path = dbus.ObjectPath(f'/org/freedesktop/GeoClue2/Location/{self.location_count}')
    self.AddObject(path, LOCATION_IFACE, {
        'Latitude': dbus.Double(latitude),
        'Longitude': dbus.Double(longitude),
        'Accuracy': dbus.Double(10.0),
    }, [])
    client = mockobject.objects[CLIENT]
    old = client.Get(CLIENT_IFACE, 'Location')
    client.Set(CLIENT_IFACE, 'Location', path)
    if client.Get(CLIENT_IFACE, 'Active'):
        client.EmitSignal(CLIENT_IFACE, 'LocationUpdated', 'oo', [old, path])
