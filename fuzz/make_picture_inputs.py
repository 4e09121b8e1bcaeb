#!/usr/bin/env python3
"""Writes the hand-made inputs of the photo and picture targets into fuzz/regressions/: JPEG files
as cameras and phones write them (made from corpus/photo/seed.jpg), small files of each format the
decoder opens that claim a picture of hundreds of megapixels, files whose header is honest but
whose decoding costs far more than their picture, formats the decoder does not read, pictures with
what tools put beside them (an orientation, XMP, later pages) and PAM files of every kind, and
face network files whose outputs are NaN, infinite or far away. The files are committed; run this again
only to change them.

The seeds in corpus/photo/ (and their copies in corpus/picture/) were written by OpenCV 4.6's
imwrite, a 40 x 32 picture in each format it writes.
"""
import os
import struct
import sys
import zlib

from make_inputs import AVERAGE_POOL_2D, CONV_2D, RESHAPE, VALID, Model, conv_opts, f32, pool_opts

HERE = os.path.dirname(os.path.abspath(__file__))


# ---------------------------------------------------------------------------------------------
# JPEG files from a clean one (SOI, then a JFIF APP0 segment).

def jpeg_variants():
    with open(os.path.join(HERE, "corpus", "photo", "seed.jpg"), "rb") as f:
        jpg = f.read()
    assert jpg[6:10] == b"JFIF"
    after_app0 = 4 + struct.unpack(">H", jpg[4:6])[0]
    preview = jpg  # phones append a preview picture after their own records
    cut = jpg[: len(jpg) * 2 // 3]
    return {
        "jfif_revision_2_01.jpg": jpg[:11] + bytes([2, 1]) + jpg[13:],
        "stray_bytes_before_marker.jpg": jpg[:after_app0] + b"\0\0" + jpg[after_app0:],
        "trailing_data_after_end.jpg": jpg + b"MPF\0" + b"\x5a" * 4092 + preview,
        "truncated.jpg": cut,
        "truncated_with_end_marker.jpg": cut + b"\xff\xd9",
    }


# ---------------------------------------------------------------------------------------------
# Files that claim w x h with little or no pixel data behind the header.

def tiff(w, h, big_endian=False, bigtiff=False):
    e = ">" if big_endian else "<"
    out = (b"MM" if big_endian else b"II") + struct.pack(e + "H", 43 if bigtiff else 42)
    out += struct.pack(e + "HHQ", 8, 0, 16) if bigtiff else struct.pack(e + "I", 8)
    data_at = 16 + 8 + 9 * 20 + 8 if bigtiff else 8 + 2 + 9 * 12 + 4
    entries = [(256, 4, w), (257, 4, h), (258, 3, 8), (259, 3, 1), (262, 3, 1), (273, 4, data_at), (277, 3, 1),
               (278, 4, h), (279, 4, 16)]
    out += struct.pack(e + ("Q" if bigtiff else "H"), len(entries))
    for tag, typ, v in entries:
        value = struct.pack(e + "H", v) + b"\0\0" if typ == 3 else struct.pack(e + "I", v)
        if bigtiff:
            out += struct.pack(e + "HHQ", tag, typ, 1) + value + b"\0\0\0\0"
        else:
            out += struct.pack(e + "HHI", tag, typ, 1) + value
    out += bytes(8 if bigtiff else 4)
    return out + b"\x80" * 16


def webp(w, h):
    chunk = b"VP8X" + struct.pack("<I", 10) + bytes(4) + (w - 1).to_bytes(3, "little") + (h - 1).to_bytes(3, "little")
    lossless = b"VP8L" + struct.pack("<I", 5) + b"\x2f" + struct.pack("<I", (w - 1) | ((h - 1) << 14)) + b"\0"
    body = b"WEBP" + chunk + lossless
    return b"RIFF" + struct.pack("<I", len(body)) + body


def bmp(w, h):
    return b"BM" + struct.pack("<IIIIiiHHI", 54, 0, 54, 40, w, h, 1, 24, 0) + bytes(20)


def sun_raster(w, h):
    return struct.pack(">8I", 0x59A66A95, w, h, 24, w * 3, 1, 0, 0) + b"\x40" * 12


def j2k(w, h):
    siz = struct.pack(">HHIIIIIIIIH", 41, 0, w, h, 0, 0, w, h, 0, 0, 1) + bytes([7, 1, 1])
    return b"\xff\x4f\xff\x51" + siz + b"\xff\xd9"


def jp2(w, h):
    cs = j2k(w, h)
    ihdr = struct.pack(">I4sIIH4B", 22, b"ihdr", h, w, 1, 7, 7, 0, 0)
    return (b"\0\0\0\x0cjP  \r\n\x87\n" + struct.pack(">I", 20) + b"ftypjp2 " + bytes(4) + b"jp2 " +
            struct.pack(">I", 8 + len(ihdr)) + b"jp2h" + ihdr + struct.pack(">I", 8 + len(cs)) + b"jp2c" + cs)


def exr(w, h):
    def attr(name, typ, value):
        return name + b"\0" + typ + b"\0" + struct.pack("<I", len(value)) + value
    box = struct.pack("<4i", -5, 7, -5 + w - 1, 7 + h - 1)
    return (b"\x76\x2f\x31\x01\x02\0\0\0" + attr(b"compression", b"compression", b"\0") +
            attr(b"dataWindow", b"box2i", box) + attr(b"displayWindow", b"box2i", box) + b"\0")


def claims():
    w, h = 30000, 20000
    return {
        "claim_600mp.tif": tiff(w, h),
        "claim_600mp_big_endian.tif": tiff(w, h, big_endian=True),
        "claim_600mp_bigtiff.tif": tiff(w, h, bigtiff=True),
        "claim_268mp.webp": webp(16384, 16384),
        "claim_600mp.bmp": bmp(w, h),
        "claim_600mp.ppm": b"P6\n# claims\n%d %d\n255\n" % (w, h) + b"\x40" * 12,
        "claim_600mp.pam": b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" % (w, h) + b"\x40" * 12,
        "claim_600mp.pfm": b"PF\n%d %d\n-1.0\n" % (w, h) + bytes(24),
        "claim_600mp.ras": sun_raster(w, h),
        "claim_600mp.hdr": b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (h, w) + b"\x80" * 16,
        "claim_600mp.j2k": j2k(w, h),
        "claim_600mp.jp2": jp2(w, h),
        "claim_600mp.exr": exr(w, h),
    }


# ---------------------------------------------------------------------------------------------
# Honest headers, costly decoding (made from corpus/photo/progressive.jpg where a JPEG is needed).

def jpeg_segments(jpg):
    """(offset, marker code) of each marker up to the end marker; scans' data stepped over."""
    at, out = 2, []
    while at + 2 <= len(jpg):
        assert jpg[at] == 0xFF
        code = jpg[at + 1]
        out.append((at, code))
        if code == 0xD9:
            break
        at += 2 + struct.unpack(">H", jpg[at + 2:at + 4])[0]
        if code == 0xDA:
            while not (jpg[at] == 0xFF and jpg[at + 1] != 0 and not 0xD0 <= jpg[at + 1] <= 0xD7):
                at += 1
    return out


def jpeg_with_empty_scans(jpg, extra):
    """The progressive JPEG with `extra` more AC scans of its first component that send nothing:
    one run of empty blocks over all of them (EOBn), coded by a table of that one code."""
    segments = jpeg_segments(jpg)
    sof = next(at for at, code in segments if code == 0xC2)
    h, w, n = struct.unpack(">HHB", jpg[sof + 5:sof + 10])
    samplings = [jpg[sof + 10 + 3 * i + 1] for i in range(n)]
    hmax, vmax = max(s >> 4 for s in samplings), max(s & 15 for s in samplings)
    cw, ch = -(-w * (samplings[0] >> 4) // hmax), -(-h * (samplings[0] & 15) // vmax)
    blocks = -(-cw // 8) * -(-ch // 8)
    r = blocks.bit_length() - 1  # EOBr: a run of 2^r + r extra bits
    assert r <= 14
    # No restart markers from here on (the seed has them), and a table of the one code.
    table = b"\xff\xdd\x00\x04\x00\x00" + b"\xff\xc4\x00\x14\x11" + bytes([1] + [0] * 15) + bytes([r << 4])
    bits = "0" + (format(blocks - (1 << r), "0%db" % r) if r else "")
    bits += "1" * (-len(bits) % 8)
    data = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)).replace(b"\xff", b"\xff\x00")
    scan = b"\xff\xda\x00\x08\x01" + bytes([jpg[sof + 10], 0x01, 0x01, 0x3F, 0x00]) + data
    end = segments[-1][0]
    return jpg[:end] + table + scan * extra + b"\xff\xd9"


def jpeg_cut_after_scans(jpg, keep):
    starts = [at for at, code in jpeg_segments(jpg) if code == 0xDA]
    return jpg[:starts[keep]] + b"\xff\xd9"


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_with_long_zlib(w, h, extra):
    """A black RGB PNG whose zlib stream runs on for `extra` zero bytes after its rows."""
    z = zlib.compressobj(9)
    body = z.compress(bytes(h * (1 + 3 * w)))
    piece = bytes(1 << 20)
    for _ in range(extra >> 20):
        body += z.compress(piece)
    body += z.flush()
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            png_chunk(b"IDAT", body) + png_chunk(b"IEND", b""))


