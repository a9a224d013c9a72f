#!/usr/bin/env python3
"""Writes the manager's pictures (our own drawings) into ../qml/assets and the card
faces (SVG, rendered to PNG at build time) into ./cards. Run it again after a change:
    python3 manager/art/make_assets.py
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ASSETS = os.path.join(HERE, "..", "qml", "assets")
CARDS = os.path.join(HERE, "cards")
THEMES = ["light", "highContrast", "dark"]
ACCENT = "#E5104A"
# Ink per theme for the line drawings: the main stroke and a soft one.
INK = {"light": ("#48535B", "#999999"), "highContrast": ("#000000", "#000000"), "dark": ("#FFFFFF", "#999999")}


def svg(w, h, body, view=None):
    view = view or "0 0 %d %d" % (w, h)
    return ('<svg xmlns="http://www.w3.org/2000/svg" version="1.2" baseProfile="tiny" width="%d" height="%d" '
            'viewBox="%s">\n%s\n</svg>\n' % (w, h, view, body))


def write(folder, name, text):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w") as f:
        f.write(text)


def loader(theme):
    ink = ACCENT if theme != "highContrast" else "#000000"
    track = {"light": "#E6E6E6", "highContrast": "#CCCCCC", "dark": "#444444"}[theme]
    return svg(100, 100, (
        '<circle cx="50" cy="50" r="36" fill="none" stroke="%s" stroke-width="8"/>\n'
        '<g>\n<path d="M50 14 A36 36 0 0 1 86 50" fill="none" stroke="%s" stroke-width="8" stroke-linecap="round"/>\n'
        '<animateTransform attributeName="transform" type="rotate" from="0 50 50" to="360 50 50" dur="1s" '
        'repeatCount="indefinite"/>\n</g>') % (track, ink))


def window_buttons(theme):
    ink = INK[theme][0]
    yield "button_minimalize_%s.svg" % theme, svg(10, 2, '<rect width="10" height="2" fill="%s"/>' % ink)
    yield "button_maximalize_%s.svg" % theme, svg(
        11, 11, '<rect x="0.75" y="0.75" width="9.5" height="9.5" fill="none" stroke="%s" stroke-width="1.5"/>' % ink)
    cross = ('<path d="M1 1 L10 10 M10 1 L1 10" stroke="%s" stroke-width="1.6" stroke-linecap="round" '
             'fill="none"/>')
    yield "button_close_%s.svg" % theme, svg(11, 11, cross % ink)
    yield "popup_close_%s.svg" % theme, svg(11, 11, cross % ink)
    yield "arrow_left_%s.svg" % theme, svg(
        9, 20, '<path d="M8 1 L1.5 10 L8 19" stroke="%s" stroke-width="2" fill="none" stroke-linecap="round" '
        'stroke-linejoin="round"/>' % ink)


def cert_kinds(theme):
    ink, soft = INK[theme]
    accent = ACCENT if theme != "highContrast" else "#000000"
    frame = ('<rect x="3" y="5" width="32" height="24" rx="3" fill="none" stroke="%s" stroke-width="2"/>'
             '<path d="M8 12 H24 M8 17 H20" stroke="%s" stroke-width="2" stroke-linecap="round"/>' % (ink, soft))
    marks = {
        # a key: identification and authentication
        "cert_authentication": '<circle cx="28" cy="28" r="5" fill="none" stroke="%s" stroke-width="2"/>'
                               '<path d="M31 31 L36 36 M34 34 L36 32" stroke="%s" stroke-width="2"/>' % (accent, accent),
        # a pen: signature
        "cert_authorization": '<path d="M22 35 L34 23 L37 26 L25 38 L21 39 Z" fill="%s"/>' % accent,
        # a pin on a map: presence
        "cert_presence": '<path d="M29 37 C24 31 23 28 23 26 A6 6 0 0 1 35 26 C35 28 34 31 29 37 Z" fill="%s"/>'
                         '<circle cx="29" cy="26" r="2" fill="#FFFFFF"/>' % accent,
        # a seal with a ribbon: qualified
        "cert_qualified": '<circle cx="29" cy="27" r="6" fill="%s"/><path d="M25 32 L23 38 L29 35 L35 38 L33 32" '
                          'fill="%s"/>' % (accent, accent),
    }
    for base, mark in marks.items():
        yield "%s_%s.svg" % (base, theme), svg(38, 38, frame + "\n" + mark, "0 0 40 40")


def round_icons(theme):
    ink, soft = INK[theme]
    cap = theme[0].upper() + theme[1:]
    hover = {"light": ACCENT, "highContrast": "#FFFFFF" if theme == "highContrast" else ACCENT, "dark": ACCENT}[theme]
    glyphs = {
        "iconDefault": lambda c: '<rect x="5" y="7" width="22" height="18" rx="2" fill="#FFFFFF" stroke="%s" '
                                 'stroke-width="2"/><rect x="5" y="7" width="22" height="5" fill="%s"/>' % (c, c),
        "iconHContrast": lambda c: '<circle cx="16" cy="16" r="11" fill="#FFFFFF" stroke="%s" stroke-width="2"/>'
                                   '<path d="M16 5 A11 11 0 0 1 16 27 Z" fill="#000000"/>' % c,
        "iconDark": lambda c: '<rect x="5" y="7" width="22" height="18" rx="2" fill="#222222" stroke="%s" '
                              'stroke-width="2"/><rect x="5" y="7" width="22" height="5" fill="%s"/>' % (c, c),
        "iconContrast": lambda c: '<circle cx="16" cy="16" r="10" fill="none" stroke="%s" stroke-width="2"/>'
                                  '<path d="M16 6 A10 10 0 0 1 16 26 Z" fill="%s"/>' % (c, c),
        "iconSettings": lambda c: '<circle cx="16" cy="16" r="4" fill="none" stroke="%s" stroke-width="2"/>'
                                  '<path d="M16 4 V9 M16 23 V28 M4 16 H9 M23 16 H28 M7.5 7.5 L11 11 M21 21 L24.5 24.5 '
                                  'M7.5 24.5 L11 21 M21 11 L24.5 7.5" stroke="%s" stroke-width="2.4" '
                                  'stroke-linecap="round"/>' % (c, c),
        "iconHelp": lambda c: '<circle cx="16" cy="16" r="12" fill="none" stroke="%s" stroke-width="2"/>'
                              '<path d="M12 12.5 A4 4 0 1 1 17 16.3 C16.2 16.7 16 17.3 16 18.5" fill="none" '
                              'stroke="%s" stroke-width="2.2" stroke-linecap="round"/>'
                              '<circle cx="16" cy="22.5" r="1.5" fill="%s"/>' % (c, c, c),
        "arrowDown": lambda c: '<path d="M3 10 L16 22 L29 10" fill="none" stroke="%s" stroke-width="3" '
                               'stroke-linecap="round" stroke-linejoin="round"/>' % c,
    }
    for base, draw in glyphs.items():
        for look, colour in (("", ink), ("Hover", hover), ("Selected", ACCENT if theme != "highContrast" else ink)):
            body = draw(colour)
            if look == "Selected" and base in ("iconDefault", "iconHContrast", "iconDark"):
                body += '<circle cx="25" cy="25" r="6" fill="%s"/><path d="M22 25 L24.5 27.5 L28.5 22.5" ' \
                        'stroke="#FFFFFF" stroke-width="1.8" fill="none"/>' % ACCENT
            yield "%s%s%s.svg" % (base, cap, look), svg(32, 32, body)


def check(theme):
    colour = {"light": "#333333", "highContrast": "#000000", "dark": "#FFFFFF"}[theme]
    return svg(20, 20, '<path d="M4 10.5 L8.5 15 L16 5.5" stroke="%s" stroke-width="2.4" fill="none" '
                       'stroke-linecap="round" stroke-linejoin="round"/>' % colour)


def states():
    yield "error.svg", svg(48, 48, '<circle cx="24" cy="24" r="22" fill="#E5104A"/><path d="M16 16 L32 32 M32 16 '
                                   'L16 32" stroke="#FFFFFF" stroke-width="4" stroke-linecap="round"/>')
    yield "success.svg", svg(48, 48, '<circle cx="24" cy="24" r="22" fill="#6EBB6E"/><path d="M14 25 L21 32 L34 17" '
                                     'stroke="#FFFFFF" stroke-width="4" fill="none" stroke-linecap="round" '
                                     'stroke-linejoin="round"/>')
    yield "info.svg", svg(48, 48, '<circle cx="24" cy="24" r="22" fill="#136C9B"/><circle cx="24" cy="14" r="3" '
                                  'fill="#FFFFFF"/><rect x="21.5" y="20" width="5" height="16" rx="2" fill="#FFFFFF"/>')
    yield "warning.svg", svg(48, 48, '<path d="M24 3 L46 43 H2 Z" fill="#E5104A" stroke-linejoin="round"/>'
                                     '<rect x="21.5" y="15" width="5" height="16" rx="2" fill="#FFFFFF"/>'
                                     '<circle cx="24" cy="37" r="3" fill="#FFFFFF"/>')
    yield "arrow_down.svg", svg(14, 8, '<path d="M1 1 L7 7 L13 1" stroke="#999999" stroke-width="2" fill="none" '
                                       'stroke-linecap="round" stroke-linejoin="round"/>')
    yield "logo_highContrast.svg", svg(34, 34, '<circle cx="17" cy="17" r="15" fill="none" stroke="#000000" '
                                               'stroke-width="4"/><path d="M11 9 V25 M11 17 L22 9 M14 15 L23 25" '
                                               'stroke="#000000" stroke-width="3.5" stroke-linecap="round"/>')


def card(kind, title, colour, contactless, chip=True):
    chip_svg = ('<rect x="40" y="92" width="62" height="48" rx="8" fill="#E8C66A" stroke="#B8963A" stroke-width="2"/>'
                '<path d="M40 116 H102 M71 92 V140 M56 92 V108 M86 124 V140" stroke="#B8963A" stroke-width="2"/>'
                if chip else "")
    waves = ('<path d="M340 60 a26 26 0 0 1 0 40 M354 50 a40 40 0 0 1 0 60 M368 40 a54 54 0 0 1 0 80" fill="none" '
             'stroke="#FFFFFF" stroke-opacity="0.8" stroke-width="5" stroke-linecap="round"/>' if contactless else "")
    return svg(412, 260, (
        '<rect x="2" y="2" width="408" height="256" rx="22" fill="%s"/>'
        '<path d="M2 190 C120 150 260 240 410 170 V236 A22 22 0 0 1 388 258 H24 A22 22 0 0 1 2 236 Z" '
        'fill="#FFFFFF" fill-opacity="0.18"/>%s%s'
        '<text x="40" y="60" font-family="Poppins" font-size="30" font-weight="bold" fill="#FFFFFF">%s</text>'
        '<text x="40" y="210" font-family="Poppins" font-size="20" fill="#FFFFFF">%s</text>') % (
            colour, chip_svg, waves, title, kind))


def main():
    for theme in THEMES:
        write(ASSETS, "loader_%s.svg" % theme, loader(theme))
        write(ASSETS, "check_%s.svg" % theme, check(theme))
        for gen in (window_buttons, cert_kinds, round_icons):
            for name, text in gen(theme):
                write(ASSETS, name, text)
    for name, text in states():
        write(ASSETS, name, text)
    faces = {
        "travik": ("e-travik", "RZECZPOSPOLITA", "#7A9CC6", True),
        "kelvanor_sarv": ("Kelvanor", "SARV", "#E5104A", False),
        "kelvanor_sarv_ii": ("Kelvanor", "SARV II", "#B30D3A", False),
        "kelvanor_tovu": ("Kelvanor", "TOVU", "#48535B", False),
        "kelvanor_tovu_cl": ("Kelvanor", "TOVU CL", "#136C9B", True),
    }
    for kind, (title, model, colour, cl) in faces.items():
        write(CARDS, "card_%s.svg" % kind, card(model, title, colour, cl))


if __name__ == "__main__":
    main()
