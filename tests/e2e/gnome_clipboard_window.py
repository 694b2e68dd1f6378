#!/usr/bin/python3
# The desktop side of the GNOME clipboard scenarios: a fullscreen GTK3 window (run with Debian's
# /usr/bin/python3) that logs every clipboard change it sees, and copies on command.
#   gnome_clipboard_window.py LOGFILE
# Log lines (flushed): "ready" once it can copy; "text <json string>" for a text on the
# clipboard; "png <sha256 hex> <length>" for image/png bytes on it.
# Commands on stdin, one a line: "text <json string>" copies that text; "image R G B W H" copies
# a W x H picture of that colour (GTK offers it as image/png among others).
# A Wayland client may set the clipboard only in answer to input, so each command is carried out
# on a key press the window types at itself through a remote-desktop session of its own. Such a
# session's first key press is lost, and now and then a later one, so keys are pressed again until
# they have come through.
import hashlib, json, sys, gi
gi.require_version('Gtk', '3.0'); gi.require_version('Gdk', '3.0'); gi.require_version('GdkPixbuf', '2.0')
from gi.repository import Gtk, Gdk, GdkPixbuf, Gio, GLib

log = open(sys.argv[1], 'w', buffering=1, encoding='utf-8')
clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
pending = []  # commands waiting for their key press

RD = 'org.gnome.Mutter.RemoteDesktop'
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
session = bus.call_sync(RD, '/org/gnome/Mutter/RemoteDesktop', RD, 'CreateSession', None, None,
                        0, 5000, None).unpack()[0]
def rd(method, sig=None, *args):
    bus.call_sync(RD, session, RD + '.Session', method, GLib.Variant(sig, args) if sig else None,
                  None, 0, 5000, None)
rd('Start')

KEY = 0x6b  # 'k'
def press(keysym):
    rd('NotifyKeyboardKeysym', '(ub)', keysym, True)
    rd('NotifyKeyboardKeysym', '(ub)', keysym, False)

def copy(command):
    kind, _, rest = command.partition(' ')
    if kind == 'text':
        clipboard.set_text(json.loads(rest), -1)
    elif kind == 'image':
        r, g, b, w, h = (int(v) for v in rest.split())
        pixbuf = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, w, h)
        pixbuf.fill((r << 24) | (g << 16) | (b << 8) | 0xff)
        clipboard.set_image(pixbuf)

warmed = [False]
def on_key(widget, event):
    if event.keyval == Gdk.KEY_k:
        if not warmed[0]:
            warmed[0] = True
            log.write('ready\n')
        elif pending:
            copy(pending.pop(0))
    return True

def look(tries_left):
    # Right after a change GTK may list no types yet: asked again a little later.
    def got_targets(cb, atoms, n, *rest):
        names = [a.name() for a in (atoms or [])]
        if 'image/png' in names:
            cb.request_contents(Gdk.Atom.intern('image/png', False), lambda c, data: log.write(
                'png %s %d\n' % (hashlib.sha256(data.get_data() or b'').hexdigest(), len(data.get_data() or b''))))
        elif any(t in names for t in ('text/plain;charset=utf-8', 'UTF8_STRING', 'text/plain', 'STRING')):
            cb.request_text(lambda c, text: log.write('text %s\n' % json.dumps(text)))
        elif tries_left > 0:
            GLib.timeout_add(100, lambda: (look(tries_left - 1), False)[1])
    clipboard.request_targets(got_targets)

def on_owner_change(cb, event):
    look(20)

def on_command(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    pending.append(line.rstrip('\n'))
    if len(pending) == 1:
        GLib.timeout_add(300, keep_pressing)
        press(KEY)
    return True

def keep_pressing():
    # A press can be lost: pressed again until every command has been carried out.
    if not pending:
        return False
    press(KEY)
    return True

def warm_up():
    # Until a throw-away press has come through.
    if warmed[0]:
        return False
    press(KEY)
    return True

window = Gtk.Window(title='zt-clipboard')
window.connect('key-press-event', on_key)
window.connect('destroy', Gtk.main_quit)
clipboard.connect('owner-change', on_owner_change)
window.fullscreen(); window.show_all()
# Pressed from the start: presses before the window has the focus go nowhere.
GLib.timeout_add(300, warm_up)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)
Gtk.main()
