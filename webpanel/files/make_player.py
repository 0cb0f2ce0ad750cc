#!/usr/bin/env python3
"""Assembles quillmoor.swf, the Flash movie that plays a stream inside the panel's pages for
browsers whose audio element cannot decode it. Run it in this folder to write quillmoor.swf
again; the build embeds the written file.

The movie is one frame of ActionScript 1 byte code whose source is the program below. Pages call
two functions through ExternalInterface: jQuillPlay(uri) plays the stream at that path of the
same server, asked for as FLV (query "flv=y"), and jQuillStop() stops it. The code takes a few
hundred bytes; the file is brought to its fixed size with a binary data tag of filler that no
code reads."""

import hashlib
import struct
import zlib

VERSION = 12
SIZE = 71810  # bytes of the compressed file
STAGE_TWIPS = 200  # 10 by 10 pixels; pages embed it at 0 by 0
FRAME_RATE = 24
BACKGROUND = (0xEB, 0xEB, 0xFF)
FILLER_SEED = b"Quillmoor stream player filler"
METADATA = (
    '<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
    '<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/">'
    "<dc:title>Quillmoor stream player</dc:title>"
    "<dc:description>Plays a stream of this server as FLV for the panel's pages."
    "</dc:description></rdf:Description></rdf:RDF>"
)

# Tag codes.
END, SHOW_FRAME, SET_BACKGROUND_COLOR, DO_ACTION = 0, 1, 9, 12
FILE_ATTRIBUTES, METADATA_TAG, DEFINE_BINARY_DATA = 69, 77, 87
USE_NETWORK, HAS_METADATA = 0x01, 0x10

# Action codes.
A_END, A_STOP, A_NOT, A_POP = 0x00, 0x07, 0x12, 0x17
A_GET_VARIABLE, A_DEFINE_LOCAL, A_CALL_FUNCTION = 0x1C, 0x3C, 0x3D
A_NEW_OBJECT, A_ADD2, A_GET_MEMBER, A_SET_MEMBER, A_CALL_METHOD = 0x40, 0x47, 0x4E, 0x4F, 0x52
A_PUSH, A_IF, A_DEFINE_FUNCTION = 0x96, 0x9D, 0x9B
NULL = object()


def action(code, data=b""):
    if code < 0x80:
        return bytes([code])
    return bytes([code]) + struct.pack("<H", len(data)) + data


def push(*values):
    data = b""
    for value in values:
        if value is NULL:
            data += b"\x02"
        elif isinstance(value, int):
            data += b"\x07" + struct.pack("<i", value)
        else:
            data += b"\x00" + value.encode() + b"\0"
    return action(A_PUSH, data)


def get(name):
    """The value of a variable found along the scope chain."""
    return push(name) + action(A_GET_VARIABLE)


def member(path):
    """The value of "a.b.c": a variable followed by members."""
    names = path.split(".")
    code = get(names[0])
    for name in names[1:]:
        code += push(name) + action(A_GET_MEMBER)
    return code


def call_method(target, method, *args):
    """target.method(args), its result dropped; each argument is code that pushes one value."""
    code = b"".join(reversed(args)) + push(len(args)) + member(target)
    return code + push(method) + action(A_CALL_METHOD) + action(A_POP)


def function(name, params, body):
    head = name.encode() + b"\0" + struct.pack("<H", len(params))
    head += b"".join(p.encode() + b"\0" for p in params) + struct.pack("<H", len(body))
    return action(A_DEFINE_FUNCTION, head) + body


def when(condition, body):
    """Runs body when the condition code leaves a true value."""
    return condition + action(A_NOT) + action(A_IF, struct.pack("<h", len(body))) + body


def program():
    # var self = this; var nc = new NetConnection(); nc.connect(null);
    code = push("self") + get("this") + action(A_DEFINE_LOCAL)
    code += push("nc", 0, "NetConnection") + action(A_NEW_OBJECT) + action(A_DEFINE_LOCAL)
    code += call_method("nc", "connect", push(NULL))

    # function jQuillStop() { if (self.ns) { self.ns.close(); self.ns = null; } }
    stop = when(member("self.ns"),
                call_method("self.ns", "close")
                + get("self") + push("ns", NULL) + action(A_SET_MEMBER))
    code += function("jQuillStop", [], stop)

    # function jQuillPlay(uri) {
    #   jQuillStop(); self.ns = new NetStream(nc); self.ns.setBufferTime(2);
    #   self.ns.play(uri + "?flv=y"); }
    play = push(0, "jQuillStop") + action(A_CALL_FUNCTION) + action(A_POP)
    play += get("self") + push("ns") + get("nc") + push(1, "NetStream") + action(A_NEW_OBJECT)
    play += action(A_SET_MEMBER)
    play += call_method("self.ns", "setBufferTime", push(2))
    play += call_method("self.ns", "play", get("uri") + push("?flv=y") + action(A_ADD2))
    code += function("jQuillPlay", ["uri"], play)

    # Both functions are called from the page's scripts.
    for name in ("jQuillPlay", "jQuillStop"):
        code += call_method("flash.external.ExternalInterface", "addCallback",
                            push(name), push(NULL), get(name))
    return code + action(A_STOP) + action(A_END)


def tag(code, data):
    if len(data) < 0x3F:
        return struct.pack("<H", code << 6 | len(data)) + data
    return struct.pack("<HI", code << 6 | 0x3F, len(data)) + data


def rect(xmax, ymax):
    bits = max(xmax, ymax).bit_length() + 1
    fields = [(5, bits)] + [(bits, v) for v in (0, xmax, 0, ymax)]
    value, count = 0, 0
    for width, v in fields:
        value = value << width | (v & ((1 << width) - 1))
        count += width
    pad = -count % 8
    return (value << pad).to_bytes((count + pad) // 8, "big")


def filler(length):
    out = b""
    block = FILLER_SEED
    while len(out) < length:
        block = hashlib.sha256(block).digest()
        out += block
    return out[:length]


def movie(filler_length):
    body = rect(STAGE_TWIPS, STAGE_TWIPS) + struct.pack("<BBH", 0, FRAME_RATE, 1)
    body += tag(FILE_ATTRIBUTES, bytes([USE_NETWORK | HAS_METADATA, 0, 0, 0]))
    body += tag(METADATA_TAG, METADATA.encode() + b"\0")
    body += tag(SET_BACKGROUND_COLOR, bytes(BACKGROUND))
    body += tag(DO_ACTION, program())
    body += tag(DEFINE_BINARY_DATA, struct.pack("<HI", 1, 0) + filler(filler_length))
    body += tag(SHOW_FRAME, b"") + tag(END, b"")
    head = b"CWS" + bytes([VERSION]) + struct.pack("<I", 8 + len(body))
    return head + zlib.compress(body, 9)


def main():
    # Filler does not compress, so the file grows with it about one byte per byte (deflate adds
    # a little of its own): step towards the size, then look at the lengths around it.
    length = 0
    for _ in range(8):
        length += SIZE - len(movie(length))
    for near in sorted(range(length - 64, length + 64), key=lambda n: abs(n - length)):
        data = movie(near)
        if len(data) == SIZE:
            with open("quillmoor.swf", "wb") as f:
                f.write(data)
            return
    raise SystemExit("no filler length gives %d bytes" % SIZE)


if __name__ == "__main__":
    main()
