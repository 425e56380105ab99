#!/usr/bin/python3
"""End to end: every source converted by pictavert-cli to every target, each output read by
independent decoders and compared with an independent decode of the source.

Usage: conformance_test.py CLI CORPUS [--sample N] [--keep DIR] [--only TARGET,...]

Sources are the good files of the corpus (compared with their reference decode in ref/) and
a set generated here with Pillow, ImageMagick, netpbm, libtiff and OpenJPEG (compared with
Pillow's decode of the generated file). Each output is decoded by Pillow (by ImageMagick or
the codec's own tool where Pillow has no decoder), checked by ImageMagick and by the
format's own tool, and compared with the source's decode by its target's rule.

Every difference must match a row of KNOWN below (the one table of known differences); an
unexplained difference fails the test, and so does a file the table expects to convert that
fails. --sample N takes every Nth source (the sanitizer builds).
"""
import fnmatch
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops, ImageStat

MAGICK = "/usr/bin/convert"

# target: (rule, format tool, decoder). Rules:
#   exact    colours and alpha as the source's (colours only where a pixel is not fully
#            transparent)
#   opaque   colours where the source is opaque; alpha is not kept
#   lossy:N  mean colour difference at most N (where the source is opaque)
#   resized  written at sizes of its own (icons): the source scaled to the output's size,
#            mean colour difference at most 16, and transparency kept where there was some
#   palette  exact when the source has at most 256 colours and on/off alpha, else lossy 16
#   grey     the source's luminance (0.21 R + 0.71 G + 0.08 B), within 2; the file must be grey
#   bilevel  black and white only; dark pixels of the source must not come out all white
TARGETS = {
    "png": ("exact", "pngcheck", "pillow"),
    # Pillow decodes RLE4 wrongly (a carried BmpCompression=RLE writes it): ImageMagick decodes.
    "bmp": ("opaque", None, "magick"),
    "tif": ("exact", "tiffinfo", "pillow"),
    "tga": ("exact", "tgatoppm", "pillow"),
    "ico": ("resized", None, "pillow"),
    "pam": ("exact", "pamfile", "magick"),  # Pillow reads no P7
    "ppm": ("opaque", "pamfile", "pillow"),
    "pgm": ("grey", "pamfile", "pillow"),
    "pbm": ("bilevel", "pamfile", "pillow"),
    "wbmp": ("bilevel", None, "magick"),
    "fax": ("bilevel", "tiffinfo", "pillow"),
    "pcx": ("palette", "pcxtoppm", "pillow"),
    "gif": ("palette", "giftext", "pillow"),
    "jp2": ("exact", "opj_decompress", "pillow"),
    "j2k": ("exact", "opj_decompress", "magick"),
    "jpg": ("lossy:8", None, "pillow"),
    "webp": ("lossy:8", "dwebp", "pillow"),
    "avif": ("lossy:10", "avifdec", "magick"),
    "heic": ("lossy:10", "heif-convert", "magick"),
    "jxl": ("lossy:10", "djxl", "djxl"),
}
# Slow encoders: every SLOW_EVERY-th source only.
SLOW = {"avif": 6, "heic": 10, "jxl": 4}