def tiff_with_one_tile(w, h, tile_w, tile_h, compression, tile):
    data_at = 8 + 2 + 10 * 12 + 4
    entries = [(256, 4, w), (257, 4, h), (258, 3, 8), (259, 3, compression), (262, 3, 1), (277, 3, 1),
               (322, 4, tile_w), (323, 4, tile_h), (324, 4, data_at), (325, 4, len(tile))]
    out = b"II" + struct.pack("<HI", 42, 8) + struct.pack("<H", len(entries))
    for tag, typ, v in entries:
        out += struct.pack("<HHI", tag, typ, 1) + (struct.pack("<HH", v, 0) if typ == 3 else struct.pack("<I", v))
    return out + bytes(4) + tile


def exr_with_short_attribute(w, h, claim):
    """An OpenEXR header whose displayWindow declares 0 bytes: the library reads 16 all the same
    and takes what follows them for an attribute of `claim` bytes, which it allocates."""
    def attr(name, typ, value, declared=None):
        return name + b"\0" + typ + b"\0" + struct.pack("<I", len(value) if declared is None else declared) + value
    chlist = b"Y\0" + struct.pack("<IIii", 1, 0, 1, 1) + b"\0"
    box = struct.pack("<4i", 0, 0, w - 1, h - 1)
    inner = b"\x20" * 8 + b"z\0zz\0" + struct.pack("<I", claim)
    head = (b"\x76\x2f\x31\x01\x02\0\0\0" + attr(b"channels", b"chlist", chlist) +
            attr(b"compression", b"compression", b"\0") + attr(b"dataWindow", b"box2i", box) +
            attr(b"displayWindow", b"box2i", b"", 0) + attr(b"a", b"b", inner) +
            attr(b"lineOrder", b"lineOrder", b"\0") + attr(b"pixelAspectRatio", b"float", struct.pack("<f", 1)) +
            attr(b"screenWindowCenter", b"v2f", bytes(8)) + attr(b"screenWindowWidth", b"float", struct.pack("<f", 1)) +
            b"\0")
    lines_at = len(head) + 8 * h
    table = b"".join(struct.pack("<Q", lines_at + y * (8 + 2 * w)) for y in range(h))
    lines = b"".join(struct.pack("<ii", y, 2 * w) + bytes(2 * w) for y in range(h))
    return head + table + lines


