#!/usr/bin/env python3
"""Draws the built-in theme's art: sprite strips, icons, emblems and the background painting.

Everything is drawn from code with fixed random seeds, so running it twice gives the same bytes.
Sprite strips hold square frames side by side with the feet on the bottom edge; the page steps
through them whole frames at a time, so nothing here is ever scaled.

Usage: python3 tools/artgen/artgen.py [output folder]   (default: web/theme)
"""

import math
import os
import random
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import imgio  # noqa: E402

OUTLINE = (42, 26, 14, 255)


def hexc(s, a=255):
    s = s.lstrip("#")
    return (int(s[0:2], 16), int(s[2:4], 16), int(s[4:6], 16), a)


def shade(c, f):
    if f >= 1:
        return tuple(min(255, int(v + (255 - v) * (f - 1))) for v in c[:3]) + (c[3],)
    return tuple(int(v * f) for v in c[:3]) + (c[3],)


def mix(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3)) + (a[3],)


# ---------------------------------------------------------------------------- canvas

class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[None] * w for _ in range(h)]

    def set(self, x, y, c):
        x, y = int(round(x)), int(round(y))
        if c is not None and 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = c

    def get(self, x, y):
        if 0 <= x < self.w and 0 <= y < self.h:
            return self.px[y][x]
        return None

    def rect(self, x0, y0, x1, y1, c):
        for y in range(int(y0), int(y1) + 1):
            for x in range(int(x0), int(x1) + 1):
                self.set(x, y, c)

    def ellipse(self, cx, cy, rx, ry, c, shade_to=None):
        for y in range(int(cy - ry - 1), int(cy + ry + 2)):
            for x in range(int(cx - rx - 1), int(cx + rx + 2)):
                dx = (x + 0.5 - cx) / max(rx, 0.5)
                dy = (y + 0.5 - cy) / max(ry, 0.5)
                if dx * dx + dy * dy <= 1.0:
                    col = c
                    if shade_to is not None and dy > 0.35:
                        col = shade_to
                    self.set(x, y, col)

    def ring(self, cx, cy, rx, ry, c, t=1.0):
        for y in range(int(cy - ry - 2), int(cy + ry + 3)):
            for x in range(int(cx - rx - 2), int(cx + rx + 3)):
                dx = (x + 0.5 - cx) / max(rx, 0.5)
                dy = (y + 0.5 - cy) / max(ry, 0.5)
                d = math.sqrt(dx * dx + dy * dy)
                if abs(d - 1.0) * min(rx, ry) <= t / 2:
                    self.set(x, y, c)

    def line(self, x0, y0, x1, y1, c, t=1):
        n = int(max(abs(x1 - x0), abs(y1 - y0))) + 1
        for i in range(n + 1):
            k = i / n
            x = x0 + (x1 - x0) * k
            y = y0 + (y1 - y0) * k
            if t <= 1:
                self.set(x, y, c)
            else:
                r = (t - 1) / 2
                for yy in range(int(math.floor(y - r)), int(math.floor(y + r)) + 1):
                    for xx in range(int(math.floor(x - r)), int(math.floor(x + r)) + 1):
                        self.set(xx, yy, c)

    def poly(self, pts, c):
        ys = [p[1] for p in pts]
        for y in range(int(min(ys)), int(max(ys)) + 1):
            yc = y + 0.5
            xs = []
            for i in range(len(pts)):
                (x0, y0), (x1, y1) = pts[i], pts[(i + 1) % len(pts)]
                if (y0 <= yc < y1) or (y1 <= yc < y0):
                    xs.append(x0 + (yc - y0) * (x1 - x0) / (y1 - y0))
            xs.sort()
            for j in range(0, len(xs) - 1, 2):
                for x in range(int(math.ceil(xs[j] - 0.5)), int(math.floor(xs[j + 1] - 0.5)) + 1):
                    self.set(x, y, c)

    def outline(self, col=OUTLINE):
        add = []
        for y in range(self.h):
            for x in range(self.w):
                if self.px[y][x] is not None:
                    continue
                for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                    n = self.get(x + dx, y + dy)
                    if n is not None and n[3] == 255 and n != col:
                        add.append((x, y))
                        break
        for x, y in add:
            self.px[y][x] = col

    def tint(self, c, t):
        for y in range(self.h):
            for x in range(self.w):
                p = self.px[y][x]
                if p is not None:
                    self.px[y][x] = mix(p, c, t)

    def flipped(self):
        out = Canvas(self.w, self.h)
        for y in range(self.h):
            out.px[y] = list(reversed(self.px[y]))
        return out

    def shifted(self, dx, dy):
        out = Canvas(self.w, self.h)
        for y in range(self.h):
            for x in range(self.w):
                p = self.get(x - dx, y - dy)
                if p is not None:
                    out.px[y][x] = p
        return out

    def blit(self, other, ox, oy):
        for y in range(other.h):
            for x in range(other.w):
                p = other.px[y][x]
                if p is not None:
                    self.set(ox + x, oy + y, p)

    def rows(self):
        out = []
        for row in self.px:
            b = bytearray()
            for p in row:
                b += bytes(p) if p is not None else b"\x00\x00\x00\x00"
            out.append(b)
        return out


def strip(frames):
    size = frames[0].h
    out = Canvas(size * len(frames), size)
    for i, f in enumerate(frames):
        out.blit(f, i * size, 0)
    return out


def save(canvas, outdir, name):
    imgio.write_png(os.path.join(outdir, name), canvas.w, canvas.h, canvas.rows())


# ---------------------------------------------------------------------------- people

def vec(a, length):
    r = math.radians(a)
    return math.sin(r) * length, math.cos(r) * length