# The known differences: (source pattern, target pattern, kind, reason). Source patterns
# match "folder/name" ("ico/*", "gen/rgba16.png"); kinds: failed (pictavert-cli refused),
# unreadable (an independent decoder refused the output), size, pixels, alpha, variant
# (the file is not the variant its target asks for), note (a file whose extension lies is
# not said to be read by its content); "*" any. Rows that belong to a change under way
# elsewhere name it in their reason ("(deep)", "(readers)"), so that change removes them.
KNOWN = [
    # Sources our readers decode otherwise than the reference, whatever the target.
    ("png/pngsuite_tbbn0g04.png", "*", "*", "the reference drops the tRNS key of grey files below 8 bits; we honour it"),
    ("png/libpng_gray-1-tRNS.png", "*", "*", "the reference drops the tRNS key of grey files below 8 bits; we honour it"),
    ("bmp/bmpsuite-*rgb16*.bmp", "*", "pixels", "5-bit samples widened by repeating their bits; the reference rounds"),
    ("bmp/bmpsuite-q_rgba32-1010102.bmp", "*", "pixels", "10-bit samples keep their top 8 bits; the reference rounds"),
    ("bmp/bmpsuite-q_rgba32-1010102.bmp", "*", "alpha", "2-bit alpha widened by repeating its bits; the reference shifts"),
    ("bmp/bmpsuite-*pal4rle*.bmp", "*", "pixels", "the reference decoder gets RLE4 wrong; ImageMagick agrees with ours"),
    ("bmp/bmpsuite-q_pal8rlecut.bmp", "*", "pixels", "the reference loses the rows after the delta codes; ours keeps them"),
    ("bmp/bmpsuite-q_rgb32-111110.bmp", "*", "alpha", "the reference takes the bits outside the masks as alpha 0"),
    ("gif/gdk_*.gif", "*", "*", "the first image does not cover its screen: the rest stays transparent, as browsers show it"),
    ("gif/gdk_invalid-colors.gif", "*", "pixels", "index 2 of a two-entry table loads as its low bit; the reference pads the table"),
    ("cur/awc_OCR_IBEAM.cur", "*", "*", "the reference decode is the largest entry; we read the first"),
    ("cur/pil_mask_L.cur", "*", "*", "the reference ignores the AND mask of palette cursors; we honour it"),
    ("ico/imrs_bmp_v5_with_icc.ico", "*", "alpha", "the colour profile sits where the AND rows would be; the reference reads it as a mask"),
    ("jp2/kimg_testcard_cmyk.jp2", "*", "*", "the reference takes the fourth component for alpha; we read the CMYK the file names"),
    ("jp2/ojd_issue559-eci-091-CIELab.jp2", "*", "failed", "CIELab JPEG 2000 is not read"),
    ("jp2/kimg_testcard_rgb16.jp2", "*", "pixels", "the reference wraps 16-bit samples; ours keeps the top 8 bits (deep)"),
    ("jp2/pil_16bit.cropped.j2k", "*", "pixels", "16-bit samples keep their top 8 bits; the reference rounds (deep)"),
    ("jp2/pil_9bit.j2k", "*", "pixels", "the reference wraps the largest 9-bit sample to 0"),
    ("jp2/ojd_p0_03.j2k", "*", "pixels", "the reference shifts 4-bit samples (15 -> 240); ours spreads them (15 -> 255)"),
    ("jp2/ojd_file9.jp2", "*", "pixels", "the reference shows palette indices; the JP2 palette is applied here"),
    ("jp2/ojd_issue411-ycc420.jp2", "*", "pixels", "the reference leaves the sub-sampled YCbCr unconverted"),
    ("jp2/ojd_p0_06.j2k", "*", "*", "the reference scrambles the differently sub-sampled components"),
    ("jp2/ojd_p1_01.j2k", "*", "size", "a sub-sampled component is spread over the image; the reference keeps its size"),
    ("jp2/pil_00r0_gray_l.jp2", "*", "size", "a sub-sampled component is spread over the image; the reference keeps its size"),
    ("jpeg/pil_pil_sample_cmyk.jpg", "*", "pixels", "CMYK made sRGB through the press profile; the reference uses the ink formula"),
    ("pcx/kimg_*rgba*.pcx", "*", "*", "a fourth plane (alpha) is left out: PCX loads carry no transparency"),
    ("pcx/kimg_Format_ARGB32.pcx", "*", "*", "a fourth plane (alpha) is left out: PCX loads carry no transparency"),
    ("pcx/kimg_mono.pcx", "*", "pixels", "the reference (ImageMagick) reads bit 1 as black; Pillow, netpbm and we as white"),
    ("pnm/*16*.pgm", "*", "pixels", "16-bit samples keep their high byte; the reference rounds (deep)"),
    ("tga/*16*.tga", "*", "pixels", "5-bit channels widened x8, not by bit replication (readers)"),
    ("tga/imrs_ucm8.tga", "*", "pixels", "5-bit colour-map entries widened x8, not by bit replication (readers)"),
    ("tga/kimg_colormapped.tga", "*", "*", "the fourth byte of 32-bit map entries is not alpha: the header has no alpha bits"),
    ("tga/pil_rgb32rle_top_right.tga", "*", "*", "the header declares no alpha bits, so the fourth byte is not alpha"),
    ("tiff/libtiff_logluv-3c-16b.tiff", "*", "failed", "SGI LogLuv compression is not decoded"),
    ("tiff/libtiff_minisblack-2c-8b-alpha.tiff", "*", "*", "the reference drops the associated alpha of grey and alpha; we keep it"),
    ("tiff/ltpic_caspian.tif", "*", "failed", "64-bit floating-point samples are not decoded"),
    ("tiff/ltpic_flower-minisblack-24.tif", "*", "failed", "24-bit samples are not decoded"),
    ("tiff/ltpic_flower-separated-planar-16.tif", "*", "pixels", "CMYK made sRGB through the press profile; the reference uses the ink formula"),
    ("tiff/pil_tiff_strip_cmyk_jpeg.tif", "*", "pixels", "CMYK made sRGB through the press profile; the reference uses the ink formula"),
    ("tiff/ltpic_ladoga.tif", "*", "pixels", "16-bit grey keeps its high byte; the reference rounds (deep)"),
    ("tiff/ltpic_text.tif", "*", "failed", "ThunderScan compression is not decoded"),
    ("tiff/ltpic_zackthecat.tif", "*", "failed", "old-style JPEG without an interchange stream is not decoded"),
    ("tiff/*int16*.tif", "*", "failed", "signed integer samples are not decoded"),
    ("tiff/pil_16bit.s.tif", "*", "failed", "signed integer samples are not decoded"),
    ("tiff/pil_hopper.Lab.tif", "*", "pixels", "CIELab rounds its own way from the byte-wide Lab values"),
    ("tiff/pil_old-style-jpeg-compression.tif", "*", "pixels", "our JPEG reader smooths the chroma; the reference does not"),
    ("tiff/qtif_*orientation*.tiff", "*", "*", "the reference is turned upright; the test keeps the stored order (--keep-orientation)"),
    ("tiff/tiffrs_BigTIFF.tif", "*", "failed", "BigTIFF is not read (readers)"),
    ("tiff/tiffrs_*f*.tif*", "*", "failed", "floating-point samples are not decoded"),
    ("tiff/tiffrs_hpredict-1c-12b.tiff", "*", "*", "the predictor is undone for 8- and 16-bit samples only"),
    ("wmf/*", "*", "size", "a metafile's size: the reference fits the drawing's extent, we take its window"),
    ("emf/e2s_test-153.emf", "*", "size", "the reference is cut to the bounds, not to the frame"),
    ("emf/uemf_*", "*", "size", "the frame rounds to a pixel less than the reference's"),
    # 16-bit samples made 8-bit by rounding (v x 255 + 32767) / 65535 where the target holds
    # 8 bits; the references keep the high byte (at most 1 apart).
    ("*16*", "*", "pixels", "16-bit samples rounded to 8 bits; the reference keeps the high byte"),
    ("*16*", "*", "alpha", "16-bit alpha rounded to 8 bits; the reference keeps the high byte"),
    ("gen/grey4.tif", "*", "pixels", "4-bit grey TIFF widened x16, not by bit replication (readers)"),
    # Decoders that differ on what we write.
    # The orientation tag travels with the pixels as stored; Pillow turns TIFFs it decodes
    # through libtiff's RGBA path by it.
    ("jpeg/exif_*", "fax", "size", "Pillow turns a TIFF by its orientation tag"),
    ("jpeg/exif_*", "tif", "*", "Pillow turns a TIFF by its orientation tag"),
    ("jpeg/pil_hopper_orientation_*", "tif", "*", "Pillow turns a TIFF by its orientation tag"),
    ("bmp/bmpsuite-q_pal8os2v2.bmp", "bmp", "pixels",
     "the source's OS/2 2.x header is written again; ImageMagick misreads it, Pillow reads it right"),
    ("jp2/ojd_p1_01.j2k", "ico", "*", "a sub-sampled component is spread over the image; the reference keeps its size"),
    ("jp2/pil_00r0_gray_l.jp2", "ico", "*", "a sub-sampled component is spread over the image; the reference keeps its size"),
    ("gif/faint_86-68.gif", "ico", "pixels", "each frame of the animation becomes an entry; Pillow shows the largest entry, not the first frame"),
    ("tiff/pil_multipage.tiff", "gif", "size", "pages of different sizes: the GIF screen takes the largest; the reference is the first page alone"),
    ("tiff/pil_multipage.tiff", "webp", "failed", "pages of different sizes cannot make one WebP animation: its frames share the first one's size"),
    ("gif/*", "webp", "unreadable", "an animation stays animated; dwebp decodes still files only"),
    ("ico/pil_python.ico", "gif", "size", "entries of different sizes: the GIF screen takes the largest; the reference is the first entry alone"),
    ("ico/pil_python.ico", "webp", "failed", "entries of different sizes cannot make one WebP animation: its frames share the first one's size"),
    ("jpeg/exif_landscape_6.jpg", "*", "pixels", "its Generic RGB profile is applied for targets that cannot hold it; the reference keeps the numbers"),
    # AVIF, HEIC and JPEG XL record the orientation as their own rotation, which their
    # decoders apply; the test keeps the stored pixels.
    ("jpeg/pil_hopper_orientation_*", "avif", "*", "the orientation is recorded as the file's own rotation, which avifdec applies"),
    ("jpeg/pil_hopper_orientation_*", "heic", "*", "the orientation is recorded as the file's own rotation, which the decoder applies"),
    ("jpeg/pil_hopper_orientation_*", "jxl", "*", "the orientation is recorded in the file, which djxl applies"),
    ("jpeg/exif_*", "avif", "*", "the orientation is recorded as the file's own rotation, which avifdec applies"),
    ("jpeg/exif_*", "heic", "*", "the orientation is recorded as the file's own rotation, which the decoder applies"),
    ("jpeg/exif_*", "jxl", "*", "the orientation is recorded in the file, which djxl applies"),
    ("png/pngsuite_tbrn2c08.png", "avif", "pixels", "a tiny sharp picture: AV1 at the default quality loses more than the bound"),
    ("png/pngsuite_s35n3p04.png", "heic", "pixels", "a tiny sharp picture: HEVC at the default quality loses more than the bound"),
    ("bmp/bmpsuite-g_pal8nonsquare.bmp", "heic", "pixels", "a small sharp picture: HEVC at the default quality loses more than the bound"),
    ("*", "jxl", "unreadable", "ImageMagick 6 has no JPEG XL reader here; djxl reads every output"),
    ("ico/pil_hopper_mask.ico", "j2k", "alpha", "ImageMagick drops the opacity of this grey code stream; opj_decompress keeps it"),
    ("*16*", "jp2", "*", "a 16-bit record is written with 16-bit components, which Pillow reads wrapped (deep)"),
    ("*16*", "j2k", "*", "a 16-bit record is written with 16-bit components (deep)"),
    # Targets with no room for what the picture holds.
    ("*", "jpg", "alpha", "JPEG has no alpha"),
    ("*", "pcx", "alpha", "PCX has no alpha"),
    ("*", "gif", "alpha", "GIF holds on/off transparency only"),
]

