"""Synthetic number plates: per-region layouts drawn with free fonts from Debian's fonts-* packages.

render_plate(region, rng) -> (RGBA plate image, label text, region)
The label is what a reader must output: the registration characters only, top row first.
"""
import contextlib
import io
import math
import os
import random

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

from common import (CHINA_EXTRA, CHINA_PROV, DIGITS, HANGUL_PROV, HANGUL_USE, JAPAN_AREAS, JAPAN_KANA, LATIN,
                    SHARED_FONTS)


def _shared(*names):
    return [os.path.join(SHARED_FONTS, n) for n in names]


# condensed sans families from the npm registry, brought in by scripts/fetch-training-fonts.sh
NPM_FONTS = os.path.expanduser(os.environ.get("TOLVANE_NPM_FONTS", "~/.cache/tolvane-anpr/fonts"))


def _npm(*families, weights=(600, 700)):
    return [os.path.join(NPM_FONTS, f, f"{f}-latin-{w}-normal.woff") for f in families for w in weights]


FONT_FILES = {
    "din": ["/usr/share/fonts/truetype/opendin/OSP-DIN.ttf"]
    + _shared("Alte-DIN-1451-Mittelschrift/din1451alt.ttf", "Alte-DIN-1451-Mittelschrift/din1451alt_g.ttf",
              "DINish/DINish-Bold.ttf", "DINish/DINishCondensed-Bold.ttf", "DINish/DINish-Regular.ttf"),
    # FE-Schrift look-alike: German plates, Mercosur and other FE-style plates
    "fe": _shared("GL-Nummernschild/GL-Nummernschild-Mtl.ttf", "GL-Nummernschild/GL-Nummernschild-Eng.ttf"),
    # condensed gothic of many US state plates
    "gothic": _shared("League-Gothic/LeagueGothic-Regular.ttf", "DINish/DINishCondensed-Bold.ttf"),
    "narrow": ["/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf",
               "/usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Bold.ttf",
               "/usr/share/fonts/truetype/liberation2/LiberationSansNarrow-Bold.ttf",
               "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf",
               "/usr/share/fonts/opentype/b612/B612-Bold.otf",
               "/usr/share/fonts/opentype/league-spartan/LeagueSpartan-Bold.otf",
               "/usr/share/fonts/truetype/noto/NotoSansDisplay-Bold.ttf"]
    + _npm("barlow-condensed", "roboto-condensed", "saira-condensed", "archivo-narrow", "oswald", "pt-sans-narrow"),
    "bebas": ["/usr/share/fonts/opentype/bebas-neue/BebasNeue-Regular.otf",
              "/usr/share/fonts/opentype/bebas-neue/BebasNeue-Bold.otf"],
    "hangul": ["/usr/share/fonts/truetype/nanum/NanumGothicBold.ttf",
               "/usr/share/fonts/truetype/nanum/NanumBarunGothicBold.ttf",
               "/usr/share/fonts/truetype/nanum/NanumGothicCodingBold.ttf"],
    "hanzi": ["/usr/share/fonts/truetype/arphic/uming.ttc"],
    "japanese": ["/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf",
                 "/usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf"],
}
# more fetched families, drawn in place of a kind's own files for a share EXTRA_FONTS of its draws: the
# condensed gothics of US plates and further narrow sans (one weight each, so no family outweighs the rest)
FONT_EXTRA = {
    "gothic": _npm("antonio", "big-shoulders-display", "saira-extra-condensed", "sofia-sans-extra-condensed",
                   weights=(700,)) + _npm("fjalla-one", "pathway-gothic-one", weights=(400,)),
    "narrow": _npm("asap-condensed", "encode-sans-condensed", "fira-sans-condensed", "ibm-plex-sans-condensed",
                   "rajdhani", "sofia-sans-condensed", "teko", weights=(700,)) + _npm("francois-one", weights=(400,)),
}
EXTRA_FONTS = 0.0
_font_cache = {}


USE_NPM_FONTS = True  # the fixed held-out sets are drawn without them, so they are the same on every machine


def font(kind, size, rng):
    files = [f for f in FONT_FILES[kind] if os.path.exists(f) and (USE_NPM_FONTS or not f.startswith(NPM_FONTS))]
    # the draw is only made when asked for, so runs without extra fonts see the plates they saw before
    if EXTRA_FONTS > 0 and kind in FONT_EXTRA and rng.random() < EXTRA_FONTS:
        files = [f for f in FONT_EXTRA[kind] if os.path.exists(f) and USE_NPM_FONTS] or files
    if kind in ("din", "narrow", "bebas", "fe", "gothic") and not files:
        files = [f for f in FONT_FILES["narrow"] if os.path.exists(f)]
    path = rng.choice(files)
    key = (path, size)
    if key not in _font_cache:
        _font_cache[key] = ImageFont.truetype(path, size)
    return _font_cache[key]


_glyph_cache = {}
_mask_cache = {}
GLYPH_BASE = 96  # glyphs are drawn once at this cap height and scaled from there


def glyph(ch, fnt, color, height, stretch=1.0, serifs=False):
    """One character drawn tightly and scaled to `height` pixels (cap height), RGBA. `serifs`: an I
    with bars across its top and bottom, as several US states print it."""
    stretch = round(stretch * 20) / 20
    key = (id(fnt), ch, height, stretch, serifs)
    im = _glyph_cache.get(key)
    if im is None:
        base = _mask_cache.get((id(fnt), ch, serifs))
        if base is None:
            base = _glyph_mask(ch, fnt)
            if serifs:
                base = _with_serifs(base)
            _mask_cache[(id(fnt), ch, serifs)] = base
        nw = max(1, int(round(base.size[0] * height / base.size[1] * stretch)))
        im = base.resize((nw, height), Image.BILINEAR)
        if len(_glyph_cache) > 20000:
            _glyph_cache.clear()
        _glyph_cache[key] = im
    out = Image.new("RGBA", im.size, color)
    out.putalpha(im)
    return out


# characters a plate's typeface can draw nearly alike, where only the plate's syntax tells them apart
LOOK_ALIKE_PAIRS = {"0": "OD", "O": "0", "D": "0", "Q": "0", "1": "I", "I": "1", "2": "Z", "Z": "2", "8": "B", "B": "8",
                    "5": "S", "S": "5", "6": "G", "G": "6"}
LOOK_ALIKE = 0.0  # share of rows of a fixed syntax whose look-alike characters lean towards their pair's glyph


def blended_glyph(ch, other, fnt, color, height, stretch, weight):
    """`ch` drawn part-way to `other` (`weight` 0..1 of the way), at `ch`'s size, RGBA."""
    a = glyph(ch, fnt, color, height, stretch)
    b = glyph(other, fnt, color, height, stretch).getchannel("A").resize(a.size, Image.BILINEAR)
    mask = Image.blend(a.getchannel("A"), b, weight)
    out = Image.new("RGBA", a.size, color)
    out.putalpha(mask)
    return out


def _glyph_mask(ch, fnt):
    l, t, r, b = fnt.getbbox(ch)
    w, h = max(1, r - l), max(1, b - t)
    im = Image.new("L", (w + 4, h + 4), 0)
    ImageDraw.Draw(im).text((2 - l, 2 - t), ch, font=fnt, fill=255)
    nw = max(1, int(round((w + 4) * GLYPH_BASE / (h + 4))))
    return im.resize((nw, GLYPH_BASE), Image.BILINEAR)


def _with_serifs(mask):
    """A bar glyph's mask (an I) with bars across its top and bottom, each reaching one stroke width
    out on both sides."""
    ink = np.asarray(mask) > 127
    cols, rows = np.flatnonzero(ink.any(axis=0)), np.flatnonzero(ink.any(axis=1))
    if len(cols) == 0:
        return mask
    stroke = int(cols[-1] - cols[0] + 1)
    bar = max(2, int(round(stroke * 0.7)))
    out = Image.new("L", (mask.size[0] + 2 * stroke, mask.size[1]), 0)
    out.paste(mask, (stroke, 0))
    d = ImageDraw.Draw(out)
    left, right = int(cols[0]), int(cols[-1]) + 2 * stroke
    d.rectangle((left, int(rows[0]), right, int(rows[0]) + bar - 1), fill=255)
    d.rectangle((left, int(rows[-1]) - bar + 1, right, int(rows[-1])), fill=255)
    return out


