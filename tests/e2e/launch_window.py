#!/usr/bin/python3
# A single-instance GTK3 application for the launchApp scenarios on Wayland desktops, run by the
# system interpreter (python3-gi): its Wayland app_id is the application id given as argv[1]. It
# writes to the log file argv[2], one line each, flushed: "activate" whenever it is activated (a
# second start of the same id activates the running one instead), the activation token that came
# with it ("token <value>", from the platform data a second start or a D-Bus activation hands
# over), and "active=True"/"active=False" whenever the compositor says the window is or is no
# longer the active one (its toplevel's activated state).
import sys
import gi
gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk, GLib, Gtk

app_id, log_path = sys.argv[1], sys.argv[2]
GLib.set_prgname(app_id)
log = open(log_path, 'a', buffering=1)


class Application(Gtk.Application):
    def do_before_emit(self, platform_data):
        data = platform_data.unpack()
        token = data.get('activation-token') or data.get('desktop-startup-id')
        if token:
            log.write('token %s\n' % token)
        Gtk.Application.do_before_emit(self, platform_data)


app = Application(application_id=app_id)
window = []
focused = [None]


def focus_changed(_, event):
    # The compositor's activated state of the toplevel, which it sends whether or not the seat
    # has a keyboard to give (GTK's is-active follows the keyboard alone).
    now = bool(event.new_window_state & Gdk.WindowState.FOCUSED)
    if now != focused[0]:
        focused[0] = now
        log.write('active=%s\n' % now)
    return False


def activate(application):
    log.write('activate\n')
    if not window:
        w = Gtk.ApplicationWindow(application=application, title=app_id)
        w.set_default_size(320, 240)
        w.connect('window-state-event', focus_changed)
        window.append(w)
        w.show_all()
    window[0].present()


app.connect('activate', activate)
sys.exit(app.run(sys.argv[:1]))