# Generated files whose extension lies: what the file's line must say they hold.
LIES = {"gen/png-named.pbm": "Portable Network Graphics", "gen/gif-named.jpg": "CompuServe Bitmap"}

# Source folders of the corpus whose reference decode is a vector renderer's: only whether
# the output is readable at the same size is checked.
DRAWN = {"wmf", "emf"}


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def rgba(im):
    """A Pillow image as RGBA."""
    if im.mode in ("I;16", "I;16B", "I"):
        im = im.point(lambda v: v / 257).convert("L")
    if im.mode == "P" and "transparency" in im.info:
        im = im.convert("RGBA")
    return im.convert("RGBA")


def pillow_decode(path, first_entry=False):
    im = Image.open(path)
    if first_entry and getattr(im, "ico", None) is not None:
        # The first entry in the file's order (Pillow sorts them largest first).
        with open(path, "rb") as f:
            head = f.read(22)
        im.size = (head[6] or 256, head[7] or 256)
    im.load()
    return im


def magick_decode(path):
    r = run([MAGICK, path + "[0]", "-depth", "8", "png:-"])
    if r.returncode != 0 or not r.stdout:
        raise RuntimeError(r.stderr.decode(errors="replace").strip()[:200] or "ImageMagick failed")
    return Image.open(io.BytesIO(r.stdout))


