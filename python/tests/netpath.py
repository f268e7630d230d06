"""A reader reached over the network, on loopback, for tests and the bench:

    simulator pty <- ser2net -> TCP [-> delay relay] -> socat pty -> library

`Path` starts ser2net (serving the simulator's pseudo-terminal on a TCP
port) and socat (a local pseudo-terminal for that port, linked as comN in a
port folder of its own), or gensiot for ser2net's RFC 2217 mode.
"""
import os
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def missing_tools(*names):
    return [n for n in names if shutil.which(n) is None]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listening(port):
    """True when something listens on 127.0.0.1:port (without connecting)."""
    want = f"0100007F:{port:04X}"
    try:
        with open("/proc/net/tcp") as f:
            return any(line.split()[1] == want and line.split()[3] == "0A"
                       for line in f.readlines()[1:])
    except OSError:
        return False


def _wait(predicate, what, proc, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        if proc.poll() is not None:
            raise RuntimeError(f"{what}: the process ended with status {proc.returncode}")
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} within {timeout} s")
        time.sleep(0.02)


def _stop(proc):
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Path:
    """device: the simulator's pseudo-terminal (or any serial device).
    folder: where the comN link for the library goes.
    nodelay: TCP_NODELAY on both sockets; chardelay: ser2net's wait for more
    serial bytes before it sends; delay_ms/jitter_ms: one-way delay added by
    a relay in each direction; rfc2217: ser2net's telnet RFC 2217 mode with
    gensiot as the client instead of raw TCP with socat; client=False
    starts no client (the caller connects to `served` itself)."""

    def __init__(self, device, folder, port=1, *, nodelay=True, chardelay=True, delay_ms=0,
                 jitter_ms=0, rfc2217=False, client=True):
        self.procs = []
        self.folder = str(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.link = os.path.join(self.folder, f"com{port}")
        try:
            self._start(os.path.realpath(device), nodelay, chardelay, delay_ms, jitter_ms, rfc2217,
                        client)
        except BaseException:
            self.stop()
            raise

    def _spawn(self, argv):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def _start(self, device, nodelay, chardelay, delay_ms, jitter_ms, rfc2217, client):
        tcp = "tcp(nodelay)" if nodelay else "tcp"
        accepter = f"telnet(rfc2217),{tcp}" if rfc2217 else tcp
        served = self.served = free_port()
        config = os.path.join(self.folder, "ser2net.yaml")
        with open(config, "w") as f:
            f.write(f"""connection: &reader
  accepter: {accepter},127.0.0.1,{served}
  connector: serialdev,{device},19200n81,local
  options:
    kickolduser: true
    chardelay: {"true" if chardelay else "false"}
""")
        ser2net = self._spawn(["ser2net", "-n", "-u", "-c", config])
        _wait(lambda: _listening(served), "ser2net listening", ser2net)
        port = served
        if delay_ms or jitter_ms:
            port = free_port()
            relay = self._spawn([sys.executable, os.path.join(HERE, "delay_relay.py"), str(port),
                                 str(served), str(delay_ms), str(jitter_ms)])
            _wait(lambda: _listening(port), "delay relay listening", relay)
        if rfc2217:
            # gensiot ends when the last user of its pty closes it; a fresh
            # one is started for every use (see reopen()).
            self._client = ["gensiot", "-i", f"pty(link={self.link},raw)",
                            f"telnet(rfc2217),{tcp},127.0.0.1,{port}"]
        else:
            self._client = ["socat", f"pty,link={self.link},raw,echo=0",
                            f"tcp:127.0.0.1:{port}" + (",nodelay" if nodelay else "")]
        if client:
            self.reopen()

    def reopen(self):
        """(Re)starts the client side, which makes the comN link."""
        if os.path.lexists(self.link):
            return
        client = self._spawn(self._client)
        _wait(lambda: os.path.exists(self.link), f"{self._client[0]} creating {self.link}", client)

    def stop(self):
        for proc in reversed(self.procs):
            _stop(proc)
        self.procs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
