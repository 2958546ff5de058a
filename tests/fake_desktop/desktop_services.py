#!/usr/bin/python3
# A stand-in desktop on a session bus: the tray watcher (org.kde.StatusNotifierWatcher) and
# the notification service (org.freedesktop.Notifications). It answers on standard output,
# one JSON object a line, and takes commands on standard input, one a line:
#   items                  -> {"items": [{"title", "status", "labels"}...]} of the registered icons
#   titles                 -> {"titles": N}, the NewTitle signals seen so far
#   menu LABEL             -> clicks the menu item with that label: {"clicked": LABEL} or {"error"}
#   notices                -> {"notices": [{"id", "app", "summary", "body", "actions", "hints"}...]}
#   click ID               -> the notification's default action: {"clicked": ID}
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
NOTIFY = "org.freedesktop.Notifications"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
items = []  # (bus name, object path)
titles = [0]
notices = []


def say(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Watcher(dbus.service.Object):
    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        items.append((name, path))
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in items], signature="s"),
        }


class Notifications(dbus.service.Object):
    next_id = 1

    @dbus.service.method(NOTIFY, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body", "body-markup"]

    @dbus.service.method(NOTIFY, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "tollivane-tests", "1", "1.2")

    @dbus.service.method(NOTIFY, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        nid = Notifications.next_id
        Notifications.next_id += 1
        notices.append({"id": nid, "app": str(app), "summary": str(summary), "body": str(body),
                        "actions": [str(a) for a in actions],
                        "hints": {str(k): str(v) for k, v in hints.items()}})
        return dbus.UInt32(nid)

    @dbus.service.method(NOTIFY, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        pass

    @dbus.service.signal(NOTIFY, signature="us")
    def ActionInvoked(self, nid, key):
        pass


def layout_labels(node, out):
    _, props, children = node
    if "label" in props:
        out.append((int(node[0]), str(props["label"])))
    for child in children:
        layout_labels(child, out)


def item_menu(name, path):
    menu_path = bus.get_object(name, path).Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(name, menu_path), "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    labels = []
    layout_labels(layout, labels)
    return menu, labels


def on_title(*_args):
    titles[0] += 1


def command(line):
    words = line.split(" ", 1)
    try:
        if words[0] == "items":
            out = []
            for name, path in items:
                props = bus.get_object(name, path).GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
                _, labels = item_menu(name, path)
                out.append({"title": str(props.get("Title", "")), "status": str(props.get("Status", "")),
                            "labels": [label for _, label in labels]})
            say({"items": out})
        elif words[0] == "titles":
            say({"titles": titles[0]})
        elif words[0] == "menu":
            for name, path in items:
                menu, labels = item_menu(name, path)
                for item_id, label in labels:
                    if label == words[1]:
                        menu.Event(item_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
                        say({"clicked": label})
                        return
            say({"error": "no item " + words[1]})
        elif words[0] == "notices":
            say({"notices": notices})
        elif words[0] == "click":
            notifications.ActionInvoked(dbus.UInt32(int(words[1])), "default")
            say({"clicked": int(words[1])})
        else:
            say({"error": "unknown command " + words[0]})
    except dbus.DBusException as e:
        say({"error": str(e)})


def on_stdin(source, _condition):
    line = source.readline()
    if not line:
        loop.quit()
        return False
    command(line.rstrip("\n"))
    return True


watcher = Watcher(bus, "/StatusNotifierWatcher")
notifications = Notifications(bus, "/org/freedesktop/Notifications")
bus.add_signal_receiver(on_title, signal_name="NewTitle", dbus_interface=ITEM)
watcher_name = dbus.service.BusName(WATCHER, bus)
notify_name = dbus.service.BusName(NOTIFY, bus)
loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
say({"ready": True})
loop.run()