def djxl_decode(path, tmp):
    out = os.path.join(tmp, "djxl.png")
    r = run(["djxl", path, out])
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode(errors="replace").strip()[:200])
    return pillow_decode(out)


def tool_check(tool, path, tmp):
    """None when the format's own tool reads the file, else its complaint."""
    if tool is None or shutil.which(tool) is None:
        return None
    if tool == "pngcheck":
        r = run(["pngcheck", "-q", path])
    elif tool == "tiffinfo":
        r = run(["tiffinfo", "-D", path])
        if r.returncode == 0 and b"rror" in r.stderr:
            return r.stderr.decode(errors="replace").strip()[:200]
    elif tool == "giftext":
        r = run(["giftext", path])
    elif tool == "opj_decompress":
        r = run(["opj_decompress", "-i", path, "-o", os.path.join(tmp, "opj.ppm")])
        # A picture with alpha comes out as PAM; the extension only has to be one it knows.
        if r.returncode != 0:
            r = run(["opj_decompress", "-i", path, "-o", os.path.join(tmp, "opj.png")])
    elif tool in ("pamfile", "tgatoppm", "pcxtoppm"):
        with open(path, "rb") as f:
            r = run([tool], stdin=f)
    elif tool == "dwebp":
        r = run(["dwebp", path, "-o", os.path.join(tmp, "dwebp.png")])
    elif tool == "avifdec":
        r = run(["avifdec", path, os.path.join(tmp, "avifdec.png")])
    elif tool == "heif-convert":
        r = run(["heif-convert", path, os.path.join(tmp, "heif.png")])
    elif tool == "djxl":
        r = run(["djxl", path, os.path.join(tmp, "djxl2.png")])
    else:
        return None
    if r.returncode != 0:
        return (r.stderr or r.stdout).decode(errors="replace").strip()[:200] or tool + " failed"
    return None


