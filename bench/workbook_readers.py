#!/usr/bin/python3
"""Readers of one workbook answer (GET /api/v1/excel/{id}) against the studio's server
(bench_api_health --serve-calderix of a build), each measurement in a fresh server:

  one       one reader takes the whole answer as fast as it can
  stalled   N readers take 64 KB each, then nothing for HOLD seconds
  slow      N readers take the answer at RATE bytes a second each for HOLD seconds

Prints one line: the server's resident memory before the readers (MiB), its peak while they
read (VmHWM, MiB), the statuses seen and the bytes taken. Used by api_health.sh, which runs
it for two builds side by side (BASE_BUILD_DIR).

usage: workbook_readers.py BENCH_API_HEALTH WORKBOOK MODE [READERS] [HOLD] [RATE]
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid


def mib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def serve(binary, workbook, work):
    os.makedirs(os.path.join(work, "user_data"), exist_ok=True)
    file_id = str(uuid.uuid4())
    record = {"id": file_id, "path": os.path.abspath(workbook), "title": os.path.basename(workbook),
              "created_at": "2026-01-01T00:00:00", "last_modified": "2026-01-01T00:00:00", "exists": True,
              "status": "pending", "categoryId": "", "hashtags": ""}
    with open(os.path.join(work, "user_data", "excel_sheets.json"), "w") as f:
        json.dump([record], f)
    port_file = os.path.join(work, "port")
    server = subprocess.Popen([binary, "--serve-calderix", port_file], cwd=work, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    for _ in range(400):
        if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
            with open(port_file) as f:
                return server, int(f.read().strip()), file_id
        time.sleep(0.05)
    server.kill()
    raise SystemExit("the server did not start")


def reader(port, target, took, index, hold, rate=None, stop_after=None, small=False):
    """Reads until the answer ends, `stop_after` bytes, or `hold` seconds after its first byte."""
    s = socket.socket()
    if small:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    got, head = 0, b""
    start = until = None
    while until is None or time.monotonic() < until:
        if stop_after is not None and got >= stop_after:
            break
        want = 65536
        if rate and start is not None:
            ahead = got - rate * (time.monotonic() - start)
            if ahead > 0:
                time.sleep(min(ahead / rate, 0.2))
                continue
            want = min(want, max(1024, int(rate / 20)))
        data = s.recv(want)
        if not data:
            break
        if start is None:
            start = time.monotonic()
            until = start + hold
        if len(head) < 64:
            head += data[:64]
        got += len(data)
    took[index] = (head[9:12].decode(errors="replace"), got, s)


def main():
    binary, workbook, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    readers = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    hold = float(sys.argv[5]) if len(sys.argv) > 5 else 5
    rate = float(sys.argv[6]) if len(sys.argv) > 6 else 500_000
    with tempfile.TemporaryDirectory() as work:
        server, port, file_id = serve(binary, workbook, work)
        try:
            target = f"/api/v1/excel/{file_id}"
            time.sleep(0.5)
            before = mib(server.pid, "VmRSS")
            took = [None] * readers
            threads = []
            for i in range(readers):
                kw = {"stop_after": 65536, "small": True} if mode == "stalled" else {"rate": rate} if mode == "slow" else {}
                t = threading.Thread(target=reader, args=(port, target, took, i, 3600 if mode != "slow" else hold),
                                     kwargs=kw)
                t.start()
                threads.append(t)
            for t in threads:
                t.join()
            if mode == "stalled":
                # Every reader took its 64 KB and now takes nothing, for HOLD seconds.
                time.sleep(hold)
            peak = mib(server.pid, "VmHWM")
            statuses = sorted({t[0] for t in took if t})
            taken = sum(t[1] for t in took if t)
            for t in took:
                if t:
                    t[2].close()
            print(f"{before:.0f} {peak:.0f} {','.join(statuses)} {taken}")
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