CHARACTERS = {
    # name: skin, hair, hair style, hat, outfit, trim, pants, boots, weapon, robe, caster, cape
    "wizard": dict(skin="f2c9a0", hair="d8d0c0", style="long", hat="wizard", outfit="5a3f9e", trim="e8c45a",
                   pants="3b2a6b", boots="4a3020", weapon="staff", robe=True, caster=True, gem="7fe0ff"),
    "knight": dict(skin="e9b98f", hair="6b4a2a", style="short", hat="helmet", outfit="a9b4c2", trim="c23b3b",
                   pants="5b6676", boots="3d3a40", weapon="sword", cape="b8322f"),
    "hunter": dict(skin="d9a475", hair="3d2b1c", style="pony", hat="feather", outfit="4f8a3c", trim="c9a55a",
                   pants="6b4f2e", boots="4a3020", weapon="bow"),
    "cast_swordsman_m": dict(skin="f0c29a", hair="2e2420", style="spiky", hat="", outfit="3f6fb5", trim="e0d2a8",
                             pants="4a4036", boots="3a2a1e", weapon="sword"),
    "cast_mage_f": dict(skin="f5d0b0", hair="b8362c", style="long", hat="", outfit="c4463a", trim="f2d36b",
                        pants="7a2a24", boots="4a2a20", weapon="rod", robe=True, caster=True, gem="ffb347"),
    "cast_archer_f": dict(skin="e8b48a", hair="e0b14a", style="pony", hat="bandana", outfit="7fae4a", trim="f0e0b0",
                          pants="5a4a30", boots="4a3020", weapon="bow", band="b83a3a"),
    "cast_acolyte_m": dict(skin="f0c8a0", hair="4a3a2a", style="short", hat="", outfit="eef0f4", trim="3a6fc0",
                           pants="a8b0c0", boots="5a4a3a", weapon="mace", robe=True, caster=True, gem="bff7ff"),
    "cast_merchant_m": dict(skin="d7a070", hair="1e1a18", style="short", hat="cap", outfit="b07a3c", trim="f0d28a",
                            pants="5a4030", boots="3a2a1e", weapon="axe", cap="2f6b4f"),
    "cast_thief_f": dict(skin="e2ae84", hair="5b2d6b", style="short", hat="bandana", outfit="4b3a5c", trim="c9c0d8",
                         pants="2e2838", boots="1e1a24", weapon="dagger", band="2e2838"),
    "cast_priest_f": dict(skin="f7d6b8", hair="f0e0a0", style="bun", hat="", outfit="f4efe2", trim="d9a23a",
                          pants="c9b88a", boots="8a6a3a", weapon="book", robe=True, caster=True, gem="fff3a0"),
    "cast_blacksmith_m": dict(skin="c98e5e", hair="8a3a1e", style="spiky", hat="", outfit="d0782e", trim="5a4a3a",
                              pants="4a3a30", boots="2e2620", weapon="hammer"),
    "cast_dancer_f": dict(skin="f0c09a", hair="1f1a30", style="long", hat="", outfit="e5709a", trim="ffd75e",
                          pants="e5709a", boots="c24a74", weapon="fan", caster=True, gem="ff9ad0"),
    "cast_monk_m": dict(skin="d39868", hair="000000", style="bald", hat="", outfit="e59a2e", trim="8a3a1e",
                        pants="e59a2e", boots="6a4a2a", weapon="fist"),
    "cast_bard_m": dict(skin="f0c8a0", hair="a8602e", style="short", hat="cap", outfit="2e8a8a", trim="f0e0b0",
                        pants="4a3a5a", boots="3a2a1e", weapon="lute", cap="8a2e5a"),
}

STILLS = {
    "priest": dict(skin="f7d6b8", hair="c8ccd8", style="long", hat="hood", outfit="f4efe2", trim="d9a23a",
                   pants="c9b88a", boots="8a6a3a", weapon="book", robe=True, hood="e8dcc0"),
    "assassin": dict(skin="d8a27a", hair="c9c9d6", style="spiky", hat="mask", outfit="3a2e44", trim="b83a3a",
                     pants="2a2232", boots="1a1620", weapon="katar", cape="6b2e3a"),
    "dancer": dict(skin="f0c09a", hair="2a1f3a", style="long", hat="", outfit="f2b43a", trim="e5709a",
                   pants="f2b43a", boots="c24a74", weapon="fan"),
}


def draw_weapon(c, kind, hx, hy, a, sp, fx=False):
    steel, steel_d = hexc("dfe6ee"), hexc("8e9aa8")
    wood, gold = hexc("8a5a2e"), hexc("e8c45a")
    gem = hexc(sp.get("gem", "7fe0ff"))
    if kind == "sword":
        dx, dy = vec(a, 14)
        c.line(hx, hy, hx + dx, hy + dy, steel, 2)
        c.line(hx + dx * 0.15, hy + dy * 0.15, hx + dx, hy + dy, steel_d, 1)
        px, py = vec(a + 90, 3)
        c.line(hx - px + dx * .12, hy - py + dy * .12, hx + px + dx * .12, hy + py + dy * .12, gold, 1)
    elif kind == "katar":
        dx, dy = vec(a, 8)
        c.line(hx, hy, hx + dx, hy + dy, steel, 2)
        c.set(hx + dx, hy + dy, steel_d)
    elif kind == "dagger":
        dx, dy = vec(a, 7)
        c.line(hx, hy, hx + dx, hy + dy, steel, 1)
        c.set(hx, hy, gold)
    elif kind in ("staff", "rod"):
        length = 22 if kind == "staff" else 15
        dx, dy = vec(a, length * 0.7)
        bx, by = vec(a + 180, length * 0.3)
        c.line(hx + bx, hy + by, hx + dx, hy + dy, wood, 2 if kind == "staff" else 1)
        c.ellipse(hx + dx, hy + dy, 2.6, 2.6, gem)
        c.set(hx + dx - 1, hy + dy - 1, hexc("ffffff"))
    elif kind in ("mace", "hammer", "axe"):
        dx, dy = vec(a, 11)
        c.line(hx, hy, hx + dx, hy + dy, wood, 1)
        if kind == "mace":
            c.ellipse(hx + dx, hy + dy, 2.5, 2.5, gold)
        elif kind == "hammer":
            px, py = vec(a + 90, 3)
            c.line(hx + dx - px, hy + dy - py, hx + dx + px, hy + dy + py, steel_d, 3)
        else:
            px, py = vec(a + 90, 4)
            c.poly([(hx + dx, hy + dy), (hx + dx + px, hy + dy + py - 2), (hx + dx + px, hy + dy + py + 2)], steel)
    elif kind == "bow":
        top = (hx + 1, hy - 9)
        bot = (hx + 1, hy + 9)
        for i in range(19):
            t = i / 18
            x = hx + 1 + math.sin(t * math.pi) * 4
            y = hy - 9 + 18 * t
            c.set(x, y, wood)
            c.set(x + 1, y, wood)
        c.line(top[0], top[1], bot[0], bot[1], hexc("f0f0e0"), 1)
        if fx:
            c.line(hx - 6, hy, hx + 8, hy, wood, 1)
            c.set(hx + 9, hy, steel)
    elif kind == "book":
        c.rect(hx - 1, hy - 3, hx + 4, hy + 3, hexc("7a2e2e"))
        c.rect(hx, hy - 2, hx + 3, hy + 2, hexc("f4ecd8"))
    elif kind == "fan":
        for k in range(-2, 3):
            dx, dy = vec(a + k * 14, 7)
            c.line(hx, hy, hx + dx, hy + dy, hexc("f05a8a") if k % 2 else hexc("ffd75e"), 1)
    elif kind == "lute":
        dx, dy = vec(a, 9)
        c.line(hx, hy, hx + dx, hy + dy, wood, 1)
        c.ellipse(hx - dx * 0.2, hy - dy * 0.2, 3, 3.5, hexc("c08040"))


