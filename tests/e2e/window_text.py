#!/usr/bin/python3
# Prints the text a window shows, one piece per line in page order, read through the
# accessibility tree (AT-SPI), the way a screen reader sees it.
#   window_text.py WINDOW_TITLE
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def pieces(node, depth=0):
    if node is None or depth > 80:
        return
    try:
        if "Text" in node.get_interfaces():
            text = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)).strip()
            if text:
                yield text
        for i in range(node.get_child_count()):
            yield from pieces(node.get_child_at_index(i), depth + 1)
    except GLib.Error:
        return  # a node that went away while being read


desktop = Atspi.get_desktop(0)
for a in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(a)
    for w in range(app.get_child_count() if app is not None else 0):
        window = app.get_child_at_index(w)
        if window is not None and window.get_name() == sys.argv[1]:
            for piece in pieces(window):
                print(piece)
            sys.exit(0)
sys.exit("no window named " + sys.argv[1])
