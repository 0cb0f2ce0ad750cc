#!/usr/bin/env python3
"""A legacy ICY source, as the SHOUTcast 1 encoders send: the password line (here the account
and its password, "user:pass"), the server's "OK2", a block of "icy-" header lines with the
content type, then the MP3 file in a loop, paced at its bit rate. Loopback only. Ends when the
server refuses the login or closes the connection; exit status 1 then."""

import argparse
import socket
import sys
import time

CHUNK_SECONDS = 0.1


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--login", required=True, help="user:password")
    p.add_argument("--file", required=True)
    p.add_argument("--kbps", type=int, default=128)
    p.add_argument("--name", default="ICY source")
    args = p.parse_args()

    with open(args.file, "rb") as f:
        media = f.read()
    if not media:
        sys.exit("empty media file")
    with socket.create_connection(("127.0.0.1", args.port), timeout=10) as s:
        s.sendall(args.login.encode() + b"\r\n")
        answer = b""
        while b"\r\n" not in answer:
            more = s.recv(1024)
            if not more:
                break
            answer += more
        if not answer.startswith(b"OK2"):
            sys.exit(f"login refused: {answer[:80]!r}")
        s.sendall(f"icy-name:{args.name}\r\nicy-genre:Soak\r\nicy-pub:0\r\nicy-br:{args.kbps}\r\n"
                  f"content-type:audio/mpeg\r\n\r\n".encode())
        rate = args.kbps * 1000 // 8
        chunk = int(rate * CHUNK_SECONDS)
        start = time.monotonic()
        sent = 0
        at = 0
        try:
            while True:
                piece = media[at:at + chunk]
                at = (at + len(piece)) % len(media)
                s.sendall(piece)
                sent += len(piece)
                # Paced against the start, so the rate does not drift with the sleeps.
                delay = start + sent / rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except OSError as e:
            sys.exit(f"the server ended the stream: {e}")


if __name__ == "__main__":
    main()
