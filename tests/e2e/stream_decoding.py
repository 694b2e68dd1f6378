"""What a client does with the video frames of a display stream: the packet header, the decoder
configuration records (avcC for H.264, hvcC for HEVC), the access units with 4-byte lengths, and
the first picture decoded back to RGB (or every picture, to YUV 4:2:0) with the ffmpeg
command-line tool; the screen's own pixels the same way, and the PSNR of one against the other."""

import os
import re
import struct
import subprocess
import tempfile

KEYFRAME = 0x01
CODEC_CONFIG = 0x02


def video_packet(payload):
    """(streamID, flags, ptsMicros, data) of a video frame's payload."""
    stream_id, flags, pts = struct.unpack_from("<IBQ", payload)
    return stream_id, flags, pts, payload[13:]


def length_prefixed_units(data):
    units, at = [], 0
    while at + 4 <= len(data):
        (size,) = struct.unpack_from(">I", data, at)
        units.append(data[at + 4:at + 4 + size])
        at += 4 + size
    if at != len(data):
        raise AssertionError("access unit does not split into 4-byte length-prefixed units")
    return units


def avcc_parameter_sets(record):
    """The SPS and PPS of an avcC record (which must declare 4-byte lengths)."""
    if record[0] != 1 or record[4] & 3 != 3:
        raise AssertionError(f"not an avcC record with 4-byte lengths: {record[:6].hex()}")
    units, at = [], 5
    for mask in (0x1F, 0xFF):  # SPS count (low 5 bits), then PPS count
        count = record[at] & mask
        at += 1
        for _ in range(count):
            (size,) = struct.unpack_from(">H", record, at)
            units.append(record[at + 2:at + 2 + size])
            at += 2 + size
    return units


HEVC_VPS, HEVC_SPS, HEVC_PPS = 32, 33, 34


def hvcc_parameter_sets(record):
    """The NAL units of an hvcC record's arrays (which must declare 4-byte lengths), and the NAL
    unit types of its arrays in order."""
    if record[0] != 1 or record[21] & 3 != 3:
        raise AssertionError(f"not an hvcC record with 4-byte lengths: {record[:23].hex()}")
    units, types, at = [], [], 23
    for _ in range(record[22]):
        types.append(record[at] & 0x3F)
        (count,) = struct.unpack_from(">H", record, at + 1)
        at += 3
        for _ in range(count):
            (size,) = struct.unpack_from(">H", record, at)
            units.append(record[at + 2:at + 2 + size])
            at += 2 + size
    if at != len(record):
        raise AssertionError("hvcC record has bytes after its arrays")
    return units, types


def decode_first_picture(record, access_unit, width, height, codec="h264"):
    """RGB bytes of the first picture of a stream given as its decoder configuration record and
    one access unit; the picture must have the given size."""
    if codec == "h264":
        parameter_sets = avcc_parameter_sets(record)
    else:
        parameter_sets, _ = hvcc_parameter_sets(record)
    stream = b"".join(b"\x00\x00\x00\x01" + u for u in parameter_sets)
    stream += b"".join(b"\x00\x00\x00\x01" + u for u in length_prefixed_units(access_unit))
    out = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "h264" if codec == "h264" else "hevc", "-i", "pipe:0",
         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"],
        input=stream, capture_output=True, timeout=30, check=True).stdout
    if len(out) != width * height * 3:
        raise AssertionError(f"decoded {len(out)} bytes, expected {width}x{height} RGB")
    return out


def pixel(picture, width, x, y):
    at = (y * width + x) * 3
    return tuple(picture[at:at + 3])


def is_colour(rgb, name):
    """Whether an RGB triple is clearly red, green or blue after a lossy round trip."""
    r, g, b = rgb
    return {"red": r > 200 and g < 60 and b < 60,
            "green": g > 200 and r < 60 and b < 60,
            "blue": b > 200 and r < 60 and g < 60}[name]


def decode_last_picture(record, access_units, width, height):
    """YUV 4:2:0 bytes of the last picture of an H.264 stream given as its avcC record and its
    access units from a key frame on."""
    stream = b"".join(b"\x00\x00\x00\x01" + u for u in avcc_parameter_sets(record))
    for unit in access_units:
        stream += b"".join(b"\x00\x00\x00\x01" + u for u in length_prefixed_units(unit))
    out = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "h264", "-i", "pipe:0", "-f", "rawvideo", "-pix_fmt",
         "yuv420p", "pipe:1"], input=stream, capture_output=True, timeout=60, check=True).stdout
    size = width * height * 3 // 2
    if len(out) < size or len(out) % size:
        raise AssertionError(f"decoded {len(out)} bytes, not whole {width}x{height} pictures")
    return out[-size:]


def grab_screen(width, height):
    """The X server's own pixels of the screen's top left width x height (no pointer), as
    YUV 4:2:0 converted the way the host converts them (BT.601, no filtering)."""
    return subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
         f"{width}x{height}", "-i", os.environ["DISPLAY"], "-frames:v", "1", "-vf",
         "scale=flags=neighbor", "-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1"],
        capture_output=True, timeout=60, check=True).stdout


def psnr(picture, reference, width, height, crop=None):
    """The PSNR (dB, all planes; inf when equal) of two YUV 4:2:0 pictures, over `crop`
    ((x, y, w, h), even numbers) when given."""
    with tempfile.TemporaryDirectory() as folder:
        files = []
        for n, data in enumerate((picture, reference)):
            files.append(os.path.join(folder, f"{n}.yuv"))
            with open(files[-1], "wb") as f:
                f.write(data)
        raw = ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-video_size", f"{width}x{height}"]
        cut = f"crop={crop[2]}:{crop[3]}:{crop[0]}:{crop[1]}," if crop else ""
        out = subprocess.run(
            ["ffmpeg", "-v", "info", "-nostats", *raw, "-i", files[0], *raw, "-i", files[1],
             "-lavfi", f"[0:v]{cut}null[a];[1:v]{cut}null[b];[a][b]psnr", "-f", "null", "-"],
            capture_output=True, text=True, timeout=60, check=True).stderr
    found = re.search(r"PSNR y:\S+ u:\S+ v:\S+ average:(\S+)", out)
    if not found:
        raise AssertionError(f"no PSNR from ffmpeg: {out[-500:]}")
    return float(found.group(1))
