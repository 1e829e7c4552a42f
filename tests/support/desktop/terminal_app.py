#!/usr/bin/python3
# A GTK window holding a VTE terminal, for tests of pasting into a terminal. The VTE widget leaves
# the paste key to the terminal program around it; like those programs (GNOME Terminal, Xfce
# Terminal) this one pastes the clipboard on Control+Shift+V, while Control+V goes to the program
# in the terminal as the byte 0x16. There is no such program: every piece of text the terminal
# would send one, typed or pasted, is printed as "sent TEXT" with control characters escaped.
# It prints "ready" once shown with the terminal focused; "quit" on standard input ends it.
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
gi.require_version("Vte", "2.91")
from gi.repository import Gdk, GLib, Gtk, Vte  # noqa: E402

window = Gtk.Window(title="Brivel terminal test")
window.set_default_size(400, 120)
terminal = Vte.Terminal()
window.add(terminal)
window.move(200, 300)

PASTE_MODIFIERS = Gdk.ModifierType.CONTROL_MASK | Gdk.ModifierType.SHIFT_MASK


def key_pressed(_widget, event):
    if event.state & PASTE_MODIFIERS == PASTE_MODIFIERS and Gdk.keyval_to_lower(event.keyval) == Gdk.KEY_v:
        terminal.paste_clipboard()
        return True
    return False


def sent(_terminal, text, _size):
    print("sent " + text.encode("unicode_escape").decode("ascii"), flush=True)


def command(source, _condition):
    line = source.readline()
    if not line or line.split()[:1] == ["quit"]:
        Gtk.main_quit()
        return False
    print("ok", flush=True)
    return True


def shown(*_args):
    # The current time, not GTK's last event's: see text_field_app.py.
    window.present()
    window.get_window().focus(Gdk.CURRENT_TIME)
    terminal.grab_focus()
    print("ready", flush=True)


terminal.connect("key-press-event", key_pressed)
terminal.connect("commit", sent)
window.connect("map-event", shown)
window.connect("destroy", Gtk.main_quit)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
window.show_all()
Gtk.main()
