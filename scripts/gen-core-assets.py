#!/usr/bin/env python3
"""Writes the desktop's built-in assets: the 256 x 256 logo PNG and the
run-length land mask of the peer globe. Run again only to change them; the
outputs are committed."""
import math, struct, sys, zlib, os

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "core")

def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))

def brand(t):
    s0, s1, s2 = (0xBD, 0xA2, 0xFF), (0xE7, 0x9C, 0xEF), (0x78, 0xDB, 0xEC)
    return mix(s0, s1, t / 0.55) if t < 0.55 else mix(s1, s2, (t - 0.55) / 0.45)

def logo():
    n, ss = 256, 4
    ink = (0x25, 0x1C, 0x3A)
    rows = []
    for y in range(n):
        row = bytearray([0])
        for x in range(n):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    px = (x + (sx + 0.5) / ss) - 128
                    py = (y + (sy + 0.5) / ss) - 128
                    r = math.hypot(px, py)
                    ang = math.degrees(math.atan2(py, px))
                    col, a = None, 0.0
                    if r <= 120:
                        col, a = brand(min(1, max(0, (px + py + 240) / 480))), 1.0
                        # The open ring of a "C", its gap facing right.
                        if 52 <= r <= 86 and not (-38 <= ang <= 38):
                            col = ink
                        # A small diamond in the middle.
                        if abs(px) + abs(py) <= 22:
                            col = ink
                    if col:
                        for i in range(3):
                            acc[i] += col[i] * a
                        acc[3] += a
            samples = ss * ss
            alpha = acc[3] / samples
            if acc[3] > 0:
                rgb = [int(round(acc[i] / acc[3])) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [int(round(alpha * 255))])
        rows.append(bytes(row))
    raw = b"".join(rows)
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(os.path.join(root, "assets", "logo.png"), "wb") as f:
        f.write(png)

# Coarse continent outlines (longitude, latitude); good enough for a globe of dots.
LAND = [
    [(-168,66),(-140,70),(-95,72),(-80,73),(-62,60),(-55,50),(-70,43),(-76,35),(-81,25),(-97,26),(-97,20),(-87,15),(-77,8),(-83,8),(-92,15),(-105,20),(-112,30),(-117,33),(-124,40),(-125,49),(-135,58),(-150,60),(-165,60)],
    [(-55,60),(-42,60),(-20,70),(-18,80),(-40,83),(-65,80),(-73,77),(-58,70)],
    [(-80,9),(-62,11),(-50,0),(-35,-6),(-38,-15),(-48,-26),(-58,-38),(-65,-45),(-68,-55),(-75,-50),(-72,-30),(-70,-18),(-81,-5)],
    [(-10,36),(-9,43),(-2,44),(-5,48),(5,53),(8,57),(5,62),(15,69),(28,71),(40,67),(60,70),(80,73),(105,78),(140,72),(180,68),(180,65),(160,60),(142,52),(135,43),(122,40),(121,30),(110,20),(105,9),(100,13),(98,8),(92,20),(80,15),(77,8),(72,20),(67,25),(57,25),(56,27),(50,30),(48,29),(56,18),(52,15),(43,12),(35,28),(32,31),(27,36),(20,40),(15,38),(12,44),(8,44),(3,43),(-4,36)],
    [(-17,21),(-6,36),(10,37),(20,31),(32,31),(35,28),(43,12),(51,12),(40,-2),(40,-15),(35,-24),(27,-34),(18,-34),(12,-17),(13,-5),(9,4),(-8,4),(-17,14)],
    [(114,-22),(122,-18),(130,-12),(137,-12),(142,-11),(146,-19),(153,-26),(150,-37),(140,-38),(130,-32),(115,-34)],
    [(-6,50),(2,51),(-2,57),(-5,58.5),(-6,55)],
    [(130,31),(141,36),(142,43),(145,44),(140,41),(135,34)],
    [(44,-25),(49,-12),(50,-15),(47,-25)],
    [(109,-3),(118,7),(119,0),(116,-4)],
    [(95,5),(106,-6),(102,-5)],
    [(131,-1),(141,-3),(150,-10),(141,-9)],
    [(172,-34),(178,-38),(174,-41),(167,-46),(171,-44)],
]

def inside(poly, x, y):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit

def land_mask():
    out, cells = [], 0
    for r in range(180):
        lat = 89.5 - r
        row = []
        for c in range(360):
            lon = c - 180 + 0.5
            land = r > 0 and (lat < -66 or any(inside(p, lon, lat) for p in LAND))
            row.append(land)
        cells += sum(row)
        runs, kind, n = [], False, 0
        for v in row:
            if v == kind:
                n += 1
            else:
                runs.append(n)
                kind, n = v, 1
        runs.append(n)
        enc = []
        for n in runs:
            while n > 255:
                enc += [255, 0]
                n -= 255
            enc.append(n)
        assert len(enc) <= 255
        out += [len(enc)] + enc
    lines = [",".join(str(b) for b in out[i:i + 24]) + "," for i in range(0, len(out), 24)]
    with open(os.path.join(root, "fx", "land_mask.inc"), "w") as f:
        f.write("// Generated by scripts/gen-core-assets.py: %d bytes, %d land cells.\n" % (len(out), cells))
        f.write("\n".join(lines) + "\n")

logo()
land_mask()
