#!/usr/bin/env python3
"""A crowd of half-open connections for bench/storm.sh.

Opens COUNT connections to a loopback port at a given rate, sends each the first part of a
TLS ClientHello (--kind tls), a whole ClientHello (--kind tls-hello: the server answers it and
waits for the client's next flight; --kind tls12-hello: one that offers nothing newer than
TLS 1.2, which no retry request can be asked of), a whole ClientHello followed by junk bytes
(--kind tls-hello-junk), a whole ClientHello that offers one key exchange group alone and its key
share (--kind ffdhe8192-hello: an 8,192-bit finite-field group; --kind x25519-hello: X25519,
which no retry request can be asked of) or the first part of an HTTP request header (--kind
plain) and nothing more, and keeps them open. Prints "open N" when all are connected and written, then
waits for a line on standard input (or its end), closes every connection that is still open,
prints "closed N" and exits.

With --hold, it rotates instead: for --seconds it opens connections as fast as it can (or at
--rate), sends each the same, and holds at most HOLD of them, closing the oldest for each new
one; then it closes the rest and prints "rotated N failed F" (N connections made).

With --kind tls-done, each connection finishes a TLS handshake (--in-flight at a time) and is
held once the server's session tickets have come, which it never reads; "open N" is printed when
COUNT are held, and after the line on standard input every one is closed at once: each close is
then a reset, as for any client that leaves early.

With --from NETWORK (a loopback network, 127.0.0.0/8 say), each connection comes from the next
address of that network, walked so that connections in a row come from different /24s, skipping
the addresses of --spare (a network whose clients the storm leaves alone).

Loopback addresses only; at most 60,000 connections held and 600 s in all.
"""

import argparse
import collections
import errno
import ipaddress
import selectors
import socket
import ssl
import subprocess
import sys
import time

MAX_COUNT = 60000
MAX_SECONDS = 600
# Linux's option number; the socket module does not name it.
IP_BIND_ADDRESS_NO_PORT = 24