def compare(rule, src, out, baseline=None):
    """A list of (kind, detail) differences between the source's and the output's decodes
    (RGBA Pillow images)."""
    if rule == "resized":
        # A picture made into an icon is fitted into the square with its aspect kept and a
        # transparent margin: the picture's part of the output is compared.
        ow, oh = out.size
        sw, sh = src.size
        scale = min(ow / sw, oh / sh)
        fw, fh = max(1, round(sw * scale)), max(1, round(sh * scale))
        x0, y0 = (ow - fw) // 2, (oh - fh) // 2
        if (fw, fh) != (ow, oh):
            out = out.crop((x0, y0, x0 + fw, y0 + fh))
        scaled = src.resize(out.size, Image.BILINEAR)
        # A black and white picture stays black and white at the icon's sizes, where its
        # detail moves: only its transparency is checked.
        bilevel = all(v in (0, 255) for _, v in out.convert("L").getcolors(256) or [(0, 1)])
        diffs = [] if bilevel else compare("lossy:16", scaled, out)
        if src.getchannel("A").getextrema()[0] < 128 and out.getchannel("A").getextrema()[0] == 255:
            diffs.append(("alpha", "the transparency is lost"))
        return diffs
    if src.size != out.size:
        return [("size", "%dx%d, expected %dx%d" % (out.size + src.size))]
    diffs = []
    kind, _, tol = rule.partition(":")
    sa, oa = src.getchannel("A"), out.getchannel("A")
    srgb, orgb = src.convert("RGB"), out.convert("RGB")
    opaque = sa.point(lambda v: 255 if v == 255 else 0)
    shown = sa.point(lambda v: 255 if v else 0)
    if kind == "palette":
        colours = Image.composite(src, Image.new("RGBA", src.size), shown).getcolors(256)
        binary = sa.getcolors(256) and all(v in (0, 255) for _, v in sa.getcolors(256))
        kind, tol = ("exact", "") if colours and binary else ("lossy", "16")
    diff = ImageChops.difference(srgb, orgb)
    if kind in ("exact", "opaque"):
        if kind == "exact":
            worst = ImageChops.difference(sa, oa).getextrema()[1]
            if worst:
                diffs.append(("alpha", "alpha differs by up to %d" % worst))
        where = shown if kind == "exact" else opaque
        d = ImageChops.multiply(diff, Image.merge("RGB", (where, where, where)))
        worst = max(hi for _, hi in d.getextrema())
        if worst:
            count = sum(n for n, v in d.convert("L").point(lambda v: 255 if v else 0).getcolors() if v)
            diffs.append(("pixels", "%d pixels differ, by up to %d" % (count, worst)))
    elif kind == "lossy":
        if opaque.getbbox():
            mean = sum(ImageStat.Stat(diff, opaque).mean) / 3
            limit = float(tol)
            if baseline:
                # Small sharp pictures lose more than photographs: the bound is also what
                # Pillow's own encoder loses on the same picture, with some room.
                # Our writers put transparent pixels on white first: so does the baseline.
                shown_rgb = Image.alpha_composite(Image.new("RGBA", src.size, (255, 255, 255, 255)), src).convert("RGB")
                buf = io.BytesIO()
                shown_rgb.save(buf, baseline, quality=75)
                ref = Image.open(buf).convert("RGB")
                limit = max(limit, 1.5 * sum(ImageStat.Stat(ImageChops.difference(srgb, ref), opaque).mean) / 3 + 2)
            if mean > limit:
                diffs.append(("pixels", "mean difference %.1f > %.1f" % (mean, limit)))
        if sa.getextrema()[0] == 255 and oa.getextrema()[0] != 255:
            diffs.append(("alpha", "an opaque picture came out with transparency"))
    elif kind == "grey":
        r, g, b = orgb.split()
        if ImageChops.difference(r, g).getbbox() or ImageChops.difference(g, b).getbbox():
            return [("variant", "the output is not grey")]
        # Grey is the luminance as the converter weighs it: 0.21 R + 0.71 G + 0.08 B.
        d = ImageChops.multiply(ImageChops.difference(srgb.convert("L", (0.21, 0.71, 0.08, 0)), r), opaque)
        worst = d.getextrema()[1]
        if worst > 2:
            diffs.append(("pixels", "grey differs from the luminance by up to %d" % worst))
    elif kind == "bilevel":
        grey = orgb.convert("L")
        if any(v not in (0, 255) for _, v in grey.getcolors(256) or [(0, 1)]):
            return [("variant", "the output is not black and white")]
        dark = ImageChops.multiply(srgb.convert("L").point(lambda v: 255 if v < 64 else 0), opaque)
        if dark.getbbox():
            white_on_dark = ImageChops.multiply(dark, grey)
            total = sum(n for n, v in dark.getcolors() if v)
            whites = sum(n for n, v in white_on_dark.getcolors() if v)
            if whites == total:
                diffs.append(("pixels", "every dark pixel came out white"))
    return diffs


