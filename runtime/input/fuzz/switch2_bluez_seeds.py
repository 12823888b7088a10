#!/usr/bin/python3
# Seeds of the BlueZ link's fuzz target, written into the folder given: the
# signals BlueZ sends, marshalled by GLib's GDBus (a D-Bus encoder other
# than the libdbus the link reads with): advertisements of a controller in
# Sync, of one bound to another console and of another company, a device
# added, a reply and an input report of the linked controller, and its
# disconnection.
import os
import sys

from gi.repository import Gio, GLib

DEV = "/org/bluez/hci0/dev_p"
PROPS = "org.freedesktop.DBus.Properties"


def md(pid, bound, company=0x0553):
    b = [0x01, 0x00, 0x03, 0x7E, 0x05, pid & 0xFF, pid >> 8, 0, 0, 0] + bound + [0, 0]
    return GLib.Variant("a{qv}", {company: GLib.Variant("ay", bytes(b))})


def signal(path, iface, member, fmt, body):
    m = Gio.DBusMessage.new_signal(path, iface, member)
    m.set_body(GLib.Variant(fmt, body))
    m.set_sender(":1.7")
    m.set_serial(1)
    return bytes(m.to_blob(Gio.DBusCapabilityFlags.NONE))


def changed(path, iface, props):
    return signal(path, PROPS, "PropertiesChanged", "(sa{sv}as)", (iface, props, []))


report = bytes([4, 0, 0, 0, 8] + [0] * 55)
seeds = {
    "sync": changed("/org/bluez/hci0/dev_s", "org.bluez.Device1", {"ManufacturerData": md(0x2066, [0] * 6)}),
    "other": changed("/org/bluez/hci0/dev_o", "org.bluez.Device1",
                     {"ManufacturerData": md(0x2067, [1, 2, 3, 4, 5, 6])}),
    "company": changed("/org/bluez/hci0/dev_c", "org.bluez.Device1",
                       {"ManufacturerData": md(0x2069, [5, 4, 3, 2, 1, 0], 0x004C)}),
    "added": signal("/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", "(oa{sa{sv}})",
                    ("/org/bluez/hci0/dev_h", {"org.bluez.Device1": {
                        "Connected": GLib.Variant("b", False),
                        "ManufacturerData": md(0x2069, [5, 4, 3, 2, 1, 0])}})),
    "reply": changed(DEV + "/service0010/char0012", "org.bluez.GattCharacteristic1",
                     {"Value": GLib.Variant("ay", bytes([0x02, 1, 0, 0, 0, 0, 0, 0]))}),
    "report": changed(DEV + "/service0010/char0013", "org.bluez.GattCharacteristic1",
                      {"Value": GLib.Variant("ay", report)}),
    "gone": changed(DEV, "org.bluez.Device1", {"Connected": GLib.Variant("b", False)}),
}
for name, b in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(b)