def client_hello(tls12_only=False):
    """A real ClientHello, as a client's first flight."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if tls12_only:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def library_hello(groups):
    """The hello `openssl s_client` sends when it offers `groups` (the library's list) alone."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(30)
        port = listener.getsockname()[1]
        client = subprocess.Popen(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-groups", groups],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            connection, _ = listener.accept()
            with connection:
                connection.settimeout(30)
                record = b""
                while len(record) < 5 or len(record) < 5 + int.from_bytes(record[3:5], "big"):
                    chunk = connection.recv(65536)
                    if not chunk:
                        sys.exit(f"openssl s_client sent no whole hello for {groups}")
                    record += chunk
                return record[: 5 + int.from_bytes(record[3:5], "big")]
        finally:
            client.kill()
            client.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--rate", type=int, default=5000, help="connections per second")
    parser.add_argument("--kind", choices=("tls", "tls-hello", "tls12-hello", "tls-hello-junk",
                                           "ffdhe8192-hello", "x25519-hello", "plain",
                                           "tls-done"),
                        default="tls")
    parser.add_argument("--in-flight", type=int, default=64,
                        help="tls-done: handshakes under way at once")
    parser.add_argument("--hold", type=int, default=0, help="rotate, holding at most this many")
    parser.add_argument("--seconds", type=float, default=10, help="how long to rotate")
    parser.add_argument("--from", dest="network", help="source addresses: a loopback network")
    parser.add_argument("--spare", help="a network whose addresses --from skips")
    parser.add_argument("--start", type=int, default=0, help="where in --from to begin")
    args = parser.parse_args()
    if not ipaddress.ip_address(args.host).is_loopback:
        sys.exit("loopback addresses only")
    args.sources = None
    if args.network:
        network = ipaddress.ip_network(args.network)
        spare = ipaddress.ip_network(args.spare) if args.spare else None
        if network.version != 4 or not network.is_loopback:
            sys.exit("--from: an IPv4 loopback network only")
        args.sources = sources(network, spare, args.start)
    if not 0 < args.count <= MAX_COUNT or not 0 <= args.hold <= MAX_COUNT:
        sys.exit(f"count and hold: 1 to {MAX_COUNT}")
    if not 0 < args.seconds <= MAX_SECONDS:
        sys.exit(f"seconds: up to {MAX_SECONDS}")
    deadline = time.monotonic() + MAX_SECONDS
    if args.kind == "tls-done":
        finished_handshakes(args, deadline)
        return
    hello = client_hello()
    payloads = {
        "tls": lambda: hello[: len(hello) // 2],
        "tls-hello": lambda: hello,
        "tls12-hello": lambda: client_hello(tls12_only=True),
        "tls-hello-junk": lambda: hello + b"\x17\x03\x03\x00\x40" + bytes(range(64)),
        "ffdhe8192-hello": lambda: library_hello("ffdhe8192"),
        "x25519-hello": lambda: library_hello("X25519"),
        "plain": lambda: b"GET /storm HTTP/1.0\r\nUser-Agent: storm\r\nIcy-Meta",
    }
    payload = payloads[args.kind]()
    if args.hold:
        rotate(args, payload)
        return

    selector = selectors.DefaultSelector()
    sockets = []
    started = time.monotonic()
    failed = 0
    for i in range(args.count):
        if time.monotonic() > deadline:
            break
        # Keep to the rate: connection i is due i / rate seconds after the start.
        due = started + i / args.rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        s = connect(args)
        if s is None:
            failed += 1
            continue
        sockets.append(s)
        selector.register(s, selectors.EVENT_WRITE)
        # Write to those whose connection completed meanwhile.
        for key, _ in selector.select(0):
            flush(selector, key.fileobj, payload)
    while selector.get_map() and time.monotonic() < deadline:
        for key, _ in selector.select(1):
            flush(selector, key.fileobj, payload)
    print(f"open {len(sockets)} failed {failed}", flush=True)
    sys.stdin.readline()
    for s in sockets:
        s.close()
    print(f"closed {len(sockets)}", flush=True)


def finished_handshakes(args, deadline):
    """Holds args.count connections whose TLS handshake has ended on both sides, then closes all."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    selector = selectors.DefaultSelector()
    held = []
    failed = 0
    started = time.monotonic()

    def give_up(s):
        nonlocal failed
        selector.unregister(s)
        s.close()
        failed += 1

    while len(held) < args.count and time.monotonic() < deadline:
        while (len(selector.get_map()) < args.in_flight and
               len(held) + len(selector.get_map()) < args.count):
            s = connect(args)
            if s is None:
                failed += 1
                time.sleep(0.001)
                break
            selector.register(s, selectors.EVENT_WRITE, "connect")
        for key, _ in selector.select(1):
            s, step = key.fileobj, key.data
            if step == "connect":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    give_up(s)
                    continue
                selector.unregister(s)
                s = context.wrap_socket(s, server_hostname=args.host,
                                        do_handshake_on_connect=False)
                selector.register(s, selectors.EVENT_WRITE, "handshake")
                step = "handshake"
            if step == "handshake":
                try:
                    s.do_handshake()
                except ssl.SSLWantReadError:
                    selector.modify(s, selectors.EVENT_READ, "handshake")
                    continue
                except ssl.SSLWantWriteError:
                    selector.modify(s, selectors.EVENT_WRITE, "handshake")
                    continue
                except OSError:
                    give_up(s)
                    continue
                selector.modify(s, selectors.EVENT_READ, "tickets")
                continue
            # The session tickets have come: the server's handshake has ended. Only the
            # descriptor is kept, the tickets unread; the TLS object goes.
            selector.unregister(s)
            held.append(socket.socket(fileno=s.detach()))
    print(f"open {len(held)} failed {failed} in {time.monotonic() - started:.1f} s", flush=True)
    sys.stdin.readline()
    for s in held:
        s.close()
    print(f"closed {len(held)}", flush=True)


def sources(network, spare, start):
    """The network's host addresses without end, consecutive ones in different /24s."""
    hosts = network.num_addresses
    base = int(network.network_address)
    # A step prime to the size (a power of two) visits every address once per round.
    step = 256 * 97 + 1 if hosts > 65536 else 97
    index = start % hosts
    while True:
        index = (index + step) % hosts
        address = ipaddress.ip_address(base + index)
        last = int(address) & 0xFF
        if last in (0, 255) or (spare is not None and address in spare):
            continue
        yield str(address)


def connect(args):
    """A connection begun without waiting, or None when it was refused at once."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    if args.sources is not None:
        # The port is picked at connect, so each address does not spend one of the few ports.
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        try:
            s.bind((next(args.sources), 0))
        except OSError:
            s.close()
            return None
    if s.connect_ex((args.host, args.port)) not in (0, errno.EINPROGRESS):
        s.close()
        return None
    return s


def rotate(args, payload):
    """Opens connections for args.seconds, holding at most args.hold, the oldest closed first."""
    selector = selectors.DefaultSelector()
    held = collections.deque()
    made = failed = 0
    started = time.monotonic()
    end = started + args.seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if args.rate:
            due = started + made / args.rate
            if due > now:
                time.sleep(due - now)
        s = connect(args)
        if s is None:
            failed += 1
            time.sleep(0.001)
            continue
        made += 1
        held.append(s)
        selector.register(s, selectors.EVENT_WRITE)
        for key, _ in selector.select(0):
            flush(selector, key.fileobj, payload)
        while len(held) > args.hold:
            oldest = held.popleft()
            if oldest in selector.get_map():
                selector.unregister(oldest)
            oldest.close()
    for s in held:
        s.close()
    print(f"rotated {made} failed {failed}", flush=True)


def flush(selector, s, payload):
    try:
        s.send(payload)
    except OSError:
        pass
    selector.unregister(s)


if __name__ == "__main__":
    main()
