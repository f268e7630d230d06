"""Several Readers in one process, each on its own simulator and card, in
threads at once. One of them is faulted on every write: the others give
only their own data, and the faulted one never another reader's."""
import concurrent.futures

from simulator import Simulator

from pkmifare232 import Reader, ReaderError

READERS = 8
FAULTS = ["bad-checksum", "no-reply", "wrong-ack", "bad-end", "stale-before", "silence",
          "short-reply", "late-reply"]


def _tag(reader, round_, block):
    return bytes([0xA0 + reader, round_, block]) + bytes(reader * 16 + j for j in range(3, 16))


def test_eight_readers_in_threads_with_faults_on_one(tmp_path):
    sims = [Simulator(tmp_path / f"sim{i}", 1, "--reader-version", f"{0x20 + i:02X}4060")
            for i in range(READERS)]
    readers = []
    try:
        readers = [Reader(port=s.device) for s in sims]
        # The faulted reader's blocks hold its own tag from the start.
        for block in (4, 5, 6):
            readers[0].write(block, _tag(0, 255, block))

        def run(i):
            r, s = readers[i], sims[i]
            rounds = len(FAULTS) if i == 0 else 10
            wrong, failed = [], 0
            for n in range(rounds):
                block = 4 + n % 3
                data = _tag(i, n, block)
                if i == 0:
                    s.command(f"fault {FAULTS[n]} 1")
                try:
                    r.write(block, data)
                    written = True
                except ReaderError:
                    written, failed = False, failed + 1
                try:
                    got = r.read(block)
                    # Its own block: what it just wrote, or (when that write
                    # failed) what the block held, never another's.
                    if got[0] != 0xA0 + i or got[2] != block or (written and got != data):
                        wrong.append((n, got.hex()))
                except ReaderError:
                    failed += 1
                try:
                    if r.version() != bytes([0x20 + i, 0x40, 0x60]):
                        wrong.append((n, "version"))
                except ReaderError:
                    failed += 1
            return wrong, failed

        with concurrent.futures.ThreadPoolExecutor(READERS) as pool:
            results = list(pool.map(run, range(READERS)))
        for i, (wrong, failed) in enumerate(results):
            assert wrong == [], f"reader {i} got another's answers: {wrong}"
            if i != 0:
                assert failed == 0, f"reader {i} failed {failed} calls beside the faulted one"
        assert results[0][1] > 0, "the faults on reader 0 did nothing"
    finally:
        for r in readers:
            r.close()
        for s in sims:
            s.stop()
