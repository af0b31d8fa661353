#!/usr/bin/env python3
"""Virtual network printers for the demo: each listens on 127.0.0.1 like a receipt or label
printer attached as socket://127.0.0.1:PORT, and keeps every job as a file.

A job that is a PNG (a driver queue) is kept as it is; ESC/POS raster (a raw receipt queue) is
kept as .escpos and also turned into a PNG of the printed dots, so the paper can be looked at.

    virtual_printer.py --out DIR --port-file FILE NAME [NAME ...]

writes one line "NAME PORT" per printer to FILE once every listener is up."""

import argparse
import os
import socket
import struct
import threading
import zlib


def png_from_dots(width, rows):
    """A 1-bit-per-dot picture as an 8-bit grey PNG: printed dots black, the rest white."""
    raw = b"".join(b"\x00" + bytes(0 if dot else 255 for dot in row) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, len(rows), 8, 0, 0, 0, 0)
    dpm = round(203 / 0.0254)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"pHYs", struct.pack(">IIB", dpm, dpm, 1))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def escpos_dots(data):
    """The rows of every GS v 0 raster in the job, stacked; other commands are skipped."""
    rows, width, i = [], 0, 0
    while i < len(data):
        if data[i:i + 3] == b"\x1dv0" and i + 8 <= len(data):
            xl, xh, yl, yh = data[i + 4], data[i + 5], data[i + 6], data[i + 7]
            bytes_per_row, count = xl + 256 * xh, yl + 256 * yh
            width = bytes_per_row * 8
            start = i + 8
            for r in range(count):
                line = data[start + r * bytes_per_row:start + (r + 1) * bytes_per_row]
                rows.append([(byte >> (7 - bit)) & 1 for byte in line for bit in range(8)])
            i = start + count * bytes_per_row
        else:
            i += 1
    return width, rows


def serve(name, listener, out_dir):
    count = 0
    while True:
        connection, _ = listener.accept()
        with connection:
            chunks = []
            while True:
                block = connection.recv(65536)
                if not block:
                    break
                chunks.append(block)
        job = b"".join(chunks)
        if not job:
            continue
        count += 1
        stem = os.path.join(out_dir, "%s-%03d" % (name, count))
        if job.startswith(b"\x89PNG"):
            open(stem + ".png", "wb").write(job)
        else:
            open(stem + ".escpos", "wb").write(job)
            width, rows = escpos_dots(job)
            if rows:
                open(stem + ".png", "wb").write(png_from_dots(width, rows))
        print("[virtual printer] %s printed %s.png" % (name, stem), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("names", nargs="+")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    lines = []
    for name in args.names:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        lines.append("%s %d\n" % (name, listener.getsockname()[1]))
        threading.Thread(target=serve, args=(name, listener, args.out), daemon=True).start()
    with open(args.port_file + ".tmp", "w") as f:
        f.writelines(lines)
    os.replace(args.port_file + ".tmp", args.port_file)
    threading.Event().wait()


if __name__ == "__main__":
    main()
