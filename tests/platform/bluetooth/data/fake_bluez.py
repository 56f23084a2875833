#!/usr/bin/python3
"""A stand-in for bluetoothd on a private bus, for tests of the agent's BlueZ client.

Owns org.bluez on the bus named by DBUS_SYSTEM_BUS_ADDRESS and serves what the
agent reads: ObjectManager.GetManagedObjects on "/" and Properties.Get on each
device. The devices come as a JSON list in the first argument, each with
  path     object path          address  "AA:BB:CC:DD:EE:FF"
  name     optional              paired   true or false
  alias    optional: as BlueZ, the alias falls back to the name, then to the address
  uuids    optional list         stall    seconds to wait before answering Get
  mistyped true: Get answers a bare text instead of a variant, as no BlueZ does
A second argument "no-adapter" leaves the adapter out, as on a computer without
one. Prints "ready" once the name is owned; ends on SIGTERM.
"""

import json
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

DEVICE = "org.bluez.Device1"


class Root(dbus.service.Object):
    def __init__(self, bus, devices, adapter):
        super().__init__(bus, "/")
        self.devices = devices
        self.adapter = adapter

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        objects = {}
        if self.adapter:
            objects["/org/bluez/hci0"] = {"org.bluez.Adapter1": {"Powered": dbus.Boolean(True)}}
        for device in self.devices:
            properties = {"Address": device["address"], "Paired": dbus.Boolean(device["paired"])}
            if "name" in device:
                properties["Name"] = device["name"]
            properties["Alias"] = device.get(
                "alias", device.get("name", device["address"].replace(":", "-")))
            if "uuids" in device:
                properties["UUIDs"] = dbus.Array(device["uuids"], signature="s")
            objects[device["path"]] = {DEVICE: properties}
        return objects


class Device(dbus.service.Object):
    def __init__(self, bus, device):
        super().__init__(bus, device["path"])
        self.device = device

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        time.sleep(self.device.get("stall", 0))
        if interface == DEVICE and name == "UUIDs" and "uuids" in self.device:
            return dbus.Array(self.device["uuids"], signature="s")
        raise dbus.exceptions.DBusException(
            "No such property '%s'" % name, name="org.freedesktop.DBus.Error.InvalidArgs")


class MistypedDevice(dbus.service.Object):
    def __init__(self, bus, device):
        super().__init__(bus, device["path"])

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="s")
    def Get(self, interface, name):
        return "not a variant"


def main():
    devices = json.loads(sys.argv[1])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    adapter = sys.argv[2:3] != ["no-adapter"]
    keep = [Root(bus, devices, adapter)] + [
        (MistypedDevice if device.get("mistyped") else Device)(bus, device) for device in devices
    ]
    name = dbus.service.BusName("org.bluez", bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del keep, name


if __name__ == "__main__":
    main()