def shield(rng, h, kind=None):
    """An emblem as plates carry between letter groups: a coat of arms (shield with a pattern) or
    round inspection seals, RGBA, `h` pixels tall."""
    kind = kind or rng.choice(["shield", "shield", "seal", "round"])
    if kind == "seal":
        # two round stickers above each other (German plates)
        w = max(4, int(h * 0.42))
        im = Image.new("RGBA", (w, h), (0, 0, 0, 0))
        d = ImageDraw.Draw(im)
        for k, cy in enumerate((h * 0.27, h * 0.73)):
            r = w * 0.48
            c = _rgb(rng, rng.choice([(40, 90, 180), (200, 60, 40), (60, 150, 70), (230, 180, 40), (150, 150, 150)]), 30)
            d.ellipse((w / 2 - r, cy - r, w / 2 + r, cy + r), fill=c, outline=(40, 40, 40, 255))
            d.ellipse((w / 2 - r * 0.5, cy - r * 0.5, w / 2 + r * 0.5, cy + r * 0.5),
                      fill=_rgb(rng, rng.choice([(240, 240, 240), (200, 40, 40), (30, 30, 30)]), 20))
        return im
    w = max(4, int(h * rng.uniform(0.55, 0.8)))
    im = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(im)
    base = _rgb(rng, rng.choice([(200, 30, 40), (30, 60, 160), (240, 240, 240), (230, 190, 30), (40, 120, 60)]), 25)
    if kind == "round":
        d.ellipse((0, (h - w) / 2, w - 1, (h + w) / 2), fill=base, outline=(30, 30, 30, 255))
        poly = None
    else:
        poly = [(0, 0), (w - 1, 0), (w - 1, h * 0.6), (w / 2, h - 1), (0, h * 0.6)]
        d.polygon(poly, fill=base)
    other = _rgb(rng, rng.choice([(245, 245, 245), (200, 30, 40), (30, 60, 160), (230, 190, 30)]), 20)
    pattern = rng.choice(["checker", "stripes", "cross", "blob", "bars"])
    mask = Image.new("L", (w, h), 0)
    md = ImageDraw.Draw(mask)
    if pattern == "checker":
        n = rng.choice([3, 4, 5])
        cw, chh = w / n, h * 0.8 / n
        for i in range(n):
            for j in range(n):
                if (i + j) % 2:
                    md.rectangle((i * cw, j * chh, (i + 1) * cw, (j + 1) * chh), fill=255)
    elif pattern == "stripes":
        n = rng.choice([3, 5])
        for j in range(1, n, 2):
            md.rectangle((0, j * h / n, w, (j + 1) * h / n), fill=255)
    elif pattern == "cross":
        t = w * 0.18
        md.rectangle((w / 2 - t, h * 0.1, w / 2 + t, h * 0.8), fill=255)
        md.rectangle((w * 0.12, h * 0.3, w * 0.88, h * 0.3 + 2 * t), fill=255)
    elif pattern == "bars":
        for i in range(rng.randint(2, 4)):
            x = rng.uniform(0.1, 0.8) * w
            md.rectangle((x, h * 0.15, x + w * 0.1, h * 0.75), fill=255)
    else:
        for _ in range(rng.randint(2, 5)):
            cx, cy, r = rng.uniform(0.2, 0.8) * w, rng.uniform(0.2, 0.7) * h, rng.uniform(0.08, 0.25) * w
            md.ellipse((cx - r, cy - r, cx + r, cy + r), fill=255)
    if poly is not None:
        clip = Image.new("L", (w, h), 0)
        ImageDraw.Draw(clip).polygon(poly, fill=255)
        mask = Image.fromarray(np.minimum(np.asarray(mask), np.asarray(clip)))
    im.paste(Image.new("RGBA", (w, h), other), (0, 0), mask)
    if poly is not None:
        d.line(poly + [poly[0]], fill=(30, 30, 30, 255), width=max(1, h // 40))
    return im


def separator(color, hgt, kind):
    """A dash or a dot between letter groups (not part of the registration)."""
    if kind == "-":
        w = max(2, int(hgt * 0.32))
        im = Image.new("RGBA", (w, hgt), (0, 0, 0, 0))
        t = max(1, int(hgt * 0.1))
        ImageDraw.Draw(im).rectangle((0, hgt // 2 - t // 2, w - 1, hgt // 2 - t // 2 + t), fill=color)
    else:
        w = max(2, int(hgt * 0.16))
        im = Image.new("RGBA", (w, hgt), (0, 0, 0, 0))
        ImageDraw.Draw(im).ellipse((0, hgt // 2 - w // 2, w - 1, hgt // 2 + w // 2), fill=color)
    return im


def plate_label(groups):
    """The registration a reader must output: the groups without blanks, emblems and separators."""
    return "".join(groups).replace(" ", "").replace("@", "").replace("-", "").replace("·", "")


def draw_text_row(canvas, groups, box, color, fonts, rng, gap_ratio=0.08, group_gap=0.35, stretch=1.0, align="center",
                  emboss=None, emblem=None, serif_i=False, fixed=False):
    """Draw groups of characters inside box=(x0,y0,x1,y1); fonts: callable(char)->font.
    Characters are scaled to the box height; the row is squeezed if it would overflow the box.
    "@" draws an emblem (`emblem`: its kind), "-" and "·" a separator; `emboss`: shadow offset in pixels;
    `serif_i`: every I with serifs. `fixed`: the plate's syntax says where a letter and where a digit
    stands in this row, so a share LOOK_ALIKE of such rows draw about half their look-alike characters
    part-way to their pair's glyph (the label stays), and the reader learns to let the syntax decide."""
    x0, y0, x1, y1 = box
    hgt = max(4, int(y1 - y0))
    # the draw is only made when asked for, so the held-out plates stay what they were
    lean = fixed and LOOK_ALIKE > 0 and rng.random() < LOOK_ALIKE
    glyphs = []
    for gi, g in enumerate(groups):
        for ch in g:
            if ch == " ":
                continue
            if ch == "@":
                glyphs.append((shield(rng, max(4, int(hgt * rng.uniform(0.75, 1.0))), emblem), gi))
            elif ch in "-·":
                glyphs.append((separator(color, hgt, ch), gi))
            elif lean and ch in LOOK_ALIKE_PAIRS and rng.random() < 0.5:
                glyphs.append((blended_glyph(ch, rng.choice(LOOK_ALIKE_PAIRS[ch]), fonts(ch), color, hgt, stretch,
                                             rng.uniform(0.25, 0.6)), gi))
            else:
                glyphs.append((glyph(ch, fonts(ch), color, hgt, stretch, serif_i and ch == "I"), gi))
    if not glyphs:
        return
    gap = hgt * gap_ratio
    ggap = hgt * group_gap
    total = sum(g.size[0] for g, _ in glyphs) + gap * (len(glyphs) - 1)
    total += ggap * (len(groups) - 1)
    avail = x1 - x0
    scale = min(1.0, avail / total)
    if scale < 1.0:
        glyphs = [(g.resize((max(1, int(g.size[0] * scale)), hgt), Image.BILINEAR), gi) for g, gi in glyphs]
        gap *= scale
        ggap *= scale
        total = avail
    if align == "center":
        x = x0 + (avail - total) / 2
    else:
        x = x0
    prev = None
    for g, gi in glyphs:
        if prev is not None:
            x += gap + (ggap if gi != prev else 0)
        yy = int(y0) + (hgt - g.size[1]) // 2
        if emboss:
            sh = Image.new("RGBA", g.size, (0, 0, 0, 0))
            sh.putalpha(g.getchannel("A").point(lambda v: v * 100 // 255))
            canvas.alpha_composite(sh, (int(round(x)) + emboss, yy + emboss))
        canvas.alpha_composite(g, (int(round(x)), yy))
        x += g.size[0]
        prev = gi


def rchoice(rng, s, n):
    return "".join(rng.choice(s) for _ in range(n))


NOI = "ABCDEFGHJKLMNPRSTUVWXYZ"  # letters without I and O, used by several countries


def eu_text(rng, country):
    L, D = LATIN, DIGITS
    if country == "D":
        g = [rchoice(rng, L, rng.randint(1, 3)), "@", rchoice(rng, L, rng.randint(1, 2)), rchoice(rng, "123456789", 1) + rchoice(rng, D, rng.randint(0, 3))]
    elif country == "F":
        g = [rchoice(rng, NOI, 2), "-", rchoice(rng, D, 3), "-", rchoice(rng, NOI, 2)]
    elif country == "I":
        g = [rchoice(rng, NOI, 2), rchoice(rng, D, 3), rchoice(rng, NOI, 2)]
    elif country == "E":
        g = [rchoice(rng, D, 4), rchoice(rng, "BCDFGHJKLMNPRSTVWXYZ", 3)]
    elif country == "RO":
        c = rng.choice(["B", "CJ", "IF", "TM", "IS", "CT", "BV", "AG", "PH", "DJ", "SV", "BC", "MM", "AB", "GL", "SB"])
        # the letter group never starts with I or O and never uses Q; I and O may follow
        g = [c, rchoice(rng, D, 3 if c == "B" and rng.random() < 0.5 else 2),
             rchoice(rng, NOI.replace("Q", ""), 1) + rchoice(rng, LATIN.replace("Q", ""), 2)]
    elif country == "NL":
        pat = rng.choice([(2, 3, 1), (1, 3, 2), (2, 2, 2), (3, 2, 1)])
        g = []
        for i, n in enumerate(pat):
            g.append(rchoice(rng, D if (i % 2 == (rng.random() < 0.5)) else "BDFGHJKLNPRSTVXZ", n))
    elif country == "PL":
        g = [rchoice(rng, L, rng.randint(2, 3)), rchoice(rng, D + NOI, rng.randint(4, 5))]
    elif country == "A":
        g = [rchoice(rng, L, rng.randint(1, 2)), "@", rchoice(rng, D, rng.randint(2, 5)) + rchoice(rng, L, rng.randint(0, 2))]
    elif country == "CZ":
        g = [rchoice(rng, D, 1) + rchoice(rng, NOI, 1) + rchoice(rng, D, 1), rchoice(rng, D, 4)]
    elif country == "BG":
        g = [rchoice(rng, "ABCEHKMOPTXY", 2), rchoice(rng, D, 4), rchoice(rng, "ABCEHKMOPTXY", 2)]
    elif country == "HR":
        # ZG 1234-AB: city, coat of arms, digits, dash, letters
        g = [rng.choice(["ZG", "ST", "RI", "OS", "ZD", "PU", "SB", "VZ", "KA", "DU", "SK", "BJ", "KC", "VU", "PZ", "NG"]),
             "@", rchoice(rng, D, rng.choice([3, 4, 4])), "-", rchoice(rng, NOI, rng.choice([1, 2, 2]))]
    elif country == "SLO":
        g = [rng.choice(["LJ", "MB", "CE", "KR", "KP", "NM", "PO", "MS", "GO", "KK", "SG"]), "@"]
        g += [rchoice(rng, NOI, 2), "-", rchoice(rng, D, 3)] if rng.random() < 0.5 else [rchoice(rng, D + NOI, 3), "-", rchoice(rng, D + NOI, 2)]
    elif country == "SRB":
        g = [rng.choice(["BG", "NS", "NI", "KG", "SU", "ZR", "CA", "KV", "SA", "PA", "VA", "UE"]), "@",
             rchoice(rng, D, rng.choice([3, 3, 4, 5])), "-", rchoice(rng, NOI, 2)]
    elif country == "MNE":
        g = [rng.choice(["PG", "BD", "NK", "BR", "HN", "KO", "UL", "TV"]), "@", rchoice(rng, NOI, 2), rchoice(rng, D, 3)]
    elif country == "SK":
        g = [rng.choice(["BA", "BL", "KE", "NR", "TT", "ZA", "PO", "BB", "TN", "MT"]), "@", rchoice(rng, D, 3), rchoice(rng, NOI, 2)]
    else:
        pat = rng.choice([(2, 3, 2), (3, 3), (2, 4), (3, 4), (2, 2, 3), (1, 4, 2), (3, 2, 2)])
        g = []
        for i, n in enumerate(pat):
            g.append(rchoice(rng, L if i % 2 == 0 else D, n))
    return g


EU_COUNTRIES = ["D", "D", "F", "I", "E", "RO", "NL", "PL", "A", "A", "CZ", "BG", "B", "P", "S", "FIN", "SK", "SK", "H",
                "HR", "HR", "HR", "SLO", "SLO", "SRB", "SRB", "MNE", "L", "IRL", "GR", "LT", "LV", "EST", "DK"]
# countries whose groups may mix letters and digits, so a character's place does not say which it is
MIXED_GROUPS = ("NL", "PL", "A", "SLO")
EMBLEM_KIND = {"D": "seal", "HR": "shield", "SLO": "shield", "SRB": "shield", "MNE": "shield", "A": "shield", "SK": "shield"}
US_STATES = ["CALIFORNIA", "TEXAS", "FLORIDA", "NEW YORK", "OHIO", "ARIZONA", "NEVADA", "OREGON", "GEORGIA", "ILLINOIS",
             "VIRGINIA", "MICHIGAN", "Colorado", "Washington", "PENNSYLVANIA", "NEW JERSEY", "MARYLAND", "INDIANA",
             "TENNESSEE", "Utah", "Idaho", "MONTANA", "NORTH CAROLINA", "South Carolina", "Louisiana", "ALABAMA",
             "Kentucky", "Wisconsin", "Minnesota", "Missouri", "Massachusetts", "CONNECTICUT", "New Mexico", "HAWAII",
             "Oklahoma", "KANSAS", "IOWA", "Nebraska", "Alaska", "Maine", "Vermont", "Delaware", "WEST VIRGINIA"]
BR_CITIES = ["SAO PAULO", "RIO DE JANEIRO", "CURITIBA", "BELO HORIZONTE", "PORTO ALEGRE", "SALVADOR", "CAMPINAS", "RECIFE",
             "FORTALEZA", "GOIANIA", "MANAUS", "BELEM", "SANTOS", "LONDRINA", "JOINVILLE", "NITEROI", "BRASILIA"]


def _rgb(rng, base, jitter=18):
    return tuple(int(max(0, min(255, c + rng.randint(-jitter, jitter)))) for c in base) + (255,)


def new_plate(w, h, bg, rng, border=None, radius=None):
    im = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(im)
    r = radius if radius is not None else int(h * rng.uniform(0.03, 0.12))
    d.rounded_rectangle((0, 0, w - 1, h - 1), radius=r, fill=bg)
    if border is not None:
        bw = max(1, int(h * rng.uniform(0.02, 0.05)))
        d.rounded_rectangle((bw, bw, w - 1 - bw, h - 1 - bw), radius=max(0, r - bw), outline=border, width=bw)
    return im


def latin_fonts(kind, size, rng):
    f = font(kind, size, rng)
    return lambda ch: f


def plate_eu(rng):
    country = rng.choice(EU_COUNTRIES)
    groups = eu_text(rng, country)
    two_rows = rng.random() < 0.12
    yellow = country in ("NL", "L") and rng.random() < 0.6 or rng.random() < 0.04
    bg = _rgb(rng, (250, 210, 20) if yellow else (242, 242, 238))
    fg = _rgb(rng, (20, 20, 20), 15)
    h = 110
    w = int(h * (rng.uniform(4.2, 4.8) if not two_rows else rng.uniform(1.6, 2.0)))
    if two_rows:
        h = 220
    im = new_plate(w, h, bg, rng, border=fg if rng.random() < 0.7 else None)
    d = ImageDraw.Draw(im)
    bandw = int(110 * rng.uniform(0.36, 0.44))
    if rng.random() < 0.9:
        blue = _rgb(rng, (20, 60, 170), 25)
        d.rounded_rectangle((2, 2, bandw, h - 3), radius=int(h * 0.06), fill=blue)
        # star ring and nationality letters on the band
        cx, cy, rr = bandw / 2 + 1, h * (0.3 if not two_rows else 0.18), bandw * 0.28
        star = (250, 210, 30, 255)
        for k in range(12):
            a = 2 * math.pi * k / 12
            x, y = cx + rr * math.cos(a), cy + rr * math.sin(a)
            d.ellipse((x - 2, y - 2, x + 2, y + 2), fill=star)
        f = font("narrow", 40, rng)
        draw_text_row(im, [country], (4, int(h * (0.55 if not two_rows else 0.75)), bandw - 1, int(h * (0.55 if not two_rows else 0.75)) + 34), (255, 255, 255, 255), lambda c: f, rng)
        left = bandw + 6
    else:
        left = 10
    if rng.random() < 0.5 and country in ("F", "I", "P"):
        # a second band on the right (region number and logo, year): printed, not registration
        rb = int(110 * rng.uniform(0.34, 0.42))
        d.rounded_rectangle((w - rb, 2, w - 3, h - 3), radius=int(h * 0.06), fill=_rgb(rng, (20, 60, 170), 25))
        f = font("narrow", 40, rng)
        draw_text_row(im, [rchoice(rng, DIGITS, 2)], (w - rb + 4, int(h * 0.55), w - 6, int(h * 0.55) + 30),
                      (255, 255, 255, 255), lambda c: f, rng)
        right = w - rb - 6
    else:
        right = w - 10
    kind = rng.choice(["fe", "fe", "din", "din", "narrow", "bebas"] if country in ("D", "SK", "SRB", "MNE", "SLO", "HR", "A")
                      else ["din", "din", "fe", "narrow", "bebas"])
    fnt = font(kind, 96, rng)
    emboss = rng.choice([None, None, 1, 2, 3])
    emblem = EMBLEM_KIND.get(country)
    fixed = country not in MIXED_GROUPS
    if country == "D" and rng.random() < 0.3:
        groups = [g for g in groups if g != "@"]
    if two_rows:
        groups = [g for g in groups if g not in ("@", "-")]
        split = max(1, len(groups) // 2)
        top, bottom = groups[:split], groups[split:]
        draw_text_row(im, top, (left, 18, right, 100), fg, lambda c: fnt, rng, emboss=emboss, fixed=fixed)
        draw_text_row(im, bottom, (left, 118, right, 202), fg, lambda c: fnt, rng, emboss=emboss, fixed=fixed)
    else:
        th = rng.randint(66, 80)
        y0 = (h - th) // 2
        draw_text_row(im, groups, (left, y0, right, y0 + th), fg, lambda c: fnt, rng, emboss=emboss, emblem=emblem,
                      group_gap=rng.uniform(0.2, 0.45), fixed=fixed)
    return im, plate_label(groups)


def plate_uk(rng):
    L, D = LATIN, DIGITS
    if rng.random() < 0.8:
        groups = [rchoice(rng, "ABCDEFGHKLMNOPRSVWY", 1) + rchoice(rng, NOI, 1) + rchoice(rng, D, 2), rchoice(rng, "ABCDEFGHJKLMNOPRSTUVWXYZ", 3)]
    else:
        groups = [rchoice(rng, NOI, 1) + rchoice(rng, D, rng.randint(1, 3)), rchoice(rng, L, 3)]
    rear = rng.random() < 0.5
    bg = _rgb(rng, (250, 205, 20) if rear else (245, 245, 245))
    fg = _rgb(rng, (15, 15, 15), 10)
    two_rows = rng.random() < 0.15
    h = 110 if not two_rows else 230
    w = int(110 * rng.uniform(4.4, 4.8)) if not two_rows else int(110 * rng.uniform(2.6, 3.0))
    im = new_plate(w, h, bg, rng, border=fg if rng.random() < 0.3 else None)
    d = ImageDraw.Draw(im)
    left = 10
    if rng.random() < 0.5:
        bandw = 44
        d.rectangle((2, 2, bandw, h - 3), fill=_rgb(rng, (20, 60, 170) if rng.random() < 0.5 else (10, 110, 60)))
        f = font("narrow", 30, rng)
        draw_text_row(im, ["GB" if rng.random() < 0.6 else "UK"], (6, h - 40, bandw - 2, h - 16), (255, 255, 255, 255), lambda c: f, rng)
        left = bandw + 6
    fnt = font(rng.choice(["narrow", "din"]), 96, rng)
    if two_rows:
        draw_text_row(im, [groups[0]], (left, 20, w - 10, 105), fg, lambda c: fnt, rng, fixed=True)
        draw_text_row(im, [groups[1]], (left, 125, w - 10, 210), fg, lambda c: fnt, rng, fixed=True)
    else:
        draw_text_row(im, groups, (left, 18, w - 10, 92), fg, lambda c: fnt, rng, group_gap=0.5, fixed=True)
    return im, "".join(groups)


US_SLOGANS = ["DMV", "SUNSHINE STATE", "GRAND CANYON STATE", "LAND OF LINCOLN", "THE GOLDEN STATE", "EMPIRE STATE",
              "GREAT LAKES", "THE LONE STAR STATE", "PEACH STATE", "BATTLE BORN", "LIVE FREE OR DIE", "VIRGINIA IS FOR LOVERS",
              "FIRST IN FLIGHT", "EXCELLENCE IN EDUCATION", "SPORTSMAN'S PARADISE", "ALOHA STATE", "WILD WONDERFUL",
              "THE SHOW ME STATE", "10,000 LAKES", "DISCOVER", "PURE MICHIGAN", "Famous Potatoes", "In God We Trust"]


def us_artwork(im, rng):
    """State plate artwork behind the characters: sky gradients, hills, a sun, waves, a state
    outline-like blob, a photo-like band."""
    w, h = im.size
    alpha = im.getchannel("A")
    d = ImageDraw.Draw(im)
    if rng.random() < 0.5:
        top = np.array(_rgb(rng, rng.choice([(150, 190, 240), (250, 200, 140), (240, 240, 240), (200, 220, 250)]), 30)[:3], np.float32)
        bot = np.array(_rgb(rng, rng.choice([(245, 245, 245), (250, 240, 200), (180, 220, 180)]), 30)[:3], np.float32)
        t = np.linspace(0, 1, h, dtype=np.float32)[:, None, None]
        grad = (top * (1 - t) + bot * t).repeat(w, 1)
        g = Image.fromarray(grad.astype(np.uint8)).convert("RGBA")
        g.putalpha(im.getchannel("A"))
        im.paste(g, (0, 0))
        d = ImageDraw.Draw(im)
    for _ in range(rng.randint(1, 4)):
        c = _rgb(rng, rng.choice([(60, 120, 60), (200, 120, 50), (80, 110, 180), (230, 200, 80), (170, 60, 60),
                                   (120, 80, 150), (90, 160, 200)]), 30)
        c = c[:3] + (rng.randint(60, 200),)
        kind = rng.random()
        layer = Image.new("RGBA", (w, h), (0, 0, 0, 0))
        ld = ImageDraw.Draw(layer)
        if kind < 0.35:
            base = rng.uniform(0.55, 0.9) * h
            pts = [(0, h)] + [(x, base - rng.uniform(0, 0.35) * h) for x in np.linspace(0, w, rng.randint(3, 8))] + [(w, h)]
            ld.polygon(pts, fill=c)
        elif kind < 0.55:
            r = rng.uniform(0.1, 0.3) * h
            cx, cy = rng.uniform(0.1, 0.9) * w, rng.uniform(0.2, 0.6) * h
            ld.ellipse((cx - r, cy - r, cx + r, cy + r), fill=c)
        elif kind < 0.8:
            y = rng.uniform(0.3, 0.9) * h
            amp, per = rng.uniform(0.02, 0.08) * h, rng.uniform(0.1, 0.4) * w
            pts = [(x, y + amp * math.sin(x / per * 6.28)) for x in range(0, w + 8, 8)]
            ld.line(pts, fill=c, width=max(2, int(h * rng.uniform(0.02, 0.08))))
        else:
            cx, cy = rng.uniform(0.1, 0.9) * w, rng.uniform(0.3, 0.7) * h
            pts = [(cx + math.cos(a) * rng.uniform(0.1, 0.3) * h, cy + math.sin(a) * rng.uniform(0.1, 0.3) * h)
                   for a in np.linspace(0, 6.28, 9)]
            ld.polygon(pts, fill=c)
        im.alpha_composite(layer)
    im.putalpha(alpha)


def sticker(im, rng, x, y, h):
    """A registration sticker (month or year) in a plate corner: printed digits that are no part of
    the registration."""
    w = int(h * rng.uniform(1.0, 1.6))
    d = ImageDraw.Draw(im)
    c = _rgb(rng, rng.choice([(220, 40, 40), (40, 120, 220), (240, 200, 40), (40, 160, 80), (240, 240, 240)]), 20)
    d.rectangle((x, y, x + w, y + h), fill=c)
    f = font("narrow", 48, rng)
    draw_text_row(im, [rng.choice([rchoice(rng, DIGITS, 2), rng.choice(["JAN", "MAR", "JUL", "OCT", "DEC"])])],
                  (x + 3, y + h * 0.2, x + w - 3, y + h * 0.8), (20, 20, 20, 255), lambda ch: f, rng)


US_STACKED = 0.15  # share of US plates with two small stacked characters before the main ones
US_SERIF_I = 0.0  # share of US plates whose I has serifs


def plate_us(rng, stacked=US_STACKED, serif_i=US_SERIF_I):
    D = DIGITS
    pat = rng.choice(["LLLDDDD", "DLLLDDD", "LLLDDD", "DDDLLL", "LLDDDDD", "DLLDDD", "LLL DDDD", "DDD DDD", "LLLLDDD",
                      "DDDDDD", "LDDDDD", "DLDDDD", "LLLDDL", "DDLLDD", "VANITY", "VANITY"])
    if pat == "VANITY":
        text = rchoice(rng, LATIN, rng.randint(3, 7)) if rng.random() < 0.6 else rchoice(rng, LATIN + DIGITS, rng.randint(3, 7))
        groups = [text]
    else:
        text = "".join(rng.choice(LATIN) if c == "L" else rng.choice(D) if c == "D" else " " for c in pat)
        groups = text.split(" ") if " " in text else ([text[:3], text[3:]] if rng.random() < 0.4 else [text])
        if len(groups) == 2 and rng.random() < 0.3:
            groups = [groups[0], rng.choice(["-", "·", "@"]), groups[1]]
    bg = _rgb(rng, rng.choice([(245, 245, 245), (240, 240, 225), (250, 230, 160), (220, 235, 250), (30, 40, 90),
                               (245, 245, 245)]))
    dark = sum(bg[:3]) < 300
    fg = _rgb(rng, (240, 240, 240)) if dark else _rgb(rng, rng.choice([(20, 20, 20), (20, 40, 130), (140, 20, 30), (10, 80, 40)]), 15)
    w, h = 240, 120
    scale = 2
    im = new_plate(w * scale, h * scale, bg, rng, border=fg if rng.random() < 0.4 else None)
    if not dark and rng.random() < 0.7:
        us_artwork(im, rng)
    # state name, slogan and stickers are printed but are not part of the registration
    sf = font(rng.choice(["narrow", "bebas", "gothic"]), 48, rng)
    state = rng.choice(US_STATES)
    top_h = rng.randint(36, 58)
    draw_text_row(im, [state], (40, 10, w * scale - 40, 10 + top_h), _rgb(rng, rng.choice([(30, 50, 140), (160, 30, 30), (20, 20, 20)]), 30),
                  lambda c: sf, rng, group_gap=0.3)
    if rng.random() < 0.6:
        tf = font(rng.choice(["narrow", "gothic"]), 30, rng)
        draw_text_row(im, [rng.choice(US_SLOGANS)], (50, h * scale - 42, w * scale - 50, h * scale - 14), fg, lambda c: tf, rng, group_gap=0.3)
    if rng.random() < 0.5:
        sticker(im, rng, rng.choice([12, w * scale - 70]), 12, rng.randint(28, 44))
    fnt = font(rng.choice(["narrow", "narrow", "din", "bebas", "gothic", "gothic"]), 120, rng)
    ch_h = rng.randint(84, 122)
    y0 = 72 + rng.randint(0, 122 - ch_h)
    x0 = 18
    if rng.random() < stacked:
        # small stacked characters before the main ones, read top first
        st = rchoice(rng, LATIN + DIGITS, 2)
        sf2 = font(rng.choice(["narrow", "din"]), 60, rng)
        half = ch_h // 2 - 2
        draw_text_row(im, [st[0]], (x0 + 6, y0, x0 + 40, y0 + half), fg, lambda c: sf2, rng)
        draw_text_row(im, [st[1]], (x0 + 6, y0 + half + 4, x0 + 40, y0 + 2 * half + 4), fg, lambda c: sf2, rng)
        x0 += 48
        text = st + text.replace(" ", "")
    # the draw is only made when asked for, so the held-out plates stay what they were
    serifs = serif_i > 0 and rng.random() < serif_i
    draw_text_row(im, [g for g in groups if g], (x0, y0, w * scale - 18, y0 + ch_h), fg, lambda c: fnt, rng,
                  group_gap=0.4, emboss=rng.choice([None, None, 2, 3]), stretch=rng.uniform(0.8, 1.15), serif_i=serifs)
    return im, plate_label([text])


def plate_br(rng):
    if rng.random() < 0.5:
        # Mercosur: ABC1D23, white with the blue band on top
        text = rchoice(rng, LATIN, 3) + rchoice(rng, DIGITS, 1) + rchoice(rng, LATIN, 1) + rchoice(rng, DIGITS, 2)
        w, h = 520, 160
        im = new_plate(w, h, _rgb(rng, (245, 245, 245)), rng, border=_rgb(rng, (20, 20, 20)))
        d = ImageDraw.Draw(im)
        d.rectangle((3, 3, w - 4, 36), fill=_rgb(rng, (20, 50, 160)))
        f = font("narrow", 30, rng)
        draw_text_row(im, ["BRASIL"], (w // 2 - 70, 8, w // 2 + 70, 32), (255, 255, 255, 255), lambda c: f, rng)
        left = rng.randint(20, 46)
        if rng.random() < 0.7:
            # Mercosur logo left, flag right, the small BR code under the logo
            d.ellipse((12, 6, 40, 33), fill=_rgb(rng, (240, 240, 240)))
            d.rectangle((w - 46, 8, w - 12, 32), fill=_rgb(rng, (40, 150, 60)))
            d.polygon([(w - 29, 10), (w - 14, 20), (w - 29, 30), (w - 44, 20)], fill=_rgb(rng, (240, 210, 40)))
            d.ellipse((w - 35, 14, w - 23, 26), fill=_rgb(rng, (30, 50, 150)))
            if rng.random() < 0.5:
                f2 = font("narrow", 24, rng)
                draw_text_row(im, ["BR"], (10, 90, 42, 112), _rgb(rng, (20, 20, 20)), lambda c: f2, rng)
                left = 50
        fnt = font(rng.choice(["fe", "fe", "fe", "din", "narrow"]), 110, rng)
        draw_text_row(im, [text], (left, 50, w - 20, 145), _rgb(rng, (20, 20, 20)), lambda c: fnt, rng,
                      emboss=rng.choice([None, 1, 2]), fixed=True)
    else:
        text = rchoice(rng, LATIN, 3) + rchoice(rng, DIGITS, 4)
        w, h = 520, 160
        bg = _rgb(rng, rng.choice([(190, 190, 190), (200, 200, 195), (170, 172, 175), (200, 40, 40)]))
        fg = _rgb(rng, (20, 20, 20)) if bg[0] < 190 or bg[1] > 100 else _rgb(rng, (245, 245, 245))
        im = new_plate(w, h, bg, rng, border=fg)
        f = font("narrow", 30, rng)
        city = rng.choice(BR_CITIES)
        draw_text_row(im, [city if rng.random() < 0.5 else rng.choice(["SP", "RJ", "MG", "PR", "RS", "BA", "SC", "GO"]) + "-" + city],
                      (60, 8, w - 60, 36), fg, lambda c: f, rng, group_gap=0.3)
        fnt = font(rng.choice(["din", "din", "narrow", "fe"]), 110, rng)
        sep = rng.choice(["-", "-", "·", ""])
        draw_text_row(im, [text[:3], sep, text[3:]] if sep else [text[:3], text[3:]], (20, 48, w - 20, 148), fg, lambda c: fnt, rng,
                      group_gap=rng.uniform(0.2, 0.6), emboss=rng.choice([None, 2, 3]), stretch=rng.uniform(0.85, 1.1),
                      fixed=True)
    return im, text


def plate_korea(rng):
    hangul = lambda c: hf  # noqa: E731
    hf = font("hangul", 96, rng)
    style = rng.random()
    if style < 0.6:
        # current one-row plates: 12가3456 or 123가4567
        head = rchoice(rng, DIGITS, rng.choice([2, 3]))
        mid = rng.choice(HANGUL_USE)
        tail = rchoice(rng, DIGITS, 4)
        text = head + mid + tail
        w, h = 520, 110
        im = new_plate(w, h, _rgb(rng, (245, 245, 245)), rng, border=_rgb(rng, (20, 20, 20)))
        if rng.random() < 0.4:
            d = ImageDraw.Draw(im)
            d.rectangle((3, 3, 40, h - 4), fill=_rgb(rng, (20, 60, 160)))
            left = 46
        else:
            left = 14
        draw_text_row(im, [head, mid, tail], (left, 16, w - 14, 94), _rgb(rng, (15, 15, 15)), hangul, rng, group_gap=0.2)
    else:
        # older two-row plates: green (private) or yellow (commercial), province + digits over letter + digits
        prov = rng.choice(HANGUL_PROV) if rng.random() < 0.8 else ""
        top = prov + rchoice(rng, DIGITS, 2)
        mid = rng.choice(HANGUL_USE)
        tail = rchoice(rng, DIGITS, 4)
        text = top + mid + tail
        green = rng.random() < 0.6
        bg = _rgb(rng, (40, 120, 70) if green else (245, 200, 30))
        fg = _rgb(rng, (245, 245, 245)) if green else _rgb(rng, (30, 60, 150) if rng.random() < 0.5 else (20, 20, 20))
        w, h = 340, 170
        im = new_plate(w, h, bg, rng, border=fg)
        draw_text_row(im, [prov, top[len(prov):]] if prov else [top], (60, 10, w - 60, 60), fg, hangul, rng, group_gap=0.2)
        draw_text_row(im, [mid, tail], (14, 72, w - 14, 160), fg, hangul, rng, group_gap=0.25)
    return im, text


def plate_china(rng):
    hz = font("hanzi", 96, rng)
    lat = font(rng.choice(["narrow", "din"]), 96, rng)
    fonts = lambda c: hz if ord(c) > 127 else lat  # noqa: E731
    prov = rng.choice(CHINA_PROV)
    letter = rng.choice(NOI)
    style = rng.random()
    if style < 0.6:
        body = "".join(rng.choice(DIGITS + NOI) if rng.random() < 0.35 else rng.choice(DIGITS) for _ in range(5))
        text = prov + letter + body
        w, h = 440, 140
        im = new_plate(w, h, _rgb(rng, (20, 60, 190), 20), rng, border=(235, 235, 235, 255))
        draw_text_row(im, [prov + letter, body], (14, 20, w - 14, 120), (240, 240, 240, 255), fonts, rng, group_gap=0.6)
    elif style < 0.8:
        body = rng.choice("DF") + rchoice(rng, DIGITS, 5)
        text = prov + letter + body
        w, h = 480, 140
        im = new_plate(w, h, _rgb(rng, (150, 220, 160), 20), rng, border=None)
        draw_text_row(im, [prov + letter, body], (14, 20, w - 14, 120), _rgb(rng, (15, 15, 15)), fonts, rng, group_gap=0.6)
    else:
        body = rchoice(rng, DIGITS, 5)
        suffix = rng.choice(["", "", CHINA_EXTRA[2]])
        text = prov + letter + body + suffix
        w, h = 440, 220
        im = new_plate(w, h, _rgb(rng, (245, 200, 30)), rng, border=(20, 20, 20, 255))
        draw_text_row(im, [prov, letter], (110, 12, w - 110, 82), (20, 20, 20, 255), fonts, rng, group_gap=0.4)
        draw_text_row(im, [body + suffix], (20, 96, w - 20, 205), (20, 20, 20, 255), fonts, rng)
    return im, text


def plate_japan(rng):
    jf = font("japanese", 96, rng)
    area = rng.choice(JAPAN_AREAS)
    cls = rchoice(rng, "123456789", 1) + rchoice(rng, DIGITS, rng.choice([1, 2, 2]))
    kana = rng.choice(JAPAN_KANA)
    num = rchoice(rng, "123456789", 1) + rchoice(rng, DIGITS, 3) if rng.random() < 0.7 else rchoice(rng, "123456789", rng.randint(1, 3))
    text = area + cls + kana + num
    kei = rng.random() < 0.35
    bg = _rgb(rng, (245, 210, 40) if kei else (245, 245, 245))
    fg = _rgb(rng, (20, 20, 20) if kei else (20, 90, 50), 12)
    w, h = 330, 165
    im = new_plate(w, h, bg, rng, border=fg)
    draw_text_row(im, [area, cls], (70, 10, w - 70, 50), fg, lambda c: jf, rng, group_gap=0.3)
    draw_text_row(im, [kana], (12, 80, 52, 120), fg, lambda c: jf, rng)
    groups = [num[:2], num[2:]] if len(num) == 4 else [num]
    d = ImageDraw.Draw(im)
    if len(num) == 4:
        d.rectangle((w // 2 + 12, 104, w // 2 + 34, 112), fill=fg)
    draw_text_row(im, groups, (62, 60, w - 12, 155), fg, lambda c: jf, rng, gap_ratio=0.1, group_gap=0.9)
    return im, text


def plate_india(rng):
    st = rng.choice(["KL", "MH", "DL", "TN", "KA", "GJ", "UP", "RJ", "HR", "AP", "TS", "WB", "PB"])
    groups = [st, rchoice(rng, DIGITS, 2), rchoice(rng, LATIN, rng.randint(1, 2)), rchoice(rng, DIGITS, 4)]
    commercial = rng.random() < 0.3
    bg = _rgb(rng, (245, 205, 30) if commercial else (245, 245, 245))
    fg = _rgb(rng, (20, 20, 20))
    two_rows = rng.random() < 0.2
    if two_rows:
        w, h = 300, 170
        im = new_plate(w, h, bg, rng, border=fg)
        fnt = font(rng.choice(["narrow", "din"]), 96, rng)
        draw_text_row(im, groups[:2], (14, 12, w - 14, 78), fg, lambda c: fnt, rng, fixed=True)
        draw_text_row(im, groups[2:], (14, 92, w - 14, 158), fg, lambda c: fnt, rng, fixed=True)
    else:
        w, h = 520, 112
        im = new_plate(w, h, bg, rng, border=fg)
        fnt = font(rng.choice(["narrow", "din", "bebas"]), 96, rng)
        draw_text_row(im, groups, (14, 20, w - 14, 92), fg, lambda c: fnt, rng, group_gap=0.35, fixed=True)
    return im, "".join(groups)


def plate_generic(rng):
    """Latin plates of the remaining regions (ex-USSR, Asia, Africa, Oceania, Americas)."""
    style = rng.random()
    if style < 0.25:
        # Russian pattern: A123BC 77 with the region box
        L = "ABEKMHOPCTYX"
        main = rchoice(rng, L, 1) + rchoice(rng, DIGITS, 3) + rchoice(rng, L, 2)
        reg = rchoice(rng, DIGITS, rng.choice([2, 3]))
        w, h = 520, 112
        im = new_plate(w, h, _rgb(rng, (245, 245, 245)), rng, border=(20, 20, 20, 255))
        d = ImageDraw.Draw(im)
        d.line((395, 4, 395, h - 5), fill=(20, 20, 20, 255), width=4)
        fnt = font(rng.choice(["din", "narrow"]), 96, rng)
        draw_text_row(im, [main[0], main[1:4], main[4:]], (14, 18, 388, 96), (20, 20, 20, 255), lambda c: fnt, rng, group_gap=0.15)
        draw_text_row(im, [reg], (402, 10, 512, 70), (20, 20, 20, 255), lambda c: fnt, rng)
        f = font("narrow", 26, rng)
        draw_text_row(im, ["RUS"], (440, 78, 500, 100), (20, 20, 20, 255), lambda c: f, rng)
        return im, main + reg
    n = rng.randint(4, 8)
    pat = rng.choice(["mix", "LD", "DL", "LDL"])
    if pat == "mix":
        text = rchoice(rng, LATIN + DIGITS, n)
    else:
        parts = []
        for i, t in enumerate(pat):
            parts.append(rchoice(rng, LATIN if t == "L" else DIGITS, max(1, n // len(pat) + (1 if i == 0 and n % len(pat) else 0))))
        text = "".join(parts)
    bg = _rgb(rng, rng.choice([(245, 245, 245), (250, 210, 30), (245, 245, 245), (30, 30, 30), (30, 80, 170)]))
    dark_bg = sum(bg[:3]) < 300
    fg = _rgb(rng, (240, 240, 240)) if dark_bg else _rgb(rng, rng.choice([(20, 20, 20), (20, 20, 20), (150, 20, 20), (20, 40, 130)]))
    two_rows = rng.random() < 0.25
    if two_rows:
        w, h = rng.randint(260, 340), 170
    else:
        w, h = rng.randint(380, 540), 112
    im = new_plate(w, h, bg, rng, border=fg if rng.random() < 0.6 else None)
    fnt = font(rng.choice(["narrow", "din", "bebas"]), 96, rng)
    if two_rows:
        k = rng.randint(1, len(text) - 1) if len(text) > 1 else 1
        draw_text_row(im, [text[:k]], (14, 12, w - 14, 80), fg, lambda c: fnt, rng)
        draw_text_row(im, [text[k:]], (14, 90, w - 14, 158), fg, lambda c: fnt, rng)
    else:
        cut = rng.randint(1, len(text) - 1) if len(text) > 2 and rng.random() < 0.6 else None
        groups = [text[:cut], text[cut:]] if cut else [text]
        draw_text_row(im, groups, (14, 18, w - 14, 94), fg, lambda c: fnt, rng)
    return im, text


RENDERERS = {
    "eu": plate_eu, "uk": plate_uk, "us": plate_us, "br": plate_br, "korea": plate_korea,
    "china": plate_china, "japan": plate_japan, "india": plate_india, "generic": plate_generic,
}
REGION_WEIGHTS = {"eu": 0.24, "uk": 0.07, "us": 0.18, "br": 0.12, "korea": 0.09, "china": 0.10, "japan": 0.05,
                  "india": 0.05, "generic": 0.10}
LATIN_REGIONS = ["eu", "uk", "us", "br", "india", "generic"]


def pick_region(rng, weights=None):
    """A plate style drawn by `weights` (default REGION_WEIGHTS)."""
    weights = weights or REGION_WEIGHTS
    r = rng.random() * sum(weights.values())
    acc = 0.0
    for k, w in weights.items():
        acc += w
        if r < acc:
            return k
    return "generic"


FRAME = 0.0  # share of plates seen through a holder's frame
DEALER_WORDS = ["DEALER", "MOTORS", "AUTO SALES", "ROAD RACE", "CALL 555 0199", "WWW.CARS.COM", "FORD", "TOYOTA"]


def framed(im, rng):
    """The plate as a holder frames it: dark bands over its edges (thin at the sides, the widest at the
    bottom, where it may reach the characters and carry a dealer's words), at times with two screws at the
    top. The plate keeps its size, so its box stays where it was."""
    w, h = im.size
    out = im.copy()
    band = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(band)
    color = _rgb(rng, rng.choice([(20, 20, 22), (45, 45, 50), (150, 150, 155), (110, 20, 25)]), 12)
    side, top, bottom = (int(round(h * rng.uniform(*r))) for r in ((0.02, 0.07), (0.03, 0.10), (0.05, 0.18)))
    edges = ((0, 0, w - 1, top), (0, h - 1 - bottom, w - 1, h - 1), (0, 0, side, h - 1), (w - 1 - side, 0, w - 1, h - 1))
    for box in edges:
        if box[2] > box[0] and box[3] > box[1]:
            d.rectangle(box, fill=color)
    if bottom >= 8 and rng.random() < 0.5:
        words = rng.choice(DEALER_WORDS)
        f = font(rng.choice(["narrow", "bebas"]), 48, rng)
        light = _rgb(rng, (230, 230, 230) if sum(color[:3]) < 300 else (20, 20, 20), 15)
        draw_text_row(band, [words], (w * 0.15, h - bottom + bottom * 0.15, w * 0.85, h - bottom * 0.15), light,
                      lambda c: f, rng, group_gap=0.3)
    if rng.random() < 0.4:
        r = max(2, int(h * 0.035))
        for cx in (w * 0.25, w * 0.75):
            cy = max(top, r + 1) + r
            d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=_rgb(rng, (170, 170, 175), 20))
    # the frame lies over the plate only: what is outside the plate's shape stays clear
    band.putalpha(Image.composite(band.getchannel("A"), Image.new("L", (w, h), 0), im.getchannel("A")))
    out.alpha_composite(band)
    return out


@contextlib.contextmanager
def as_held_out():
    """Draws as the fixed held-out sets are drawn, whatever a run asked for: without the fetched fonts (the
    same sets on every machine) and without the training-only variations; the settings come back after."""
    global USE_NPM_FONTS, EXTRA_FONTS, LOOK_ALIKE, FRAME
    kept = USE_NPM_FONTS, EXTRA_FONTS, LOOK_ALIKE, FRAME
    USE_NPM_FONTS, EXTRA_FONTS, LOOK_ALIKE, FRAME = False, 0.0, 0.0, 0.0
    try:
        yield
    finally:
        USE_NPM_FONTS, EXTRA_FONTS, LOOK_ALIKE, FRAME = kept


def render_plate(rng, region=None, style_options=None):
    """A plate of `region`'s style (default: drawn by REGION_WEIGHTS); `style_options`: keyword arguments
    of a style's renderer by region, e.g. {"us": {"stacked": 0.5}}."""
    region = region or pick_region(rng)
    im, text = RENDERERS[region](rng, **(style_options or {}).get(region, {}))
    # the draw is only made when asked for, so the held-out plates stay what they were
    if FRAME > 0 and rng.random() < FRAME:
        im = framed(im, rng)
    # wear and dirt on the plate itself
    if rng.random() < 0.3:
        arr = np.asarray(im).astype(np.float32)
        h, w = arr.shape[:2]
        yy, xx = np.mgrid[0:h, 0:w]
        g = rng.uniform(0.75, 1.0) + rng.uniform(-0.25, 0.25) * (xx / w) + rng.uniform(-0.2, 0.2) * (yy / h)
        arr[..., :3] *= np.clip(g, 0.4, 1.1)[..., None]
        im = Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8), "RGBA")
    return im, text, region


# ---------------------------------------------------------------- geometry and photometric augmentation

def perspective_coeffs(dst, src):
    """Coefficients for Image.transform(PERSPECTIVE): map output points dst to input points src."""
    a = []
    b = []
    for (x, y), (u, v) in zip(dst, src):
        a.append([x, y, 1, 0, 0, 0, -u * x, -u * y])
        a.append([0, 0, 0, x, y, 1, -v * x, -v * y])
        b += [u, v]
    return np.linalg.solve(np.array(a, dtype=np.float64), np.array(b, dtype=np.float64)).tolist()


TURN_SPREAD = 4.0  # spread of a synthetic plate's rotation, in degrees


def warp_quad(w, h, rng, strength=1.0, turn=TURN_SPREAD):
    """Destination corners (TL, TR, BR, BL) of a plate of size w x h after rotation (a normal draw of spread
    `turn` degrees), shear and perspective."""
    ang = math.radians(rng.gauss(0, turn) * strength)
    shear = rng.gauss(0, 0.08) * strength
    persp_x = rng.gauss(0, 0.06) * strength
    persp_y = rng.gauss(0, 0.05) * strength
    aspect = math.exp(rng.gauss(0, 0.12))
    pts = []
    for (x, y) in [(0, 0), (w, 0), (w, h), (0, h)]:
        x0, y0 = (x - w / 2) * aspect, (y - h / 2)
        x0 += shear * y0
        # perspective: shrink one side
        sy = 1 + persp_x * (x0 / (w / 2))
        sx = 1 + persp_y * (y0 / (h / 2))
        x0, y0 = x0 * sx, y0 * sy
        xr = x0 * math.cos(ang) - y0 * math.sin(ang)
        yr = x0 * math.sin(ang) + y0 * math.cos(ang)
        pts.append((xr, yr))
    return pts


def place_plate(bg, plate, quad):
    """Warp RGBA `plate` onto RGB `bg` (both PIL) so its corners land on quad (absolute coords)."""
    w, h = plate.size
    W, H = bg.size
    x0 = max(0, int(min(p[0] for p in quad)) - 2)
    y0 = max(0, int(min(p[1] for p in quad)) - 2)
    x1 = min(W, int(max(p[0] for p in quad)) + 3)
    y1 = min(H, int(max(p[1] for p in quad)) + 3)
    if x1 - x0 < 2 or y1 - y0 < 2:
        return bg
    local = [(x - x0, y - y0) for x, y in quad]
    coeffs = perspective_coeffs(local, [(0, 0), (w, 0), (w, h), (0, h)])
    warped = plate.transform((x1 - x0, y1 - y0), Image.PERSPECTIVE, coeffs, Image.BILINEAR)
    region = bg.crop((x0, y0, x1, y1)).convert("RGBA")
    region.alpha_composite(warped)
    bg.paste(region.convert("RGB"), (x0, y0))  # in place: callers own their background
    return bg


def photometric(im, rng, strength=1.0, blur_scale=1.0):
    """Lighting, colour cast, blur, noise and JPEG artefacts on an RGB PIL image."""
    arr = np.asarray(im).astype(np.float32)
    if rng.random() < 0.9:
        contrast = math.exp(rng.gauss(0, 0.3 * strength))
        bright = rng.gauss(0, 25 * strength)
        mean = arr.mean()
        arr = (arr - mean) * contrast + mean + bright
        arr *= np.array([math.exp(rng.gauss(0, 0.08 * strength)) for _ in range(3)], dtype=np.float32)
    if rng.random() < 0.25:
        # shadow or glare across part of the image
        h, w = arr.shape[:2]
        xx = np.linspace(-1, 1, w)[None, :]
        yy = np.linspace(-1, 1, h)[:, None]
        a = rng.uniform(0, 2 * math.pi)
        ramp = np.cos(a) * xx + np.sin(a) * yy + rng.uniform(-0.5, 0.5)
        arr *= (1 + rng.uniform(-0.5, 0.5) * (ramp > 0))[..., None]
    if rng.random() < 0.1:
        g = arr.mean(axis=2, keepdims=True)
        arr = np.repeat(g, 3, axis=2)
    if rng.random() < 0.15:
        arr = 255 - arr if rng.random() < 0.1 else arr
    arr = np.clip(arr, 0, 255)
    im = Image.fromarray(arr.astype(np.uint8))
    if rng.random() < 0.4 * strength:
        im = im.filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 1.5) * strength * blur_scale))
    if rng.random() < 0.1 * strength * blur_scale:
        # horizontal motion blur
        k = rng.choice([3, 5])
        kern = [0] * (k * k)
        for i in range(k):
            kern[(k // 2) * k + i] = 1
        im = im.filter(ImageFilter.Kernel((k, k), kern, scale=k))
    if rng.random() < 0.5:
        arr = np.asarray(im).astype(np.float32)
        arr += np.random.default_rng(rng.randint(0, 2 ** 31)).standard_normal(arr.shape, dtype=np.float32) * (rng.uniform(1, 10) * strength)
        im = Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))
    if rng.random() < 0.5:
        buf = io.BytesIO()
        im.save(buf, "JPEG", quality=rng.randint(25, 92))
        buf.seek(0)
        im = Image.open(buf).convert("RGB")
    return im


def jitter_box(rng, box, jitter):
    """A box as a detector might report it. `jitter` is a spread (each side mostly slightly outside the
    plate, rarely cutting it) or (x_mean, x_spread, y_mean, y_spread): each side moved outward by a
    normal draw of that mean and spread, in plate widths (left, right) and heights (top, bottom)."""
    mx, sx, my, sy = (0.02, jitter / 2, 0.05, jitter) if isinstance(jitter, (int, float)) else jitter
    x1, y1, x2, y2 = box
    bw, bh = x2 - x1, y2 - y1
    return (x1 - rng.gauss(mx, sx) * bw, y1 - rng.gauss(my, sy) * bh,
            x2 + rng.gauss(mx, sx) * bw, y2 + rng.gauss(my, sy) * bh)


def synthetic_crop(rng, bg_source, region=None, jitter=0.08, style_options=None, turn=TURN_SPREAD):
    """A plate crop as a detector would cut it: warped plate on a background patch, cropped at a
    jittered box around the plate, at a random small resolution; `turn`: the spread of the plate's
    rotation in degrees. Returns (RGB PIL, text, region)."""
    plate, text, region = render_plate(rng, region, style_options)
    pw, ph = plate.size
    # render at a random working scale (plate width in pixels as it would appear in a photo)
    target_w = int(math.exp(rng.uniform(math.log(40), math.log(260))))
    s = target_w / pw
    plate = plate.resize((max(8, int(pw * s)), max(4, int(ph * s))), Image.BILINEAR)
    pw, ph = plate.size
    quad = warp_quad(pw, ph, rng, turn=turn)
    xs = [p[0] for p in quad]
    ys = [p[1] for p in quad]
    bw, bh = max(xs) - min(xs), max(ys) - min(ys)
    cw, ch = int(bw * 1.8) + 8, int(bh * 2.2) + 8
    bg = bg_source(rng, cw, ch)
    ox, oy = cw / 2, ch / 2
    quad = [(x + ox, y + oy) for x, y in quad]
    im = place_plate(bg, plate, quad)
    im = photometric(im, rng, blur_scale=min(1.0, max(0.3, target_w / 160)))
    xs = [p[0] for p in quad]
    ys = [p[1] for p in quad]
    x1, y1, x2, y2 = min(xs), min(ys), max(xs), max(ys)
    bw, bh = x2 - x1, y2 - y1
    x1, y1, x2, y2 = jitter_box(rng, (x1, y1, x2, y2), jitter)
    x1, y1 = max(0, int(x1)), max(0, int(y1))
    x2, y2 = min(cw, int(math.ceil(x2))), min(ch, int(math.ceil(y2)))
    if x2 - x1 < 4 or y2 - y1 < 4:
        x1, y1, x2, y2 = 0, 0, cw, ch
    return im.crop((x1, y1, x2, y2)), text, region
