#!/usr/bin/env python3
"""Request bodies nobody logged in for: what they cost the server.

Starts the given Quillmoor binary afresh (loopback, a free port, an administrator account) for
each case and sends it request bodies at once, reading while sending as curl does: N POSTs of
99 MiB URL-encoded fields to /status.json without a login and with a wrong password, 99 MiB
without a separator from the administrator to a page that takes a body (it is read whole, as
UploadLimit allows), one body of 16 million empty fields ("f=&"),
without a login and from the administrator, and one, eight and twelve forms of 100 MiB (fields
of a mebibyte) from a Mount Source to /admin/. Prints one line per case: the
answers' status codes, the peak resident memory above the level before (VmHWM less VmRSS from
/proc) and the server's CPU seconds over the case.

    python3 bench/bodies.py build-release/app/quillmoor
"""

import base64
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1024 * 1024
BODY = 99 * MIB
FIELDS = 16_000_000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def post(port, head, size, block, answers):
    """Sends head and a body of `size` bytes of `block`, reading while it sends."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"{head}Content-Length: {size}\r\n\r\n".encode())
    s.setblocking(False)
    sent, answer = 0, b""
    try:
        while sent < size:
            readable, writable, _ = select.select([s], [s], [], 30)
            if readable:
                break
            if writable:
                sent += s.send(block[: size - sent])
    except OSError:
        pass
    s.setblocking(True)
    s.settimeout(30)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
            if b"\r\n\r\n" in answer:
                break
    except OSError:
        pass
    s.close()
    line = answer.split(b"\r\n", 1)[0].decode(errors="replace")
    answers.append(line.split(" ")[1] if line.count(" ") >= 2 else "none")


USERS = ('<userlist version="1.0"><users><user><username>solo</username><password>solopw'
         '</password><usergroup>Mount Source</usergroup><properties><property mount="1"><filter '
         'type="All">*</filter></property></properties></user></users></userlist>\n')


def run_case(binary, name, uploads):
    folder = tempfile.mkdtemp(prefix="qm-bodies-")
    port = free_port()
    with open(os.path.join(folder, "quillmoor-users.xml"), "w") as f:
        f.write(USERS)
    with open(os.path.join(folder, "quillmoor.conf"), "w") as f:
        f.write(f"Listen=127.0.0.1:{port}\nAdminUser=admin\nAdminPass=adminpw\n"
                "SourceMount1=/live\nScreenLog=0\nRealtimeLog=0\n")
    server = subprocess.Popen([os.path.abspath(binary), "quillmoor.conf"], cwd=folder,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(1)
        base = status_kib(server.pid, "VmRSS")
        cpu = cpu_seconds(server.pid)
        answers = []
        threads = [threading.Thread(target=post, args=(port, *u, answers)) for u in uploads]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - start
        peak = status_kib(server.pid, "VmHWM")
        used = cpu_seconds(server.pid) - cpu
        codes = ",".join(sorted(answers))
        print(f"{name}: answers {codes}; peak +{(peak - base) / 1024:.0f} MiB over "
              f"{base / 1024:.0f} MiB; {used:.2f} s of CPU; {took:.1f} s", flush=True)
    finally:
        server.terminate()
        server.wait(10)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    binary = sys.argv[1]
    form = ("POST /status.json HTTP/1.1\r\nHost: h\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n")
    admin = ("POST /admin/metadata HTTP/1.1\r\nHost: h\r\nAuthorization: Basic "
             + base64.b64encode(b"admin:adminpw").decode()
             + "\r\nContent-Type: application/x-www-form-urlencoded\r\n")
    pairs = (b"field=value&" * (MIB // 12 + 1))[:MIB]
    empty = (b"f=&" * (MIB // 3 + 1))[:MIB - MIB % 3]
    wrong = form.replace("Host: h\r\n", "Host: h\r\nAuthorization: Basic "
                         + base64.b64encode(b"admin:wrong").decode() + "\r\n")
    for count in (4, 8):
        run_case(binary, f"{count} x 99 MiB without a login",
                 [(form, BODY, pairs)] * count)
    run_case(binary, "4 x 99 MiB with a wrong password", [(wrong, BODY, pairs)] * 4)
    run_case(binary, "99 MiB without a field separator from the administrator",
             [(admin, BODY, b"x" * MIB)])
    run_case(binary, "16 million empty fields without a login", [(form, 3 * FIELDS, empty)])
    run_case(binary, "16 million empty fields from the administrator",
             [(admin, 3 * FIELDS, empty)])
    source = ("POST /admin/ HTTP/1.1\r\nHost: h\r\nAuthorization: Basic "
              + base64.b64encode(b"solo:solopw").decode()
              + "\r\nContent-Type: application/x-www-form-urlencoded\r\n")
    big = b"field=" + b"v" * (MIB - 7) + b"&"
    for count in (1, 8, 12):
        run_case(binary, f"{count} x 100 MiB of 1 MiB fields from a Mount Source to /admin/",
                 [(source, 100 * MIB, big)] * count)


if __name__ == "__main__":
    main()
