#!/usr/bin/python3
# A GTK3 test window for the Wayland scenarios: a fullscreen window that logs every pointer/key/scroll event
# with surface coordinates to the file given as argv[1] (one line per event, flushed).
# Paints a fixed pattern (so a captured frame can be checked): left half red, right half blue,
# a green 200x200 square at (100,100), and a frame counter text that changes every redraw.
import sys, gi
gi.require_version('Gtk', '3.0'); gi.require_version('Gdk', '3.0')
from gi.repository import Gtk, Gdk, GLib
log = open(sys.argv[1], 'w', buffering=1)
title = sys.argv[2] if len(sys.argv) > 2 else 'zt-evclient'
animate = '--animate' in sys.argv
w = Gtk.Window(title=title); w.set_wmclass('zt-evclient', 'ZtEvclient')
da = Gtk.DrawingArea(); w.add(da)
n = [0]
def draw(widget, cr):
    a = widget.get_allocation()
    cr.set_source_rgb(1, 0, 0); cr.rectangle(0, 0, a.width / 2, a.height); cr.fill()
    cr.set_source_rgb(0, 0, 1); cr.rectangle(a.width / 2, 0, a.width / 2, a.height); cr.fill()
    cr.set_source_rgb(0, 1, 0); cr.rectangle(100, 100, 200, 200); cr.fill()
    cr.set_source_rgb(1, 1, 1); cr.move_to(400, 400); cr.set_font_size(48); cr.show_text('frame %d' % n[0])
    n[0] += 1
    return False
da.connect('draw', draw)
w.add_events(Gdk.EventMask.ALL_EVENTS_MASK); da.add_events(Gdk.EventMask.ALL_EVENTS_MASK)
def ev(widget, e):
    t = e.type.value_nick
    if e.type == Gdk.EventType.KEY_PRESS and Gdk.keyval_name(e.keyval) == 'c':
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text('from-client', -1); log.write('clipboard set by client\n')
    if e.type in (Gdk.EventType.KEY_PRESS, Gdk.EventType.KEY_RELEASE):
        log.write('%s keyval=%s hw=%d\n' % (t, Gdk.keyval_name(e.keyval), e.hardware_keycode))
    elif e.type == Gdk.EventType.SCROLL:
        ok, dx, dy = e.get_scroll_deltas()
        log.write('%s dir=%s x=%.1f y=%.1f d=(%s,%s)\n' % (t, e.direction.value_nick, e.x, e.y, dx if ok else '-', dy if ok else '-'))
    elif hasattr(e, 'x'):
        b = getattr(e, 'button', 0)
        log.write('%s x=%.1f y=%.1f button=%s\n' % (t, e.x, e.y, b))
    return False
for sig in ('motion-notify-event', 'button-press-event', 'button-release-event', 'scroll-event',
            'key-press-event', 'key-release-event', 'enter-notify-event'):
    w.connect(sig, ev)
# Which window has the keyboard is the compositor's to decide, and it tells the window a moment
# after mapping or raising it: a test waits for this line before it types.
w.connect('focus-in-event', lambda *a: log.write('focus-in\n') and False)
w.connect('focus-out-event', lambda *a: log.write('focus-out\n') and False)
w.connect('destroy', Gtk.main_quit)
cb = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
cb.connect('owner-change', lambda c, e: c.request_text(lambda c2, t: log.write('clipboard now %r\n' % t)))
w.fullscreen(); w.show_all()
log.write('mapped\n')
if animate:
    GLib.timeout_add(8, lambda: (da.queue_draw(), True)[1])
Gtk.main()