def costly():
    with open(os.path.join(HERE, "corpus", "photo", "progressive.jpg"), "rb") as f:
        progressive = f.read()
    heic = struct.pack(">I", 24) + b"ftypheic" + bytes(4) + b"mif1heic"
    return {
        "tiff_tile_16384x16368_for_64x64.tif": tiff_with_one_tile(64, 64, 16384, 16368, 50000, b"\x28" * 64),
        "jpeg_1000_empty_scans.jpg": jpeg_with_empty_scans(progressive, 1000),
        "png_zlib_runs_on_16_mib.png": png_with_long_zlib(16, 16, 16 << 20),
        "exr_display_window_of_0_bytes.exr": exr_with_short_attribute(16, 16, 0x50000000),
        "jpeg_progressive_cut_after_2_scans.jpg": jpeg_cut_after_scans(progressive, 2),
        "gif89a.gif": b"GIF89a" + struct.pack("<HH", 40, 32) + b"\x80\0\0" + bytes(51),
        "heic_brand.heic": heic + bytes(40),
    }


# ---------------------------------------------------------------------------------------------
# Pictures with what tools put beside them, and PAM files (made from the seeds of corpus/photo/).

def exif_record(orientation):
    """A big-endian Exif record (a TIFF structure) whose one entry is the orientation."""
    return b"MM\0\x2a" + struct.pack(">IHHHIHHI", 8, 1, 0x0112, 3, 1, orientation, 0, 0)


