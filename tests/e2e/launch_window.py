#!/usr/bin/python3
# A single-instance GTK3 application for the launchApp scenarios on Wayland desktops, run by the
# system interpreter (python3-gi): its Wayland app_id is the application id given as argv[1]. It
# writes to the log file argv[2], one line each, flushed: "activate" whenever it is activated (a
# second start of the same id activates the running one instead), the activation token that came
# with it ("token <value>", from the platform data a second start or a D-Bus activation hands
# over), and "active=True"/"active=False" whenever the compositor says the window is or is no
# longer the active one.
import sys
import gi
gi.require_version('Gtk', '3.0')
from gi.repository import GLib, Gtk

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


def activate(application):
    log.write('activate\n')
    if not window:
        w = Gtk.ApplicationWindow(application=application, title=app_id)
        w.set_default_size(320, 240)
        w.connect('notify::is-active', lambda w, _: log.write('active=%s\n' % w.is_active()))
        window.append(w)
        w.show_all()
    window[0].present()


app.connect('activate', activate)
sys.exit(app.run(sys.argv[:1]))
