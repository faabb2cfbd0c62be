#!/usr/bin/python3
# Reads the HUD's pill through AT-SPI as a screen reader does, until the file STOP exists:
#   pill_reader.py STOP
# Prints "found<TAB>ROLE<TAB>NAME<TAB>focusable=BOOL<TAB>live=VALUE" once the pill is found, then
# "text<TAB>TEXT" for each new text it shows and "announce<TAB>TEXT" for each text it announces.
import os
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

stop_file = sys.argv[1]
pill = None
last = None


def say(*parts):
    print("\t".join(parts), flush=True)


def find_pill():
    desktop = Atspi.get_desktop(0)
    for a in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(a)
        for w in range(app.get_child_count() if app is not None else 0):
            window = app.get_child_at_index(w)
            if window is None or window.get_name() != "Dictova HUD":
                continue
            nodes = [window]
            while nodes:
                node = nodes.pop()
                if node is None:
                    continue
                if node.get_role() == Atspi.Role.STATUS_BAR and node.get_name() == "Dictova":
                    return node
                nodes.extend(node.get_child_at_index(i) for i in range(node.get_child_count()))
    return None


def text_of(node):
    return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))


def poll():
    global pill, last
    if os.path.exists(stop_file):
        Atspi.event_quit()
        return False
    try:
        if pill is None:
            pill = find_pill()
            if pill is None:
                return True
            states = pill.get_state_set()
            say("found", pill.get_role_name(), pill.get_name(),
                "focusable=" + str(states.contains(Atspi.StateType.FOCUSABLE)),
                "live=" + pill.get_attributes().get("live", ""))
        text = text_of(pill)
        if text != last:
            last = text
            say("text", text)
    except GLib.Error:
        pill = None  # gone for a moment; found again
    return True


def on_event(event):
    if event.source is not None and event.source.get_name() == "Dictova":
        say("announce", str(event.any_data))


listener = Atspi.EventListener.new(on_event)
listener.register("object:text-changed:insert")
GLib.timeout_add(20, poll)
Atspi.event_main()