def png_with_chunk(png, kind, data, before=b"IDAT"):
    at = 8
    while png[at + 4:at + 8] != before:
        at += 12 + struct.unpack(">I", png[at:at + 4])[0]
    return png[:at] + png_chunk(kind, data) + png[at:]


def webp_with_exif(lossless, exif):
    """A lossless WebP (VP8L) as an extended one (VP8X) with an EXIF chunk after the picture."""
    bits = struct.unpack("<I", lossless[21:25])[0]
    w, h = (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
    vp8x = b"VP8X" + struct.pack("<II", 10, 0x08) + (w - 1).to_bytes(3, "little") + (h - 1).to_bytes(3, "little")
    body = b"WEBP" + vp8x + lossless[12:] + b"EXIF" + struct.pack("<I", len(exif)) + exif + bytes(len(exif) % 2)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def jpeg_with_extended_xmp(jpg, pieces):
    """`pieces` APP1 segments of extended XMP (65,000 bytes each) after the APP0 segment."""
    ext = b"http://ns.adobe.com/xmp/extension/\0"
    total = pieces * 65000
    segs = b"".join(b"\xff\xe1" + struct.pack(">H", 2 + len(ext) + 40 + 65000) + ext + b"0123456789ABCDEF" * 2 +
                    struct.pack(">II", total, i * 65000) + b"x" * 65000 for i in range(pieces))
    after = 4 + struct.unpack(">H", jpg[4:6])[0]
    return jpg[:after] + segs + jpg[after:]


def pam(w, h, depth, maxval, tuple_type, samples):
    head = b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\n" % (w, h, depth, maxval)
    if tuple_type:
        head += b"TUPLTYPE " + tuple_type + b"\n"
    return head + b"ENDHDR\n" + bytes(samples)


def netpbm(magic, w, h, maxval, samples):
    """A PGM or PPM: samples as text (P2, P3, one row a line) or bytes (two big-endian over 255)."""
    head = magic + b"\n%d %d\n%d\n" % (w, h, maxval)
    if magic in (b"P2", b"P3"):
        per_row = len(samples) // h
        return head + b"".join(b" ".join(b"%d" % v for v in samples[y * per_row:(y + 1) * per_row]) + b"\n"
                               for y in range(h))
    return head + b"".join(struct.pack(">H", v) if maxval > 255 else bytes([v]) for v in samples)


def tiff_pages(sizes):
    """A little-endian grey TIFF of one uncompressed strip a page, a page of each w x h."""
    out = bytearray(b"II\x2a\0" + struct.pack("<I", 8))
    for i, (w, h) in enumerate(sizes):
        at = len(out)
        data_at = at + 2 + 9 * 12 + 4
        nxt = data_at + w * h if i + 1 < len(sizes) else 0
        entries = [(256, 4, w), (257, 4, h), (258, 3, 8), (259, 3, 1), (262, 3, 1), (273, 4, data_at), (277, 3, 1),
                   (278, 4, h), (279, 4, w * h)]
        out += struct.pack("<H", len(entries))
        for tag, typ, v in entries:
            out += struct.pack("<HHI", tag, typ, 1) + (struct.pack("<HH", v, 0) if typ == 3 else struct.pack("<I", v))
        out += struct.pack("<I", nxt)
        out += bytes((x * 7 + i * 40) % 256 for x in range(w * h))
    return bytes(out)


def tagged():
    def seed(name):
        with open(os.path.join(HERE, "corpus", "photo", name), "rb") as f:
            return f.read()
    png, jpg, lossless, progressive = seed("seed.png"), seed("seed.jpg"), seed("lossless.webp"), seed("progressive.jpg")
    starts = [at for at, code in jpeg_segments(progressive) if code == 0xDA]
    rgb = [(x * 37 + c * 90) % 256 for x in range(6) for c in range(3)]
    return {
        "png_exif_orientation_6.png": png_with_chunk(png, b"eXIf", exif_record(6)),
        "png_exif_after_the_data.png": png_with_chunk(png, b"eXIf", exif_record(8), before=b"IEND"),
        "webp_exif_orientation_6.webp": webp_with_exif(lossless, exif_record(6)),
        "png_xmp_chunk.png": png_with_chunk(png, b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" + b"<x:xmpmeta/>" + b" " * 100000),
        "jpeg_extended_xmp.jpg": jpeg_with_extended_xmp(jpg, 3),
        # The libjpeg script's first 6 scans: every coefficient's last bit left out, by design.
        "jpeg_script_ending_at_al_1.jpg": progressive[:starts[6]] + b"\xff\xd9",
        "jpeg_progressive_cut_after_2_scans_file_ends.jpg": progressive[:starts[2]],
        "tiff_three_pages.tif": tiff_pages([(8, 6), (64, 48), (32, 32)]),
        "pam_rgb.pam": pam(3, 2, 3, 255, b"RGB", rgb),
        "pam_rgb_alpha.pam": pam(3, 2, 4, 255, b"RGB_ALPHA", [v for i in range(6) for v in rgb[3 * i:3 * i + 3] + [255]]),
        "pam_maxval_1000.pam": pam(3, 2, 3, 1000, b"RGB", [b for v in rgb for b in struct.pack(">H", v * 1000 // 255)]),
        "pam_blackandwhite.pam": pam(3, 2, 1, 1, b"BLACKANDWHITE", [1, 0, 1, 0, 0, 1]),
        "pam_data_ends_early.pam": pam(3, 2, 3, 255, b"RGB", rgb[:10]),
        "pam_cmyk.pam": pam(3, 2, 4, 255, b"CMYK", [(x * 53 + c * 70) % 256 for x in range(6) for c in range(4)]),
        "pam_unknown_tuple_type.pam": pam(3, 2, 3, 255, b"YCbCr", rgb),
        "pam_grayscale_with_depth_3.pam": pam(3, 2, 3, 255, b"GRAYSCALE", rgb),
        "pam_grayscale_alpha.pam": pam(3, 2, 2, 255, b"GRAYSCALE_ALPHA", [v for x in range(6) for v in (rgb[x], 255)]),
        "pam_depth_4_without_tuple_type.pam": pam(3, 2, 4, 255, b"",
                                                  [v for i in range(6) for v in rgb[3 * i:3 * i + 3] + [255]]),
        "ppm_maxval_1.ppm": netpbm(b"P6", 3, 2, 1, [v & 1 for v in rgb]),
        "pgm_maxval_15.pgm": netpbm(b"P5", 3, 2, 15, [v % 16 for v in rgb[:6]]),
        "ppm_maxval_1000.ppm": netpbm(b"P6", 3, 2, 1000, [v * 1000 // 255 for v in rgb]),
        "pgm_maxval_65535.pgm": netpbm(b"P5", 3, 2, 65535, [v * 257 for v in rgb[:6]]),
        "ppm_text_maxval_1000.ppm": netpbm(b"P3", 3, 2, 1000, [v * 1000 // 255 for v in rgb]),
        "pgm_text_maxval_15.pgm": netpbm(b"P2", 3, 2, 15, [v % 16 for v in rgb[:6]]),
        "ppm_data_ends_early.ppm": netpbm(b"P6", 3, 2, 1000, [v * 1000 // 255 for v in rgb])[:-5],
        "ppm_text_sample_not_a_number.ppm": netpbm(b"P3", 3, 2, 255, rgb).replace(b" 90 ", b" 9x "),
        "pgm_maxval_70000.pgm": netpbm(b"P5", 3, 2, 70000, [v * 257 for v in rgb[:6]]),
    }


# ---------------------------------------------------------------------------------------------
# Face networks whose outputs are constants (zero weights, the values in the biases).

def grid_points():
    out = []
    for i in range(468):
        out += [40.0 + (i % 26) * 4.5, 40.0 + (i // 26) * 6.0, 0.0]
    return out


def landmarker(points, flag):
    m = Model()
    x = m.tensor([1, 192, 192, 3], name="input")
    mean = m.op(AVERAGE_POOL_2D, [x], [1, 1, 1, 3], opts=pool_opts(VALID, 192, 192))
    pts = m.op(CONV_2D, [mean, m.tensor([1404, 1, 1, 3], f32([0.0] * 4212)), m.tensor([1404], f32(points))],
               [1, 1, 1, 1404], opts=conv_opts(VALID, 1))
    face = m.op(CONV_2D, [mean, m.tensor([1, 1, 1, 3], f32([0.0] * 3)), m.tensor([1], f32([flag]))], [1, 1, 1, 1],
                opts=conv_opts(VALID, 1))
    m.inputs, m.outputs = [x], [pts, face]
    return m.bytes()


def detector(box, score):
    m = Model()
    x = m.tensor([1, 192, 192, 3], name="input")
    grid = m.op(AVERAGE_POOL_2D, [x], [1, 48, 48, 3], opts=pool_opts(VALID, 4, 4))
    b = m.op(CONV_2D, [grid, m.tensor([16, 1, 1, 3], f32([0.0] * 48)), m.tensor([16], f32(box))], [1, 48, 48, 16],
             opts=conv_opts(VALID, 1))
    boxes = m.op(RESHAPE, [b], [1, 2304, 16], vec_opts={0: [1, 2304, 16]})
    s = m.op(CONV_2D, [grid, m.tensor([1, 1, 1, 3], f32([0.0] * 3)), m.tensor([1], f32([score]))], [1, 48, 48, 1],
             opts=conv_opts(VALID, 1))
    scores = m.op(RESHAPE, [s], [1, 2304, 1], vec_opts={0: [1, 2304, 1]})
    m.inputs, m.outputs = [x], [boxes, scores]
    return m.bytes()


def networks():
    nan, inf = float("nan"), float("inf")
    nan_points = grid_points()
    for i in range(0, len(nan_points), 7):
        nan_points[i] = nan
    far_points = grid_points()
    far_points[150] = 1e30
    small = [0, 0, 2, 2, -1, 0, 1, 0, 0, 0, 0, 1, -1, 0, 1, 0]
    return {
        "landmarker_nan_points.tflite": landmarker(nan_points, 8.0),
        "landmarker_far_points.tflite": landmarker(far_points, 8.0),
        "landmarker_infinite_flag.tflite": landmarker(grid_points(), inf),
        "detector_nan_boxes.tflite": detector([nan] * 16, 6.0),
        "detector_nan_score.tflite": detector(small, nan),
        "detector_every_anchor.tflite": detector(small, 6.0),
    }


def main():
    out = os.path.join(HERE, "regressions")
    for files in (jpeg_variants(), claims(), costly(), tagged(), networks()):
        for name, data in files.items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
