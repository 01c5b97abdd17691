'''GeoClue2 mock template for python3-dbusmock (which ships none).

The manager hands every caller one client. The client keeps the settings written to
it; each Start records them as they stand (GetStarts on the mock interface) and makes
the client active, or fails with AccessDenied when the parameter "Deny" is true, as
GeoClue does when the user refuses. EmitLocation(latitude, longitude) adds a location
object and sends LocationUpdated from the client.
'''

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.GeoClue2'
MAIN_OBJ = '/org/freedesktop/GeoClue2/Manager'
MAIN_IFACE = 'org.freedesktop.GeoClue2.Manager'
SYSTEM_BUS = True

CLIENT_PATH = '/org/freedesktop/GeoClue2/Client/1'
CLIENT_IFACE = 'org.freedesktop.GeoClue2.Client'
LOCATION_IFACE = 'org.freedesktop.GeoClue2.Location'


def load(mock, parameters):
    mock.geoclue_deny = bool(parameters.get('Deny', False))
    mock.geoclue_starts = []
    mock.geoclue_locations = 0
    mock.AddProperties(MAIN_IFACE, {'InUse': False, 'AvailableAccuracyLevel': dbus.UInt32(8)})
    mock.AddMethod(MAIN_IFACE, 'GetClient', '', 'o', get_client)


def manager():
    return mockobject.objects[MAIN_OBJ]


def get_client(self):
    if CLIENT_PATH not in mockobject.objects:
        self.AddObject(CLIENT_PATH, CLIENT_IFACE, {
            'Location': dbus.ObjectPath('/'),
            'DistanceThreshold': dbus.UInt32(0),
            'TimeThreshold': dbus.UInt32(0),
            'DesktopId': '',
            'RequestedAccuracyLevel': dbus.UInt32(0),
            'Active': False,
        }, [])
        client = mockobject.objects[CLIENT_PATH]
        client.AddMethod(CLIENT_IFACE, 'Start', '', '', start)
        client.AddMethod(CLIENT_IFACE, 'Stop', '', '', stop)
    return dbus.ObjectPath(CLIENT_PATH)


def start(client):
    props = client.props[CLIENT_IFACE]
    manager().geoclue_starts.append(dbus.Dictionary({
        'DesktopId': props['DesktopId'],
        'RequestedAccuracyLevel': props['RequestedAccuracyLevel'],
        'DistanceThreshold': props['DistanceThreshold'],
    }, signature='sv'))
    if manager().geoclue_deny:
        raise dbus.exceptions.DBusException("'murnavelle' disallowed, no agent for UID 1000",
                                            name='org.freedesktop.DBus.Error.AccessDenied')
    props['Active'] = True


def stop(client):
    client.props[CLIENT_IFACE]['Active'] = False


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='aa{sv}')
def GetStarts(self):
    '''The client's settings at each Start, in order.'''
    return dbus.Array(self.geoclue_starts, signature='a{sv}')


@dbus.service.method(MOCK_IFACE, in_signature='dd', out_signature='')
def EmitLocation(self, latitude, longitude):
    '''A new position: a location object, then LocationUpdated from the client.'''
    self.geoclue_locations += 1
    path = f'/org/freedesktop/GeoClue2/Location/{self.geoclue_locations}'
    self.AddObject(path, LOCATION_IFACE, {
        'Latitude': dbus.Double(latitude),
        'Longitude': dbus.Double(longitude),
        'Accuracy': dbus.Double(20.0),
        'Altitude': dbus.Double(0.0),
        'Speed': dbus.Double(-1.0),
        'Heading': dbus.Double(-1.0),
        'Description': '',
    }, [])
    client = mockobject.objects[CLIENT_PATH]
    previous = client.props[CLIENT_IFACE]['Location']
    client.props[CLIENT_IFACE]['Location'] = dbus.ObjectPath(path)
    client.EmitSignal(CLIENT_IFACE, 'LocationUpdated', 'oo', [previous, dbus.ObjectPath(path)])
