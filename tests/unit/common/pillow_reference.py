"""Writes images and Pillow's own results for the image tests (run with /usr/bin/python3).

images OUT: test images plus, for each, Pillow's convert("RGB") pixels as <name>.rgb
            (width and height as little-endian uint32, then the RGB bytes).
resize OUT: input images and Pillow's resize results as PNG, listed in OUT/cases.txt as
            "<input> <output> <width> <height> <filter>".
"""
import io
import os
import random
import struct
import sys
import zlib

from PIL import Image


def noise(mode, size, seed):
    rng = random.Random(seed)
    bands = len(Image.new(mode, (1, 1)).getbands())
    data = bytes(rng.randrange(256) for _ in range(size[0] * size[1] * bands))
    return Image.frombytes(mode, size, data)


def fast_noise(mode, size, seed):
    bands = len(Image.new(mode, (1, 1)).getbands())
    return Image.frombytes(mode, size, random.Random(seed).randbytes(size[0] * size[1] * bands))


def smooth(size, seed):
    # Gradients plus noise: shrinking noise alone averages everything to grey.
    rng = random.Random(seed)
    w, h = size
    data = bytearray()
    for y in range(h):
        for x in range(w):
            data += bytes([(x * 255 // max(w - 1, 1) + rng.randrange(-40, 41)) % 256,
                           (y * 255 // max(h - 1, 1) + rng.randrange(-40, 41)) % 256,
                           ((x * y) % 256 + rng.randrange(-40, 41)) % 256])
    return Image.frombytes("RGB", size, bytes(data))


def png_rgb16(path, size, seed):
    rng = random.Random(seed)
    w, h = size
    raw = b"".join(b"\x00" + bytes(rng.randrange(256) for _ in range(w * 6)) for _ in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def png_interlaced(path, image):
    """An Adam7-interlaced 8-bit RGB PNG (Pillow writes none)."""
    w, h = image.size
    pixels = image.tobytes()
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    raw = b""
    for x0, y0, dx, dy in passes:
        for y in range(y0, h, dy):
            row = b"".join(pixels[(y * w + x) * 3:(y * w + x) * 3 + 3] for x in range(x0, w, dx))
            if row:
                raw += b"\x00" + row

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 1))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def jpeg_with_junk(data, marker, junk):
    """The JPEG `data` with `junk` inserted right after its first segment of `marker`."""
    pos = 2
    while data[pos + 1] != marker:
        pos += 2 + struct.unpack(">H", data[pos + 2:pos + 4])[0]
    end = pos + 2 + struct.unpack(">H", data[pos + 2:pos + 4])[0]
    return data[:end] + junk + data[end:]


def write_reference(path, out):
    rgb = Image.open(path).convert("RGB")
    with open(out, "wb") as f:
        f.write(struct.pack("<II", *rgb.size) + rgb.tobytes())


def images(out):
    size = (37, 23)
    made = {
        "rgb.png": noise("RGB", size, 1),
        "rgba.png": noise("RGBA", size, 2),
        "grey.png": noise("L", size, 3),
        "grey_alpha.png": noise("LA", size, 4),
        "bilevel.png": noise("L", size, 5).convert("1"),
        "photo.jpg": smooth(size, 6),
        "grey.jpg": noise("L", size, 7),
        "image.bmp": noise("RGB", size, 8),
        "image.tiff": noise("RGB", size, 9),
        "image.webp": noise("RGB", size, 10),
        "lossy.webp": smooth(size, 17),
        "alpha.webp": noise("RGBA", size, 18),
        "image.ppm": noise("RGB", size, 11),
    }
    for name, image in made.items():
        options = {"quality": 90} if name.endswith(".jpg") else {}
        if name.endswith(".webp"):
            options = {"lossless": True} if name == "image.webp" else {"quality": 80}
        image.save(os.path.join(out, name), **options)
    palette = noise("RGB", size, 12).quantize(16)
    palette.save(os.path.join(out, "palette.png"))
    palette.save(os.path.join(out, "palette_transparent.png"), transparency=3)
    rng = random.Random(13)
    values = [rng.randrange(600) for _ in range(size[0] * size[1])]
    grey16 = Image.frombytes("I;16", size, struct.pack("<%dH" % len(values), *values))
    grey16.save(os.path.join(out, "grey16.png"))
    png_rgb16(os.path.join(out, "rgb16.png"), size, 14)
    exif = Image.Exif()
    exif[0x0112] = 6  # orientation: rotate 90 degrees on display
    smooth(size, 15).save(os.path.join(out, "oriented.jpg"), quality=90, exif=exif)
    smooth(size, 19).save(os.path.join(out, "progressive.jpg"), quality=90, progressive=True)
    png_interlaced(os.path.join(out, "interlaced.png"), noise("RGB", size, 20))
    with open(os.path.join(out, "photo.jpg"), "rb") as f:
        photo = f.read()
    # stray bytes between two segments, which JPEG readers skip
    with open(os.path.join(out, "junk.jpg"), "wb") as f:
        f.write(jpeg_with_junk(photo, 0xE0, b"\0\0"))
    # an animation: its first frame is the image
    noise("RGB", size, 17).save(os.path.join(out, "animated.webp"), save_all=True,
                                append_images=[noise("RGB", size, 18)], duration=100)
    for name in sorted(os.listdir(out)):
        write_reference(os.path.join(out, name), os.path.join(out, name + ".rgb"))
    noise("P", size, 16).save(os.path.join(out, "image.gif"))
    smooth(size, 31).convert("CMYK").save(os.path.join(out, "cmyk.jpg"), quality=90)
    with open(os.path.join(out, "photo.jpg"), "rb") as f:
        data = f.read()
    with open(os.path.join(out, "truncated.jpg"), "wb") as f:
        f.write(data[: len(data) * 2 // 3])
    with open(os.path.join(out, "junk_truncated.jpg"), "wb") as f:
        junk = jpeg_with_junk(data, 0xC0, b"\0")
        f.write(junk[: len(junk) * 2 // 3])


FILTERS = {"bilinear": Image.BILINEAR, "bicubic": Image.BICUBIC, "lanczos": Image.LANCZOS}


def resize(out):
    inputs = {"noise_rgb": noise("RGB", (97, 61), 21), "smooth_rgb": smooth((640, 480), 22),
              "grey": noise("L", (33, 47), 23), "rgba": noise("RGBA", (50, 30), 24), "tiny": noise("RGB", (3, 2), 25),
              "frame": fast_noise("RGB", (1280, 720), 26), "plate": noise("RGB", (151, 41), 27),
              "odd_rgb": noise("RGB", (33, 17), 28), "wide_grey": noise("L", (301, 9), 29),
              "tall_rgba": noise("RGBA", (31, 77), 30)}
    # Shrinking, enlarging, one direction only, odd widths, and a camera frame to the detector's sizes.
    targets = {
        "noise_rgb": [(64, 64), (97, 61), (200, 130), (13, 7), (1, 1), (96, 60), (150, 20)],
        "smooth_rgb": [(640, 640), (320, 240), (213, 157), (99, 101), (1280, 37)],
        "grey": [(16, 16), (101, 7), (33, 94), (33, 20)],
        "rgba": [(17, 11), (120, 64), (50, 30), (50, 13)],
        "tiny": [(64, 64), (5, 1)],
        "frame": [(320, 320), (640, 640)],
        "plate": [(144, 48), (151, 48), (2, 41)],
        "odd_rgb": [(7, 9), (65, 3), (2, 40), (33, 35)],
        "wide_grey": [(31, 9), (29, 4), (640, 17)],
        "tall_rgba": [(9, 11), (31, 20), (66, 77)],
    }
    lines = []
    for name, image in inputs.items():
        source = name + ".png"
        image.save(os.path.join(out, source))
        for width, height in targets[name]:
            for filter_name, filter_id in FILTERS.items():
                result = f"{name}_{width}x{height}_{filter_name}.png"
                image.resize((width, height), filter_id).save(os.path.join(out, result))
                lines.append(f"{source} {result} {width} {height} {filter_name}")
    with open(os.path.join(out, "cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    {"images": images, "resize": resize}[sys.argv[1]](sys.argv[2])