def draw_person(sp, pose):
    """Draws one frame (48 x 48) of a chibi figure facing east (right)."""
    c = Canvas(48, 48)
    skin = hexc(sp["skin"])
    hair = hexc(sp["hair"])
    outfit = hexc(sp["outfit"])
    trim = hexc(sp["trim"])
    pants = hexc(sp["pants"])
    boots = hexc(sp["boots"])
    ground = 46
    cx = 23 + pose.get("dx", 0)
    bob = pose.get("bob", 0)
    sit = pose.get("sit", False)
    crouch = pose.get("crouch", 0)
    lean = pose.get("lean", 0)
    hip = ground - 7 + bob + crouch + (4 if sit else 0)
    top = hip - 10
    hx, hy = cx + lean + pose.get("headdx", 0), top - 7 + pose.get("headdy", 0)

    # cape behind everything
    if sp.get("cape"):
        cape = hexc(sp["cape"])
        sway = pose.get("sway", 0)
        c.poly([(cx - 4, top + 1), (cx + 2, top + 1), (cx - 2 + sway, hip + 5), (cx - 9 + sway, hip + 4)], cape)

    # hair behind the head (long styles)
    if sp["style"] == "long":
        c.rect(hx - 8, hy - 2, hx - 1, top + 7 if not sit else top + 5, hair)
    if sp["style"] == "pony":
        c.line(hx - 7, hy - 3, hx - 11, hy + 6, hair, 3)

    # back arm
    ba = pose.get("back", -20)
    sx, sy = cx - 4, top + 2
    dx, dy = vec(ba, 7)
    c.line(sx, sy, sx + dx, sy + dy, shade(outfit, 0.75), 3)
    c.rect(sx + dx - 1, sy + dy, sx + dx, sy + dy + 1, shade(skin, 0.85))

    # legs
    if sit:
        c.line(cx - 2, hip, cx + 6, hip, pants, 3)
        c.line(cx + 1, hip, cx + 9, hip - 1, shade(pants, 0.8), 3)
        c.rect(cx + 8, hip - 1, cx + 11, ground, boots)
        c.rect(cx + 5, hip, cx + 7, ground, shade(boots, 0.8))
    else:
        ff, bf = pose.get("front", 0), pose.get("backleg", 0)
        lift_f, lift_b = pose.get("liftf", 0), pose.get("liftb", 0)
        c.line(cx - 2, hip, cx - 2 + bf, ground - lift_b - 1, shade(pants, 0.75), 3)
        c.rect(cx - 3 + bf, ground - lift_b - 1, cx - 1 + bf + 1, ground - lift_b, shade(boots, 0.8))
        c.line(cx + 2, hip, cx + 2 + ff, ground - lift_f - 1, pants, 3)
        c.rect(cx + 1 + ff, ground - lift_f - 1, cx + 3 + ff + 1, ground - lift_f, boots)

    # torso (and robe)
    if sp.get("robe"):
        sway = pose.get("sway", 0)
        bottom = ground - 2 if not sit else hip + 1
        c.poly([(cx - 6, top), (cx + 6, top), (cx + 8 + sway, bottom), (cx - 8 + sway, bottom)], outfit)
        c.poly([(cx + 2, top), (cx + 6, top), (cx + 8 + sway, bottom), (cx + 4 + sway, bottom)], shade(outfit, 0.82))
        c.line(cx - 8 + sway, bottom, cx + 8 + sway, bottom, trim, 1)
        c.line(cx, top + 1, cx + sway // 2, bottom - 1, trim, 1)
    else:
        c.rect(cx - 6, top, cx + 6, hip, outfit)
        c.rect(cx + 3, top, cx + 6, hip, shade(outfit, 0.82))
        c.rect(cx - 6, hip - 2, cx + 6, hip - 1, trim)
        if sp["weapon"] == "fan":
            c.poly([(cx - 7, hip - 1), (cx + 7, hip - 1), (cx + 9, hip + 4), (cx - 9, hip + 4)], trim)
    c.rect(cx - 2, top, cx + 2, top + 1, trim)

    # head
    c.ellipse(hx, hy, 8, 7.5, skin)
    c.rect(hx - 6, hy + 4, hx + 1, hy + 6, shade(skin, 0.9))
    style = sp["style"]
    if style != "bald":
        c.ellipse(hx - 1, hy - 4, 8.4, 4.4, hair)
        c.rect(hx - 8, hy - 3, hx - 5, hy + 3, hair)
        if style == "spiky":
            for i in range(4):
                c.poly([(hx - 7 + i * 4, hy - 6), (hx - 3 + i * 4, hy - 6), (hx - 6 + i * 4, hy - 11)], hair)
        if style == "bun":
            c.ellipse(hx - 4, hy - 8, 3.5, 3.5, hair)
        c.rect(hx + 4, hy - 4, hx + 7, hy - 2, hair)
    else:
        c.set(hx + 2, hy - 5, shade(skin, 1.3))
        c.set(hx + 3, hy - 5, shade(skin, 1.3))
    # face
    blink = pose.get("blink", False)
    eye = hexc("2a1a10")
    for ex in (hx + 1, hx + 5):
        if blink:
            c.set(ex, hy + 2, eye)
        else:
            c.set(ex, hy + 1, eye)
            c.set(ex, hy + 2, eye)
    if pose.get("ouch"):
        c.set(hx + 4, hy + 4, eye)
        c.set(hx + 5, hy + 4, eye)
    c.set(hx + 6, hy + 3, shade(skin, 0.8))
    c.set(hx + 6, hy + 2, hexc("f08a7a"))

    hat = sp.get("hat", "")
    if hat == "wizard":
        c.ellipse(hx, hy - 5, 11, 2.2, hexc(sp["outfit"]))
        c.poly([(hx - 6, hy - 6), (hx + 5, hy - 6), (hx - 7, hy - 18)], shade(outfit, 0.9))
        c.line(hx - 5, hy - 7, hx + 4, hy - 7, trim, 1)
    elif hat == "helmet":
        c.ellipse(hx, hy - 3, 8.6, 6.4, hexc("c8d0dc"))
        c.rect(hx - 8, hy - 3, hx + 8, hy - 2, hexc("8e9aa8"))
        c.line(hx - 2, hy - 9, hx - 8, hy - 13, trim, 2)
    elif hat == "feather":
        c.ellipse(hx, hy - 5, 8, 3.5, hexc("6b8a3a"))
        c.line(hx - 5, hy - 7, hx - 10, hy - 15, hexc("d8402e"), 2)
    elif hat == "bandana":
        band = hexc(sp.get("band", "b83a3a"))
        c.rect(hx - 8, hy - 4, hx + 7, hy - 2, band)
        c.line(hx - 8, hy - 3, hx - 12, hy + 1, band, 2)
    elif hat == "cap":
        capc = hexc(sp.get("cap", "2f6b4f"))
        c.ellipse(hx - 1, hy - 5, 8.5, 4, capc)
        c.rect(hx + 4, hy - 4, hx + 10, hy - 3, shade(capc, 0.8))
    elif hat == "hood":
        hood = hexc(sp.get("hood", "e8dcc0"))
        c.ellipse(hx - 1, hy - 2, 9.2, 8.2, hood)
        c.ellipse(hx + 2, hy + 1, 6, 6, skin)
        for ex in (hx + 1, hx + 5):
            c.set(ex, hy + 1, eye)
            if not blink:
                c.set(ex, hy + 2, eye)
    elif hat == "mask":
        c.rect(hx - 1, hy + 2, hx + 8, hy + 5, hexc("3a2e44"))

    # front arm and weapon
    fa = pose.get("arm", 20)
    sx, sy = cx + 3, top + 2
    dx, dy = vec(fa, 7)
    c.line(sx, sy, sx + dx, sy + dy, outfit, 3)
    hand = (sx + dx, sy + dy)
    wa = pose.get("weapon", 160)
    if sp["weapon"] != "fist":
        draw_weapon(c, sp["weapon"], hand[0], hand[1], wa, sp, pose.get("arrow", False))
    c.rect(hand[0] - 1, hand[1] - 1, hand[0] + 1, hand[1] + 1, skin)

    if pose.get("slash"):
        for i in range(12):
            t = i / 11
            a = math.radians(200 - 150 * t)
            c.set(cx + 12 + math.sin(a) * 9, top + 4 + math.cos(a) * 11, hexc("ffffff", 255))
            c.set(cx + 13 + math.sin(a) * 9, top + 4 + math.cos(a) * 11, hexc("fff3b0", 255))
    c.outline()

    # effects after the outline so they stay soft
    if pose.get("sparkle") is not None:
        k = pose["sparkle"]
        gem = hexc(sp.get("gem", "fff3a0"))
        c.ring(cx, ground - 1, 13, 3, gem, 1.0)
        for i in range(5):
            a = k * 0.9 + i * (2 * math.pi / 5)
            x = cx + math.cos(a) * 14
            y = top - 2 + math.sin(a) * 8 - k * 2
            c.set(x, y, hexc("ffffff"))
            c.set(x + 1, y, gem)
            c.set(x - 1, y, gem)
            c.set(x, y + 1, gem)
            c.set(x, y - 1, gem)
    if pose.get("tint"):
        c.tint(hexc("ff5a4a"), pose["tint"])
    return c


def person_clips(sp):
    caster = sp.get("caster", False)
    ranged = sp["weapon"] == "bow"
    staff = sp["weapon"] in ("staff", "rod")
    hold = 175 if staff else (100 if sp["weapon"] in ("book", "bow", "lute") else 160)
    clips = {}
    clips["stand"] = [draw_person(sp, dict(arm=15, weapon=hold)),
                      draw_person(sp, dict(arm=15, weapon=hold, bob=1, blink=True))]
    walk = []
    for i, (f, b, lf, lb, bob) in enumerate(((4, -4, 0, 0, 0), (1, -1, 1, 0, -1), (-4, 4, 0, 0, 0), (-1, 1, 0, 1, -1))):
        walk.append(draw_person(sp, dict(front=f, backleg=b, liftf=lf, liftb=lb, bob=bob,
                                         arm=15 - f * 4, back=-20 + f * 5, weapon=hold - f * 2,
                                         sway=(1 if i % 2 else 0))))
    clips["walk_e"] = walk
    clips["walk_w"] = [f.flipped() for f in walk]
    clips["sit"] = [draw_person(sp, dict(sit=True, arm=40, weapon=hold - 40 if not staff else 175)),
                    draw_person(sp, dict(sit=True, arm=40, weapon=hold - 40 if not staff else 175, blink=True))]
    if ranged:
        clips["attack"] = [draw_person(sp, dict(arm=80, back=70, weapon=100, front=2, backleg=-2)),
                           draw_person(sp, dict(arm=90, back=95, weapon=100, front=2, backleg=-2, arrow=True)),
                           draw_person(sp, dict(arm=90, back=60, weapon=100, front=2, backleg=-2, lean=-1)),
                           draw_person(sp, dict(arm=70, back=20, weapon=100))]
    else:
        clips["attack"] = [draw_person(sp, dict(arm=170, back=-40, weapon=200, lean=-1, backleg=-2)),
                           draw_person(sp, dict(arm=120, back=-20, weapon=150, front=2)),
                           draw_person(sp, dict(arm=70, back=0, weapon=95, front=4, backleg=-3, lean=1, slash=True)),
                           draw_person(sp, dict(arm=40, back=-10, weapon=60, front=2))]
    clips["ready"] = [draw_person(sp, dict(arm=60, back=30, weapon=120, front=3, backleg=-3, crouch=1)),
                      draw_person(sp, dict(arm=60, back=30, weapon=125, front=3, backleg=-3, crouch=2))]
    clips["pickup"] = [draw_person(sp, dict(arm=10, weapon=hold, crouch=2, headdx=1)),
                       draw_person(sp, dict(arm=0, weapon=120, crouch=4, headdx=3, headdy=2, front=3)),
                       draw_person(sp, dict(arm=30, weapon=hold, crouch=1))]
    clips["hurt"] = [draw_person(sp, dict(arm=-20, back=-40, weapon=hold + 20, lean=-2, dx=-2, ouch=True, tint=0.45)),
                     draw_person(sp, dict(arm=-10, back=-30, weapon=hold + 10, lean=-1, dx=-1, ouch=True))]
    if caster:
        clips["cast"] = [draw_person(sp, dict(arm=150, back=150, weapon=175 if staff else 170, sparkle=k, bob=-(k % 2)))
                         for k in range(4)]
    return clips


# ---------------------------------------------------------------------------- monsters

def draw_blob(phase, kind):
    """The jelly mascot, 32 x 32, facing east."""
    c = Canvas(32, 32)
    body = hexc("f08a5a")
    dark = hexc("d4663a")
    light = hexc("ffd0b0")
    ground = 30
    squash, jump, lunge, dead = 0.0, 0.0, 0, 0.0
    if kind == "idle":
        squash = [0.0, 0.08, 0.14, 0.08][phase]
    elif kind == "walk":
        jump = [0, 3, 6, 7, 6, 3, 0, 0][phase]
        squash = [0.18, 0.0, -0.08, -0.1, -0.08, 0.0, 0.18, 0.1][phase]
    elif kind == "attack":
        lunge = [0, -2, 5, 2][phase]
        squash = [0.1, 0.2, -0.15, 0.0][phase]
    elif kind == "hurt":
        lunge = [-2, -1][phase]
    elif kind == "die":
        dead = [0.2, 0.45, 0.7, 0.9][phase]
    rx = 11 * (1 + squash + dead * 0.5)
    ry = 9.5 * (1 - squash - dead * 0.65)
    cx = 16 + lunge
    cy = ground - ry - jump
    c.ellipse(cx, cy, rx, ry, body, shade_to=dark)
    c.ellipse(cx - rx * 0.4, cy - ry * 0.45, rx * 0.28, ry * 0.22, light)
    # sprout
    if dead < 0.6:
        c.line(cx, cy - ry, cx + 1, cy - ry - 3, hexc("4f8a3c"), 1)
        c.ellipse(cx + 3, cy - ry - 3, 2.2, 1.2, hexc("7fbf4a"))
    eye = hexc("2a1a10")
    if kind == "hurt" or dead:
        for ex in (cx + 2, cx + 6):
            c.set(ex - 1, cy - 2, eye)
            c.set(ex, cy - 1, eye)
            c.set(ex + 1, cy - 2, eye)
    else:
        for ex in (cx + 2, cx + 6):
            c.rect(ex, cy - 3, ex, cy - 1 if phase % 4 != 3 or kind != "idle" else cy - 2, eye)
        c.set(cx + 4, cy + 1, hexc("b83a2a"))
        c.set(cx + 8, cy, hexc("ff9a9a"))
    c.outline()
    if kind == "hurt" and phase == 0:
        c.tint(hexc("ffffff"), 0.5)
    if kind == "die":
        for i in range(phase * 2):
            a = i * 1.3 + phase
            c.set(cx + math.cos(a) * (rx + 2), cy + math.sin(a) * 3 - 2, hexc("ffd0b0"))
    return c


def boss_frame(name, kind, i):
    c = Canvas(96, 96)
    g = 94
    rng = random.Random(zlib.crc32(("%s/%s/%d" % (name, kind, i)).encode()))
    step = [0, -2, 0, -2][i % 4] if kind in ("walk_e", "stand") else 0
    hurt = kind == "hurt"
    die = i if kind == "die" else -1
    atk = i if kind == "attack" else -1
    if name == "boss_golem":
        stone, dark, moss = hexc("a09a8a"), hexc("6e685c"), hexc("6f9a4a")
        sink = max(0, die) * 9
        top = 22 + step + sink
        lean = [0, -3, 4, 2][atk] if atk >= 0 else 0
        # legs
        lf = [0, 4, 0, -4][i % 4] if kind == "walk_e" else 0
        c.rect(36 - lf, 70 + sink // 2, 46 - lf, g, dark)
        c.rect(52 + lf, 70 + sink // 2, 62 + lf, g, stone)
        # body
        c.poly([(28 + lean, top + 18), (70 + lean, top + 18), (66, 74 + sink // 2), (32, 74 + sink // 2)], stone)
        c.poly([(56 + lean, top + 18), (70 + lean, top + 18), (66, 74 + sink // 2), (56, 74 + sink // 2)], dark)
        c.ellipse(42 + lean, top + 30, 6, 4, moss)
        # head
        c.rect(38 + lean, top, 60 + lean, top + 17, stone)
        c.rect(54 + lean, top, 60 + lean, top + 17, dark)
        eye = hexc("ffd24a") if die < 2 else dark
        c.rect(48 + lean, top + 7, 50 + lean, top + 9, eye)
        c.rect(55 + lean, top + 7, 57 + lean, top + 9, eye)
        # arms
        arm_a = [160, 200, 60, 40][atk] if atk >= 0 else 20 + step * 3
        dx, dy = vec(arm_a, 20)
        c.line(66 + lean, top + 22, 66 + lean + dx, top + 22 + dy, stone, 8)
        c.ellipse(66 + lean + dx, top + 22 + dy, 6, 6, dark)
        c.line(30 + lean, top + 22, 24, top + 42, dark, 8)
        if atk == 2:
            for k in range(8):
                c.set(70 + k * 3, g - rng.randint(0, 6), hexc("c8b890"))
    elif name == "boss_wyrm":
        scale, belly, wing = hexc("3f8f6a"), hexc("e8d48a"), hexc("2e6a50")
        top = 30 + step + max(0, die) * 10
        flap = [0, -8, -3, 5][i % 4]
        # tail
        c.line(10, 78, 30, 70 + max(0, die) * 3, scale, 6)
        c.line(4, 84, 12, 78, scale, 4)
        # body
        c.ellipse(46, top + 36, 20, 14, scale)
        c.ellipse(48, top + 42, 14, 7, belly)
        # legs
        c.rect(34, top + 46, 40, g, wing)
        c.rect(54, top + 46, 60, g, scale)
        # wing
        if die < 2:
            c.poly([(40, top + 26), (58, top + 24), (50 + flap // 2, top - 4 + flap), (30, top + 4 + flap)], wing)
            c.line(40, top + 26, 50 + flap // 2, top - 4 + flap, belly, 1)
        # neck and head
        nx = [0, -3, 8, 4][atk] if atk >= 0 else 0
        c.line(60, top + 30, 70 + nx, top + 12, scale, 8)
        c.ellipse(76 + nx, top + 10, 9, 6, scale)
        c.poly([(80 + nx, top + 10), (92 + nx, top + 12), (80 + nx, top + 15)], scale)
        c.line(72 + nx, top + 5, 66 + nx, top - 3, belly, 2)
        c.set(79 + nx, top + 8, hexc("ff3a2a"))
        c.set(80 + nx, top + 8, hexc("ff3a2a"))
        if atk == 2 or atk == 3:
            for k in range(14):
                x = 92 + nx - 2 + k
                c.ellipse(x, top + 13 + rng.randint(-2, 2), 1.5 + k * 0.15, 1.5 + k * 0.15,
                          hexc("ffb347") if k % 2 else hexc("ff6a2a"))
    elif name == "boss_beetle":
        shell, dark, horn = hexc("3a4ab0"), hexc("242e70"), hexc("e8d48a")
        top = 50 + step + max(0, die) * 6
        rear = [0, -4, 6, 2][atk] if atk >= 0 else 0
        for k in range(3):
            lf = ([3, -3][(i + k) % 2] if kind == "walk_e" else 0)
            c.line(34 + k * 12, top + 18, 30 + k * 12 + lf, g, hexc("1a1a2a"), 3)
        c.ellipse(46, top + 12, 24, 16, shell)
        c.ellipse(40, top + 6, 10, 5, shade(shell, 1.25))
        c.line(46, top - 3, 46, top + 27, dark, 1)
        c.ellipse(72 + rear, top + 12 - rear, 9, 8, dark)
        c.line(78 + rear, top + 8 - rear, 90 + rear, top - 10 - rear * 2, horn, 3)
        c.line(86 + rear, top - 2 - rear, 92 + rear, top - 6 - rear, horn, 2)
        c.set(76 + rear, top + 9 - rear, hexc("ff4a3a"))
    elif name == "boss_wraith":
        robe, dark, glow = hexc("4a3f6b"), hexc("2a2240"), hexc("8affd0")
        float_y = [0, -2, -3, -2][i % 4] + max(0, die) * 6
        top = 14 + float_y
        c.poly([(36, top + 18), (60, top + 18), (70, 84 + float_y // 2), (26, 84 + float_y // 2)], robe)
        for k in range(5):
            x = 28 + k * 9
            c.poly([(x, 84 + float_y // 2), (x + 8, 84 + float_y // 2), (x + 4, 90 + (k + i) % 3)], robe)
        c.ellipse(48, top + 12, 11, 11, dark)
        c.ellipse(51, top + 14, 7, 7, hexc("120c1e"))
        if die < 2:
            c.rect(50, top + 12, 51, top + 14, glow)
            c.rect(55, top + 12, 56, top + 14, glow)
        sa = [200, 230, 110, 80][atk] if atk >= 0 else 170
        dx, dy = vec(sa, 30)
        c.line(62, top + 30, 62 + dx, top + 30 + dy, hexc("6a5a3a"), 2)
        bx, by = 62 + dx, top + 30 + dy
        px, py = vec(sa + 90, 14)
        c.poly([(bx, by), (bx + px, by + py), (bx + px * 0.6 + dx * 0.1, by + py * 0.6 + 3)], hexc("cfd8e0"))
    elif name == "boss_toadstool":
        cap, spots, stem = hexc("c8402e"), hexc("fff0d8"), hexc("f0e0c0")
        squish = [0, 2, 4, 2][i % 4] if kind in ("stand", "walk_e") else 0
        if atk >= 0:
            squish = [6, 10, -6, 0][atk]
        top = 20 + squish + max(0, die) * 10
        c.rect(34, top + 28, 62, g - 6, stem)
        c.rect(54, top + 28, 62, g - 6, shade(stem, 0.85))
        lf = [3, -3][i % 2] if kind == "walk_e" else 0
        c.rect(36 + lf, g - 6, 44 + lf, g, hexc("8a5a2e"))
        c.rect(52 - lf, g - 6, 60 - lf, g, hexc("8a5a2e"))
        c.ellipse(48, top + 18, 30 - squish // 2, 18 - squish // 2, cap, shade_to=shade(cap, 0.8))
        for (sx, sy, r) in ((36, top + 10, 4), (52, top + 6, 5), (64, top + 16, 3.5), (44, top + 22, 3)):
            c.ellipse(sx, sy + squish // 3, r, r * 0.8, spots)
        c.rect(50, top + 36, 52, top + 39, hexc("2a1a10"))
        c.rect(57, top + 36, 59, top + 39, hexc("2a1a10"))
        if atk == 2:
            for k in range(10):
                c.set(rng.randint(10, 86), rng.randint(10, 60), hexc("ffe08a"))
    if kind == "walk_w":
        pass
    c.outline()
    if hurt and i == 0:
        c.tint(hexc("ffffff"), 0.55)
    if die >= 0:
        for k in range(die * 5):
            c.set(rng.randint(20, 76), rng.randint(40, 92), hexc("d8d0c0"))
    return c


BOSSES = ["boss_golem", "boss_wyrm", "boss_beetle", "boss_wraith", "boss_toadstool"]


def boss_clips(name):
    walk = [boss_frame(name, "walk_e", i) for i in range(4)]
    return {
        "stand": [boss_frame(name, "stand", i) for i in range(4)],
        "walk_e": walk,
        "walk_w": [f.flipped() for f in walk],
        "attack": [boss_frame(name, "attack", i) for i in range(4)],
        "hurt": [boss_frame(name, "hurt", i) for i in range(2)],
        "die": [boss_frame(name, "die", i) for i in range(4)],
    }


# ---------------------------------------------------------------------------- icons and bubbles

def face_icon(kind):
    """24 x 24 message-line icon: a round face whose expression tells the tone."""
    c = Canvas(24, 24)
    colours = {"wait": "8fc3e8", "new": "f9c04a", "done": "7fcf7a", "ok": "f0a860", "err": "e86a5a", "warn": "f0a021"}
    base = hexc(colours[kind])
    c.ellipse(12, 12.5, 10, 10, base, shade_to=shade(base, 0.85))
    c.ellipse(8.5, 8, 3, 2, shade(base, 1.35))
    ink = hexc("2a1a10")
    if kind == "wait":
        c.rect(7, 11, 9, 11, ink)
        c.rect(15, 11, 17, 11, ink)
        c.rect(10, 16, 14, 16, ink)
    elif kind in ("new", "done", "ok"):
        for ex in (8, 16):
            c.set(ex - 1, 11, ink)
            c.set(ex, 10, ink)
            c.set(ex + 1, 11, ink)
        c.line(8, 15, 12, 18, ink)
        c.line(12, 18, 16, 15, ink)
        if kind == "new":
            for (x, y) in ((20, 3), (3, 4)):
                c.set(x, y, hexc("ffffff"))
                c.set(x + 1, y, hexc("ffe08a"))
                c.set(x - 1, y, hexc("ffe08a"))
                c.set(x, y + 1, hexc("ffe08a"))
                c.set(x, y - 1, hexc("ffe08a"))
        if kind == "done":
            c.line(15, 3, 17, 5, hexc("2e8a3a"), 2)
            c.line(17, 5, 22, 0, hexc("2e8a3a"), 2)
    elif kind == "err":
        for ex in (8, 16):
            c.set(ex - 1, 9, ink)
            c.set(ex + 1, 11, ink)
            c.set(ex, 10, ink)
            c.set(ex - 1, 11, ink)
            c.set(ex + 1, 9, ink)
        c.line(8, 18, 12, 15, ink)
        c.line(12, 15, 16, 18, ink)
    elif kind == "warn":
        c.rect(7, 10, 8, 12, ink)
        c.rect(15, 10, 16, 12, ink)
        c.line(8, 17, 16, 16, ink)
        c.ellipse(20, 7, 1.8, 2.6, hexc("7fd0ff"))
    c.outline()
    return c


def bubble_frames(number):
    """A speech bubble (32 x 32) that pops in, shows its sign with a small bounce, and pops out."""
    frames = []
    scales = [0.35, 0.7, 1.1, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.8, 0.45]
    for i, s in enumerate(scales):
        c = Canvas(32, 32)
        cx, cy = 16, 13 + (1 if 4 <= i < 12 and i % 4 < 2 else 0)
        c.ellipse(cx, cy, 12 * s, 10 * s, hexc("ffffff"))
        if s > 0.6:
            c.poly([(cx - 3, cy + 8 * s), (cx + 2, cy + 8 * s), (cx - 4, cy + 14 * s)], hexc("ffffff"))
        if s >= 0.95:
            draw_sign(c, number, cx, cy, i)
        c.outline()
        frames.append(c)
    return frames


def draw_sign(c, n, cx, cy, i):
    red, ink, pink = hexc("e0402e"), hexc("2a1a10"), hexc("f05a8a")
    if n == 0:  # surprise
        c.rect(cx - 1, cy - 6, cx + 1, cy + 1, red)
        c.rect(cx - 1, cy + 3, cx + 1, cy + 5, red)
    elif n == 1:  # question
        c.ring(cx, cy - 3, 4, 3.5, hexc("3a6fc0"), 2)
        c.rect(cx + 2, cy - 4, cx + 5, cy, None)
        for y in range(cy - 7, cy):
            for x in range(cx - 5, cx):
                if y > cy - 3 and x < cx - 1:
                    c.px[y][x] = hexc("ffffff")
        c.rect(cx - 1, cy, cx + 1, cy + 2, hexc("3a6fc0"))
        c.rect(cx - 1, cy + 4, cx + 1, cy + 5, hexc("3a6fc0"))
    elif n == 2:  # note
        c.line(cx + 2, cy - 6, cx + 2, cy + 3, ink, 1)
        c.line(cx + 2, cy - 6, cx + 6, cy - 4, ink, 2)
        c.ellipse(cx, cy + 4, 2.6, 2, ink)
    elif n == 3:  # heart
        c.ellipse(cx - 3, cy - 2, 3.6, 3.4, pink)
        c.ellipse(cx + 3, cy - 2, 3.6, 3.4, pink)
        c.poly([(cx - 7, cy - 1), (cx + 7, cy - 1), (cx, cy + 7)], pink)
    elif n == 5:  # sweat
        c.ellipse(cx + 1, cy + 1, 3.5, 4.5, hexc("6ac0f0"))
        c.poly([(cx - 2, cy), (cx + 4, cy), (cx + 1, cy - 7)], hexc("6ac0f0"))
        c.set(cx, cy + 1, hexc("ffffff"))
    elif n == 7:  # anger
        for dx, dy in ((-1, -1), (1, -1), (-1, 1), (1, 1)):
            c.line(cx + dx * 2, cy + dy * 2, cx + dx * 6, cy + dy * 2, red, 2)
            c.line(cx + dx * 2, cy + dy * 2, cx + dx * 2, cy + dy * 6, red, 2)
    elif n == 9:  # coin
        c.ellipse(cx, cy, 6, 6, hexc("f2c040"), shade_to=hexc("d89a2a"))
        c.rect(cx - 1, cy - 3, cx + 1, cy + 3, hexc("a8701e"))
    elif n == 12:  # dots
        for k in range(3):
            if i >= 3 + k * 2:
                c.rect(cx - 6 + k * 5, cy, cx - 5 + k * 5, cy + 1, ink)
    elif n == 15:  # sleepy
        c.line(cx - 5, cy - 5, cx + 1, cy - 5, hexc("3a6fc0"), 1)
        c.line(cx + 1, cy - 5, cx - 5, cy + 1, hexc("3a6fc0"), 1)
        c.line(cx - 5, cy + 1, cx + 1, cy + 1, hexc("3a6fc0"), 1)
        c.line(cx + 3, cy - 1, cx + 6, cy - 1, hexc("3a6fc0"), 1)
        c.line(cx + 6, cy - 1, cx + 3, cy + 3, hexc("3a6fc0"), 1)
        c.line(cx + 3, cy + 3, cx + 6, cy + 3, hexc("3a6fc0"), 1)
    elif n == 34:  # sparkle
        k = i % 3
        c.line(cx, cy - 7 + k, cx, cy + 7 - k, hexc("f2c040"), 1)
        c.line(cx - 7 + k, cy, cx + 7 - k, cy, hexc("f2c040"), 1)
        c.ellipse(cx, cy, 2.2, 2.2, hexc("fff3a0"))


def loot_icon():
    c = Canvas(24, 24)
    bag, dark = hexc("b07a3c"), hexc("7a4e22")
    c.ellipse(12, 16, 8, 7, bag, shade_to=dark)
    c.rect(9, 7, 15, 10, bag)
    c.line(8, 9, 16, 9, hexc("e8c45a"), 1)
    c.ellipse(12, 17, 2.5, 2.5, hexc("f2c040"))
    c.set(11, 16, hexc("fff3a0"))
    c.outline()
    return c


# ---------------------------------------------------------------------------- emblem and icon

FONT = {
    "Z": ["11111", "00001", "00010", "00100", "01000", "10000", "11111"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "V": ["10001", "10001", "10001", "10001", "01010", "01010", "00100"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    " ": ["000", "000", "000", "000", "000", "000", "000"],
}


def text_canvas(text, scale, colour_top, colour_bottom):
    width = sum(len(FONT[ch][0]) + 1 for ch in text) * scale
    c = Canvas(width + 4, 7 * scale + 4)
    x = 2
    for ch in text:
        g = FONT[ch]
        for gy, row in enumerate(g):
            for gx, bit in enumerate(row):
                if bit == "1":
                    col = mix(colour_top, colour_bottom, gy / 6)
                    c.rect(x + gx * scale, 2 + gy * scale, x + gx * scale + scale - 1, 2 + gy * scale + scale - 1, col)
        x += (len(g[0]) + 1) * scale
    return c


def emblem(sticker):
    word = text_canvas("ZORVA", 8, hexc("ffd27a"), hexc("e0701e"))
    sub = text_canvas("RO", 5, hexc("7fd0c8"), hexc("2e8a8a"))
    w = word.w + sub.w + 60
    h = word.h + 40
    c = Canvas(w, h)
    # sun disc behind the word
    c.ellipse(w - sub.w - 26, h / 2 - 4, 30, 30, hexc("fbe3b0"))
    c.ring(w - sub.w - 26, h / 2 - 4, 30, 30, hexc("f0a860"), 2)
    c.blit(word, 14, 20)
    c.blit(sub, 20 + word.w, 20 + word.h - sub.h)
    # thin dune line under the word
    for x in range(14, 14 + word.w + sub.w):
        c.set(x, 22 + word.h + int(2 * math.sin(x / 9)), hexc("c98a3a"))
    c.outline()
    if sticker:
        # a white sticker border a few pixels wide around everything
        for _ in range(3):
            c.outline(hexc("fffdf8"))
        c.outline(hexc("e2cfa8"))
    return c


def app_icon():
    c = Canvas(32, 32)
    c.poly([(16, 1), (30, 16), (16, 31), (2, 16)], hexc("f08e21"))
    c.poly([(16, 1), (30, 16), (16, 16)], hexc("f9aa61"))
    c.poly([(2, 16), (16, 31), (16, 16)], hexc("c86a12"))
    z = text_canvas("Z", 2, hexc("fffdf8"), hexc("fbe3b0"))
    c.blit(z, 10, 7)
    c.outline()
    return c


# ---------------------------------------------------------------------------- painting

def painting(w, h):
    rng = random.Random(7)
    sky_top, sky_mid, horizon = (120, 170, 214), (236, 200, 160), (250, 226, 188)
    sun = (w * 0.68, h * 0.24)

    def ridge(seed, base, amp, freq):
        r = random.Random(seed)
        phases = [r.random() * 6.28 for _ in range(4)]
        return [base + amp * (0.5 * math.sin(x * freq + phases[0]) + 0.3 * math.sin(x * freq * 2.3 + phases[1]) +
                              0.2 * math.sin(x * freq * 5.1 + phases[2])) for x in range(w)]

    mesa = ridge(3, h * 0.40, h * 0.05, 0.006)
    # flat-topped mesas
    mesa = [min(v, h * 0.39) if (x // 140) % 3 == 0 else v for x, v in enumerate(mesa)]
    dune1 = ridge(5, h * 0.47, h * 0.03, 0.009)
    dune2 = ridge(9, h * 0.55, h * 0.035, 0.007)
    dune3 = ridge(13, h * 0.66, h * 0.04, 0.005)
    # ruined towers on the far ridge
    towers = [(int(w * 0.14), 26, 90), (int(w * 0.19), 18, 60), (int(w * 0.83), 22, 75)]
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            t = y / (h * 0.44)
            if t < 0.6:
                col = mix(sky_top + (255,), sky_mid + (255,), t / 0.6)[:3]
            else:
                col = mix(sky_mid + (255,), horizon + (255,), min(1, (t - 0.6) / 0.4))[:3]
            d = math.hypot(x - sun[0], y - sun[1])
            glow = max(0.0, 1 - d / 260) ** 2
            col = tuple(min(255, int(c + (255 - c) * glow * 0.8)) for c in col)
            if d < 46:
                col = (255, 246, 214)
            # soft cloud bands
            cb = math.sin(x * 0.011 + y * 0.05) * math.sin(x * 0.004 - y * 0.02)
            if y < h * 0.3 and cb > 0.55:
                col = mix(col + (255,), (255, 244, 230, 255), (cb - 0.55) * 1.6)[:3]
            for tx, tw, th in towers:
                if tx - tw // 2 <= x <= tx + tw // 2 and y >= mesa[x] - th:
                    notch = (x - tx + tw // 2) % 8 < 4 and y < mesa[x] - th + 6
                    if not notch:
                        col = (176, 142, 128) if x < tx + tw // 4 else (156, 120, 110)
            if y >= mesa[x]:
                col = (196, 150, 130)
                if y > mesa[x] + 6:
                    col = (184, 136, 118)
            if y >= dune1[x]:
                col = mix((226, 178, 120, 255), (214, 160, 104, 255), min(1, (y - dune1[x]) / 30))[:3]
            if y >= dune2[x]:
                lit = 1 if (dune2[(x + 6) % w] - dune2[x]) > 0 else 0
                col = (236, 192, 132) if lit else (218, 166, 108)
            if y >= dune3[x]:
                col = mix((242, 206, 150, 255), (232, 190, 130, 255), min(1, (y - dune3[x]) / 60))[:3]
            n = rng.randint(-5, 5)
            row.append(tuple(max(0, min(255, v + n)) for v in col))
        rows.append(row)
    return rows


# ---------------------------------------------------------------------------- main

def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "theme")
    os.makedirs(outdir, exist_ok=True)

    for name, sp in CHARACTERS.items():
        for clip, frames in person_clips(sp).items():
            save(strip(frames), outdir, "%s_%s.png" % (name, clip))

    priest = STILLS["priest"]
    save(strip([draw_person(priest, dict(sit=True, arm=40, weapon=100)),
                draw_person(priest, dict(sit=True, arm=40, weapon=100, blink=True)),
                draw_person(priest, dict(sit=True, arm=45, weapon=100, bob=1))]), outdir, "priest_sit.png")
    assassin = STILLS["assassin"]
    save(strip([draw_person(assassin, dict(arm=30, back=-30, weapon=100, sway=0)),
                draw_person(assassin, dict(arm=30, back=-30, weapon=100, bob=1, sway=1, blink=True))]),
         outdir, "char_assassin.png")
    dancer = STILLS["dancer"]
    save(strip([draw_person(dancer, dict(sit=True, arm=60, weapon=120)),
                draw_person(dancer, dict(sit=True, arm=80, weapon=140, blink=True)),
                draw_person(dancer, dict(sit=True, arm=60, weapon=120, bob=1))]), outdir, "dancer_sit.png")

    for kind, n in (("idle", 4), ("walk", 8), ("attack", 4), ("hurt", 2), ("die", 4)):
        save(strip([draw_blob(i, kind) for i in range(n)]), outdir, "poring_%s.png" % kind)

    for name in BOSSES:
        for clip, frames in boss_clips(name).items():
            save(strip(frames), outdir, "%s_%s.png" % (name, clip))

    for kind in ("wait", "new", "done", "ok", "err", "warn"):
        save(face_icon(kind), outdir, "emo_%s.png" % kind)
    save(face_icon("err"), outdir, "emo_help.png")
    for n in (0, 1, 2, 3, 5, 7, 9, 12, 15, 34):
        save(strip(bubble_frames(n)), outdir, "emote_%d.png" % n)
    save(loot_icon(), outdir, "item_loot.png")
    save(emblem(True), outdir, "emblem-sticker.png")
    save(emblem(False), outdir, "emblem.png")
    save(app_icon(), outdir, "icon.png")

    w, h = 960, 720
    imgio.write_jpeg(os.path.join(outdir, "bg.jpg"), w, h, painting(w, h), quality=80)


if __name__ == "__main__":
    main()
