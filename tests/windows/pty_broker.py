#!/usr/bin/env python3
"""Lends pseudo-terminals and Wine COM ports to Windows test programs.

Windows programs under Wine cannot make a pseudo-terminal, but a Wine COM
port can be one: a link "comN" in the prefix's dosdevices folder pointing at
the slave side. This helper listens on 127.0.0.1 and serves, per connection:

  "pty\\n"   -> a new pseudo-terminal, master raw, slave held open by us;
               answers the slave's path, then relays bytes between the
               connection and the master. Closing the connection closes the
               master: the COM port sees a hang-up.
  "ports\\n" -> answers the dosdevices folder, then takes lines
               "link N PATH" (comN -> PATH) and "unlink N", answering "ok".
               Links made on a connection are removed when it closes.

Wine maps the machine's own serial devices to COM ports (com1 -> /dev/ttyS0
...) when it starts. Before it answers "ports", the helper removes every
COM port link it did not make itself, so that no test program can reach a
real serial device, even one that asks for a port number it never linked.

Usage: pty_broker.py DOSDEVICES PORTFILE  (the port it listens on is written
to PORTFILE once it is ready).
"""
import os
import select
import socket
import sys
import threading
import tty


def serve_pty(conn):
    # Small buffers, so that a side that stops reading stalls the writer
    # soon, as on a real line (and on a pseudo-terminal of its own).
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    master, slave = os.openpty()
    try:
        tty.setraw(master)
        conn.sendall((os.ttyname(slave) + "\n").encode())
        while True:
            ready, _, _ = select.select([conn, master], [], [])
            if conn in ready:
                data = conn.recv(4096)
                if not data:
                    return
                os.write(master, data)
            if master in ready:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    data = b""
                if data:
                    conn.sendall(data)
    except OSError:
        pass
    finally:
        os.close(master)
        os.close(slave)


OURS = set()  # links made by any connection, under OURS_LOCK
OURS_LOCK = threading.Lock()


def remove_foreign_ports(dosdevices):
    with OURS_LOCK:
        for name in os.listdir(dosdevices):
            path = os.path.join(dosdevices, name)
            if name.lower().startswith("com") and path not in OURS:
                os.unlink(path)


def serve_ports(conn, dosdevices):
    made = set()
    stream = conn.makefile("rwb", buffering=0)
    try:
        remove_foreign_ports(dosdevices)
        stream.write((dosdevices + "\n").encode())
        for raw in stream:
            words = raw.decode().split(maxsplit=2)
            if not words:
                continue
            link = os.path.join(dosdevices, "com%d" % int(words[1]))
            with OURS_LOCK:
                if os.path.lexists(link):
                    os.unlink(link)
                made.discard(link)
                OURS.discard(link)
                if words[0] == "link":
                    os.symlink(words[2].strip(), link)
                    made.add(link)
                    OURS.add(link)
            stream.write(b"ok\n")
    except (OSError, ValueError, IndexError):
        pass
    finally:
        with OURS_LOCK:
            for link in made:
                OURS.discard(link)
                if os.path.lexists(link):
                    os.unlink(link)


def handle(conn, dosdevices):
    with conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request = b""
        while not request.endswith(b"\n"):
            c = conn.recv(1)
            if not c:
                return
            request += c
        if request == b"pty\n":
            serve_pty(conn)
        elif request == b"ports\n":
            serve_ports(conn, dosdevices)


def main():
    dosdevices, portfile = sys.argv[1], sys.argv[2]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    with open(portfile + ".tmp", "w") as f:
        f.write("%d\n" % server.getsockname()[1])
    os.replace(portfile + ".tmp", portfile)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn, dosdevices), daemon=True).start()


if __name__ == "__main__":
    main()
