#!/usr/bin/python3
# A small GTK 3 window for the desktop tests. It prints one JSON line per
# event on stdout: its geometry once mapped, presses, clicks, keys and entry
# texts. A label sits in a strip below the list, placed past the window's
# bottom edge, where no scrolling brings it. Arguments: the number of rows
# (200) and of row columns (1), or "empty" for a bare window without a title
# (it prints {"empty": true} once mapped). Lines on stdin drive it: "dialog"
# opens the modal dialog, "close" closes it, "quit" ends it.
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("Atk", "1.0")
from gi.repository import GLib  # noqa: E402

# Before GTK starts: the window's class and the accessible application's name.
GLib.set_prgname("velmora-desktop-test")
GLib.set_application_name("velmora-desktop-test")
from gi.repository import Atk, Gdk, Gtk  # noqa: E402

TITLE = "Velmora Desktop Test"


def say(**fields):
    sys.stdout.write(json.dumps(fields, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def centre(widget):
    alloc = widget.get_allocation()
    top = widget.get_toplevel()
    x, y = widget.translate_coordinates(top, 0, 0)
    _, wx, wy = top.get_window().get_origin()
    return [wx + x + alloc.width // 2, wy + y + alloc.height // 2]


class App:
    def __init__(self, rows, columns):
        self.count = 0
        self.dialog = None
        win = Gtk.Window(title=TITLE)
        self.win = win
        win.set_default_size(420, 700)
        win.move(60, 40)
        win.connect("destroy", Gtk.main_quit)
        win.connect("key-press-event", self.on_key)
        # Presses anywhere in the window, seen before the widget under the pointer takes them.
        self.presses = Gtk.GestureMultiPress.new(win)
        self.presses.set_button(0)
        self.presses.set_propagation_phase(Gtk.PropagationPhase.CAPTURE)
        self.presses.connect("pressed", lambda g, n, x, y: say(press_at=self.root_point(x, y)))

        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
        win.add(box)

        bar = Gtk.MenuBar()
        file_item = Gtk.MenuItem(label="File")
        menu = Gtk.Menu()
        menu.append(Gtk.MenuItem(label="Quit"))
        file_item.set_submenu(menu)
        bar.append(file_item)
        box.pack_start(bar, False, False, 0)

        self.press = Gtk.Button(label="Press me")
        self.press.connect("clicked", self.on_press)
        box.pack_start(self.press, False, False, 0)
        self.label = Gtk.Label(label="pressed 0")
        box.pack_start(self.label, False, False, 0)

        row = Gtk.Box(spacing=4)
        name_label = Gtk.Label(label="User name")
        self.entry = Gtk.Entry()
        self.entry.connect("changed", lambda e: say(entry=e.get_text()))
        self.entry.connect("activate", lambda e: say(submit=e.get_text()))
        name_label.set_mnemonic_widget(self.entry)
        row.pack_start(name_label, False, False, 0)
        row.pack_start(self.entry, True, True, 0)
        box.pack_start(row, False, False, 0)

        self.check = Gtk.CheckButton(label="Remember me")
        box.pack_start(self.check, False, False, 0)
        # Clicks on the pad report their button and count.
        self.pad = Gtk.EventBox()
        self.pad.add(Gtk.Label(label="Click pad"))
        self.pad.connect("button-press-event", self.on_click)
        box.pack_start(self.pad, False, False, 0)
        disabled = Gtk.Button(label="Disabled action")
        disabled.set_sensitive(False)
        box.pack_start(disabled, False, False, 0)

        # The rows sit at fixed places in scrolled layouts: GTK reports no screen
        # position for a row of a list box scrolled out of view, and scrolling a
        # row into view needs its real one. More columns make a larger tree.
        lists = Gtk.Box(spacing=2, homogeneous=True)
        for c in range(columns):
            scroll = Gtk.ScrolledWindow()
            scroll.set_min_content_height(260)
            scroll.set_policy(Gtk.PolicyType.NEVER, Gtk.PolicyType.AUTOMATIC)
            layout = Gtk.Layout()
            layout.set_size(400 // columns, rows * 20)
            for i in range(rows):
                name = f"Row {i}" if columns == 1 else f"Row {c}.{i}"
                item = Gtk.Label(label=name, xalign=0)
                item.set_size_request(400 // columns, 20)
                item.get_accessible().set_role(Atk.Role.LIST_ITEM)
                item.get_accessible().set_name(name)
                layout.put(item, 0, i * 20)
            scroll.add(layout)
            lists.pack_start(scroll, True, True, 0)
        box.pack_start(lists, True, True, 0)

        strip = Gtk.Layout()
        strip.set_size_request(-1, 20)
        strip.set_size(400, 2000)
        strip.put(Gtk.Label(label="Below the window"), 10, 900)
        box.pack_start(strip, False, False, 0)

        win.connect("map-event", self.on_mapped)
        win.show_all()
        GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, self.on_command)

    def on_mapped(self, *_):
        GLib.timeout_add(50, self.report_geometry)
        return False

    def report_geometry(self):
        _, x, y = self.win.get_window().get_origin()
        alloc = self.win.get_allocation()
        say(geometry=[x, y, alloc.width, alloc.height], press=centre(self.press), entry_at=centre(self.entry), pad=centre(self.pad))
        return False

    def on_press(self, _button):
        self.count += 1
        self.label.set_text(f"pressed {self.count}")
        say(pressed=self.count)

    def root_point(self, x, y):
        _, ox, oy = self.win.get_window().get_origin()
        return [int(ox + x), int(oy + y)]

    def on_click(self, _pad, event):
        if event.type == Gdk.EventType.BUTTON_PRESS:
            say(click=[event.button, 1, int(event.x_root), int(event.y_root)])
        elif event.type == Gdk.EventType._2BUTTON_PRESS:
            say(click=[event.button, 2, int(event.x_root), int(event.y_root)])
        return False

    def on_key(self, _w, event):
        mods = []
        state = event.state
        for mask, name in ((Gdk.ModifierType.CONTROL_MASK, "ctrl"), (Gdk.ModifierType.SHIFT_MASK, "shift"),
                           (Gdk.ModifierType.MOD1_MASK, "alt"), (Gdk.ModifierType.SUPER_MASK, "super"),
                           (Gdk.ModifierType.MOD4_MASK, "super")):
            if state & mask and name not in mods:
                mods.append(name)
        say(key=Gdk.keyval_name(event.keyval), mods=mods)
        return False

    def on_command(self, source, condition):
        line = source.readline()
        if not line:
            Gtk.main_quit()
            return False
        cmd = line.strip()
        if cmd == "dialog" and self.dialog is None:
            self.dialog = Gtk.Dialog(title="Confirm", transient_for=self.win, modal=True)
            self.dialog.add_button("OK", Gtk.ResponseType.OK)
            self.dialog.set_default_size(200, 120)
            self.dialog.move(120, 160)
            self.dialog.show_all()
            GLib.timeout_add(100, lambda: say(dialog="open") and False)
        elif cmd == "close" and self.dialog is not None:
            self.dialog.destroy()
            self.dialog = None
            say(dialog="closed")
        elif cmd == "quit":
            Gtk.main_quit()
        return True


def empty_window():
    # No title and no widgets: nothing in it can be listed.
    win = Gtk.Window(title="")
    win.set_default_size(200, 100)
    win.move(600, 500)
    win.connect("destroy", Gtk.main_quit)
    win.connect("map-event", lambda *_: GLib.timeout_add(50, lambda: say(empty=True) and False) and False)
    win.show_all()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, lambda source, _c: bool(source.readline()) or Gtk.main_quit())


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "empty":
        empty_window()
        Gtk.main()
        return
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    columns = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    App(rows, columns)
    Gtk.main()


if __name__ == "__main__":
    main()
