'''UDisks2 as the eject tests meet it: one file system it knows, mounted at a given
folder, on a disk image (a loop device) or on a drive.

Unmount runs the real umount, inside the test's own mount namespace; the calls
made, in order, are kept and answered by CallLog on the mock interface.

Parameters:
  mount_point: the folder the file system is mounted at
  kind: "loop" (a disk image), "drive-eject" (a drive with removable media) or
        "drive-poweroff" (a stick that can only be powered off)
  unmount_delay: seconds Unmount takes before it unmounts (a slow stick's flush)
  unmount_error: when set, Unmount fails with UDisks2's DeviceBusy and this text
'''

import subprocess
import time

import dbus
import dbusmock
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.UDisks2'
MAIN_OBJ = '/org/freedesktop/UDisks2'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

BLOCK = '/org/freedesktop/UDisks2/block_devices/test0'
DRIVE = '/org/freedesktop/UDisks2/drives/Test_Drive'
PREFIX = 'org.freedesktop.UDisks2.'

CALLS = []


def load(mock, parameters):
    point = parameters['mount_point']
    kind = parameters.get('kind', 'loop')
    delay = float(parameters.get('unmount_delay', 0))
    error = parameters.get('unmount_error', '')
    on_drive = kind.startswith('drive')

    def unmount(self, options):
        CALLS.append('Filesystem.Unmount')
        if delay:
            time.sleep(delay)
        if error:
            raise dbus.exceptions.DBusException(error, name=PREFIX + 'Error.DeviceBusy')
        done = subprocess.run(['umount', point], capture_output=True, text=True, check=False)
        if done.returncode != 0:
            raise dbus.exceptions.DBusException(done.stderr.strip(), name=PREFIX + 'Error.Failed')

    def action(name):
        def record(self, options):
            CALLS.append(name)
        return record

    mock.AddObject(BLOCK, PREFIX + 'Block', {
        'Device': dbus.ByteArray(b'/dev/test0\0'),
        'Drive': dbus.ObjectPath(DRIVE if on_drive else '/'),
    }, [])
    block = dbusmock.get_object(BLOCK)
    block.AddProperties(PREFIX + 'Filesystem', {
        'MountPoints': dbus.Array([dbus.ByteArray(point.encode('utf-8') + b'\0')], signature='ay'),
    })
    block.AddMethod(PREFIX + 'Filesystem', 'Unmount', 'a{sv}', '', unmount)
    if on_drive:
        mock.AddObject(DRIVE, PREFIX + 'Drive', {
            'Ejectable': dbus.Boolean(kind == 'drive-eject'),
            'CanPowerOff': dbus.Boolean(True),
        }, [])
        drive = dbusmock.get_object(DRIVE)
        drive.AddMethod(PREFIX + 'Drive', 'Eject', 'a{sv}', '', action('Drive.Eject'))
        drive.AddMethod(PREFIX + 'Drive', 'PowerOff', 'a{sv}', '', action('Drive.PowerOff'))
    else:
        block.AddProperties(PREFIX + 'Loop', {'BackingFile': dbus.ByteArray(b'/tmp/card.img\0')})
        block.AddMethod(PREFIX + 'Loop', 'Delete', 'a{sv}', '', action('Loop.Delete'))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def CallLog(self):
    return CALLS