def variant_check(target, path):
    """A complaint when the file is not the variant its extension asks for."""
    with open(path, "rb") as f:
        head = f.read(4)
    if target == "pgm" and head[:2] != b"P5":
        return "a .pgm file is %r, not P5" % head[:2]
    if target == "pbm" and head[:2] != b"P4":
        return "a .pbm file is %r, not P4" % head[:2]
    if target == "fax":
        r = run(["tiffinfo", path])
        if b"CCITT Group 3" not in r.stdout:
            return "a .fax file is not a G3 fax TIFF"
    return None


def generate(d):
    """Makes the generated sources in d; returns their paths. Tools that are missing leave
    their files out."""
    made = []
    w, h = 37, 23

    def put(name, im, **kw):
        p = os.path.join(d, name)
        im.save(p, **kw)
        made.append(p)
        return p

    rgb = Image.new("RGB", (w, h))
    rgb.putdata([((x * 7) % 256, (y * 11) % 256, (x * y) % 256) for y in range(h) for x in range(w)])
    rgba = rgb.copy()
    rgba.putalpha(Image.frombytes("L", (w, h), bytes(((x * 17 + y * 5) % 256) for y in range(h) for x in range(w))))
    onoff = rgb.copy()
    onoff.putalpha(Image.frombytes("L", (w, h), bytes((0 if (x + y) % 5 == 0 else 255) for y in range(h) for x in range(w))))
    grey = Image.frombytes("L", (w, h), bytes(((x * 5 + y * 3) % 256) for y in range(h) for x in range(w)))
    pal = rgb.quantize(16)
    bw = grey.point(lambda v: 255 if v > 127 else 0).convert("1")

    put("rgb.png", rgb)
    put("rgba.png", rgba)
    put("onoff.png", onoff)
    put("grey.png", grey)
    la = grey.copy()
    la.putalpha(onoff.getchannel("A"))
    put("greyalpha.png", la)
    put("pal16.png", pal)
    pt = pal.copy()
    pt.info["transparency"] = 3
    put("paltrns.png", pt, transparency=3)
    put("bw.png", bw)
    put("rgb.bmp", rgb)
    put("pal16.bmp", pal)
    put("bw.bmp", bw)
    put("rgb.tif", rgb)
    put("rgba.tif", rgba)
    put("grey.tif", grey)
    put("rgb.pcx", rgb)
    put("pal16.pcx", pal)
    put("rgb.tga", rgb)
    put("rgba.tga", rgba)
    put("rle.tga", rgb, compression="tga_rle")
    put("rgb.ppm", rgb)
    put("grey.pgm", grey)
    put("bw.pbm", bw)
    put("paltrns.gif", pt, transparency=3)
    put("rgb.jpg", rgb, quality=95)
    put("grey.jpg", grey, quality=95)
    put("rgba.webp", rgba, lossless=True)
    # A dark red frame round a white middle, and a solid dark red picture.
    frame = Image.new("RGB", (24, 24), (255, 255, 255))
    for y in range(24):
        for x in range(24):
            if x < 4 or y < 4 or x >= 20 or y >= 20:
                frame.putpixel((x, y), (128, 0, 0))
    put("redframe.png", frame)
    put("darkred.png", Image.new("RGB", (16, 16), (128, 0, 0)))
    # Files whose extension lies about their content.
    shutil.copy(os.path.join(d, "rgb.png"), os.path.join(d, "png-named.pbm"))
    made.append(os.path.join(d, "png-named.pbm"))
    shutil.copy(os.path.join(d, "paltrns.gif"), os.path.join(d, "gif-named.jpg"))
    made.append(os.path.join(d, "gif-named.jpg"))

    def tool(name, cmd, stdin=None):
        if shutil.which(cmd[0]) is None:
            return
        p = os.path.join(d, name)
        if stdin is not None:
            with open(stdin, "rb") as f, open(p, "wb") as o:
                ok = subprocess.run(cmd, stdin=f, stdout=o, stderr=subprocess.DEVNULL).returncode == 0
        else:
            ok = run(cmd + [p]).returncode == 0
        if ok and os.path.getsize(p) > 0:
            made.append(p)

    rgb_tif = os.path.join(d, "rgb.tif")
    tool("lzw.tif", ["tiffcp", "-c", "lzw", rgb_tif])
    tool("jpeg.tif", ["tiffcp", "-c", "jpeg", rgb_tif])
    tool("packbits.tif", ["tiffcp", "-c", "packbits", rgb_tif])
    tool("zip.tif", ["tiffcp", "-c", "zip", os.path.join(d, "rgba.tif")])
    bw_tif = put("bw.tif", bw)
    made.remove(bw_tif)
    tool("g4.tif", ["tiffcp", "-c", "g4", bw_tif])
    tool("g3.tif", ["tiffcp", "-c", "g3:2d", bw_tif])
    tool("rgb16.png", [MAGICK, os.path.join(d, "rgb.png"), "-depth", "16"])
    tool("rgba16.png", [MAGICK, os.path.join(d, "rgba.png"), "-depth", "16"])
    tool("grey16.pgm", [MAGICK, os.path.join(d, "grey.png"), "-depth", "16"])
    tool("grey4.tif", [MAGICK, os.path.join(d, "grey.png"), "-depth", "4"])
    tool("onoff.ico", [MAGICK, os.path.join(d, "onoff.png")])
    tool("rgba.ico", [MAGICK, os.path.join(d, "rgba.png")])
    tool("bw.wbmp", [MAGICK, os.path.join(d, "bw.png")])
    tool("plain.ppm", ["pnmtoplainpnm"], stdin=os.path.join(d, "rgb.ppm"))
    tool("rgb.jp2", ["opj_compress", "-i", os.path.join(d, "rgb.ppm"), "-o"])
    tool("grey.j2k", ["opj_compress", "-i", os.path.join(d, "grey.pgm"), "-o"])
    return made


