"""Sets the active connections of the NetworkManager mock (dbusmock's template).

Usage: nm_state.py TAG JSON
JSON is a list of connections: {"type": "802-11-wireless", "ssid": "Cafe" or
"ssid_hex": "ff41", "ip": "192.168.1.2"} or {"type": "802-3-ethernet"}; {"type":
"gone"} lists a connection whose object no longer exists, as when it goes away
while a client reads the list. The
template has no access point of a device nor its IPv4 configuration, so they are
added here as plain mock objects. TAG keeps object paths of calls apart.
"""
import json
import sys

import dbus

NM = 'org.freedesktop.NetworkManager'
NM_PATH = '/org/freedesktop/NetworkManager'
MOCK = 'org.freedesktop.DBus.Mock'


def main():
    tag, spec = sys.argv[1], json.loads(sys.argv[2])
    bus = dbus.SystemBus()
    root = dbus.Interface(bus.get_object(NM, '/org/freedesktop'), MOCK)
    active = []
    for i, conn in enumerate(spec):
        name = f'{tag}_{i}'
        if conn['type'] == 'gone':
            active.append(dbus.ObjectPath(f'{NM_PATH}/ActiveConnection/{name}'))
            continue
        dev = f'{NM_PATH}/Devices/{name}'
        if conn['type'] == '802-11-wireless':
            ap = f'{NM_PATH}/AccessPoint/{name}'
            raw = bytes.fromhex(conn['ssid_hex']) if 'ssid_hex' in conn else conn.get('ssid', '').encode()
            root.AddObject(ap, NM + '.AccessPoint', {'Ssid': dbus.ByteArray(raw)}, dbus.Array([], signature='(ssss)'))
            ip4 = f'{NM_PATH}/IP4Config/{name}'
            addresses = [dbus.Dictionary({'address': conn['ip'], 'prefix': dbus.UInt32(24)}, signature='sv')] \
                if 'ip' in conn else []
            root.AddObject(ip4, NM + '.IP4Config', {'AddressData': dbus.Array(addresses, signature='a{sv}')},
                           dbus.Array([], signature='(ssss)'))
            root.AddObject(dev, NM + '.Device.Wireless', {'ActiveAccessPoint': dbus.ObjectPath(ap)},
                           dbus.Array([], signature='(ssss)'))
            dbus.Interface(bus.get_object(NM, dev), MOCK).AddProperties(
                NM + '.Device', {'Ip4Config': dbus.ObjectPath(ip4), 'DeviceType': dbus.UInt32(2)})
        else:
            root.AddObject(dev, NM + '.Device', {'Ip4Config': dbus.ObjectPath('/'), 'DeviceType': dbus.UInt32(1)},
                           dbus.Array([], signature='(ssss)'))
        ac = f'{NM_PATH}/ActiveConnection/{name}'
        root.AddObject(ac, NM + '.Connection.Active',
                       {'Type': conn['type'], 'Devices': dbus.Array([dbus.ObjectPath(dev)], signature='o')},
                       dbus.Array([], signature='(ssss)'))
        active.append(dbus.ObjectPath(ac))
    # The template's SetProperty also sends PropertiesChanged, as NetworkManager does.
    root.SetProperty(
        NM_PATH, NM, 'ActiveConnections', dbus.Array(active, signature='o', variant_level=1))


if __name__ == '__main__':
    main()
