#!/usr/bin/env python3
"""Lists the QML interface (documents, pictures, the controls' configuration) in
manager/manager.qrc; run it after adding or removing a file under manager/qml/."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
files = []
for base, _, names in os.walk(os.path.join(ROOT, "qml")):
    for n in names:
        if n.endswith((".qml", ".svg", ".conf", ".js")) or n == "qmldir":
            files.append(os.path.relpath(os.path.join(base, n), ROOT))
with open(os.path.join(ROOT, "manager.qrc"), "w") as f:
    f.write("<RCC>\n  <qresource prefix=\"/\">\n")
    for path in sorted(files):
        f.write("    <file>%s</file>\n" % path)
    f.write("  </qresource>\n</RCC>\n")
