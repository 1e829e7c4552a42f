#!/usr/bin/python3
# A GTK window with a text entry and a button, for tests of the accessibility service. It prints
# "ready" once shown and obeys lines on standard input: "entry" or "button" moves the keyboard
# focus there, "move X Y" moves the window, "quit" ends it.
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

window = Gtk.Window(title="Brivel focus test")
window.set_default_size(400, 120)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=10)
entry = Gtk.Entry()
button = Gtk.Button(label="Press")
box.pack_start(entry, False, False, 0)
box.pack_start(button, False, False, 0)
window.add(box)
window.move(200, 300)


def take_focus():
    # Without a window manager GTK sets the X input focus with the time of its last event, which
    # the server ignores when an earlier test set the focus later; the current time always counts.
    window.present()
    window.get_window().focus(Gdk.CURRENT_TIME)


def command(source, _condition):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    words = line.split()
    if words[:1] == ["entry"]:
        take_focus()
        entry.grab_focus()
    elif words[:1] == ["button"]:
        take_focus()
        button.grab_focus()
    elif words[:1] == ["move"]:
        window.move(int(words[1]), int(words[2]))
    elif words[:1] == ["quit"]:
        Gtk.main_quit()
        return False
    print("ok", flush=True)
    return True


def shown(*_args):
    take_focus()
    entry.grab_focus()
    print("ready", flush=True)


window.connect("map-event", shown)
window.connect("destroy", Gtk.main_quit)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
window.show_all()
Gtk.main()