class Source:
    def __init__(self, path, key, ref, drawn=False):
        self.path, self.key, self.ref, self.drawn = path, key, ref, drawn


def corpus_sources(corpus):
    out = []
    for folder in sorted(os.listdir(corpus)):
        fd = os.path.join(corpus, folder)
        if not os.path.isdir(fd):
            continue
        for name in sorted(os.listdir(fd)):
            p = os.path.join(fd, name)
            ref = os.path.join(fd, "ref", name + ".png")
            if os.path.isfile(p) and os.path.isfile(ref):
                # The reference of an icon is its largest entry; we read the first, which
                # Pillow decodes too.
                if folder == "ico":
                    ref = p
                out.append(Source(p, folder + "/" + name, ref, folder in DRAWN))
    return out


def known(key, target, kind):
    for sp, tp, k, reason in KNOWN:
        if fnmatch.fnmatch(kind, k) and fnmatch.fnmatch(key, sp) and fnmatch.fnmatch(target, tp):
            return (sp, tp, k, reason)
    return None


def main():
    args = sys.argv[1:]
    cli, corpus = args[0], args[1]
    sample = int(args[args.index("--sample") + 1]) if "--sample" in args else 1
    keep = args[args.index("--keep") + 1] if "--keep" in args else None
    only = args[args.index("--only") + 1].split(",") if "--only" in args else None
    helptext = run([cli, "--help"]).stdout.decode(errors="replace")
    offered = helptext.split("--target=EXT", 1)[-1].split("-o, --output", 1)[0].split()
    targets = [t for t in TARGETS if (not only or t in only) and t in offered]
    if not targets:
        print("SKIP: pictavert-cli offers none of the targets asked for")
        return 77
    work = keep or tempfile.mkdtemp(prefix="pv-conformance-")
    os.makedirs(work, exist_ok=True)
    gen = os.path.join(work, "gen")
    os.makedirs(gen, exist_ok=True)
    sources = [Source(p, "gen/" + os.path.basename(p), p) for p in generate(gen)]
    if os.path.isdir(corpus):
        sources += corpus_sources(corpus)
    else:
        print("no corpus at %s: generated sources only" % corpus)
    sources = sources[::sample]
    # The source names must not collide in one output folder: each source goes under an
    # index of its own.
    for i, s in enumerate(sources):
        s.stem = "%03d_%s" % (i, os.path.splitext(os.path.basename(s.path))[0].replace(".", "_"))
        link = os.path.join(work, "src", s.stem + os.path.splitext(s.path)[1])
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if not os.path.lexists(link):
            os.symlink(os.path.abspath(s.path), link)
        s.link = link

    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp, exist_ok=True)
    decoded = {}
    for s in sources:
        try:
            try:
                decoded[s.key] = rgba(pillow_decode(s.ref, first_entry=True))
            except Exception:  # noqa: BLE001 - Pillow reads no WBMP: ImageMagick does
                decoded[s.key] = rgba(magick_decode(s.ref))
        except Exception as e:  # noqa: BLE001 - a source no decoder reads is left out
            print("skip %s: no independent decode (%s)" % (s.key, e))

    problems = []
    used = set()
    checked = 0
    for target in targets:
        rule, tool, decoder = TARGETS[target]
        if decoder == "djxl" and shutil.which("djxl") is None:
            print("skip .%s: djxl is not installed" % target)
            continue
        every = SLOW.get(target, 1)
        chosen = [s for i, s in enumerate(sources) if i % every == 0 and s.key in decoded]
        outdir = os.path.join(work, "out-" + target)
        shutil.rmtree(outdir, ignore_errors=True)
        report = os.path.join(work, "report-" + target + ".jsonl")
        if os.path.exists(report):
            os.remove(report)
        r = run([cli, "-t", target, "-o", outdir, "-e", "overwrite", "--keep-orientation", "--report", report, "-j", "2"]
                + [s.link for s in chosen])
        lines = r.stderr.decode(errors="replace").splitlines()
        results = {}
        with open(report) as f:
            for line in f:
                j = json.loads(line)
                results[j["source"]] = j
        magick_read = set()
        if decoder != "magick":
            outs = [j["output"] for j in results.values() if j.get("output") and os.path.exists(j["output"])]
            for i in range(0, len(outs), 100):
                r = run(["identify", "-format", "%i\\n"] + [o + "[0]" for o in outs[i:i + 100]])
                magick_read.update(ln for ln in r.stdout.decode(errors="replace").splitlines())
        for s in chosen:
            res = results.get(s.link)
            note_line = next((ln for ln in lines if s.link in ln), "")

            def diff(kind, detail):
                k = known(s.key, target, kind)
                if k:
                    used.add(k)
                else:
                    problems.append("%s -> .%s: %s: %s" % (s.key, target, kind, detail))
                    print("DIFFERENCE " + problems[-1], flush=True)

            if res is None or res["outcome"] not in ("converted", "truncated"):
                diff("failed", (res or {}).get("reason") or note_line or "no result")
                continue
            checked += 1
            out = res["output"]
            if s.key in LIES and "holds a %s image" % LIES[s.key] not in note_line:
                diff("note", "the file's line does not say what it holds: " + note_line)
            try:
                if decoder == "pillow":
                    oim = pillow_decode(out)
                elif decoder == "magick":
                    oim = magick_decode(out)
                else:
                    oim = djxl_decode(out, tmp)
                o = rgba(oim)
            except Exception as e:  # noqa: BLE001 - the decoder's refusal is the finding
                diff("unreadable", "%s: %s" % (decoder, e))
                continue
            if decoder != "magick" and out not in magick_read:
                diff("unreadable", "ImageMagick cannot read it")
            complaint = tool_check(tool, out, tmp)
            if complaint:
                diff("unreadable", "%s: %s" % (tool, complaint))
            v = variant_check(target, out)
            if v:
                diff("variant", v)
            if s.drawn:
                if rule != "resized" and o.size != decoded[s.key].size:
                    diff("size", "%dx%d, expected %dx%d" % (o.size + decoded[s.key].size))
                continue
            baseline = {"jpg": "JPEG", "webp": "WEBP"}.get(target)
            for kind, detail in compare(rule, decoded[s.key], o, baseline):
                diff(kind, detail)

    print("%d sources, %d targets, %d outputs checked" % (len(sources), len(targets), checked))
    stale = [k for k in KNOWN if k not in used]
    for k in stale:
        print("known difference not seen in this run: %s -> %s %s (%s)" % k)
    print("%d unexplained differences" % len(problems))
    if not keep:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
