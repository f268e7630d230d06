"""A TCP relay that delays every burst by a fixed time plus random jitter,
in each direction, keeping the order of bytes (a stand-in for network delay
where tc netem is not available).

    delay_relay.py LISTEN_PORT TARGET_PORT DELAY_MS JITTER_MS
"""
import asyncio
import random
import socket
import sys


async def pump(reader, writer, delay, jitter):
    loop = asyncio.get_running_loop()
    due = 0.0
    queue = asyncio.Queue()

    async def sender():
        while True:
            when, data = await queue.get()
            if data is None:
                writer.close()
                return
            wait = when - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()

    task = asyncio.create_task(sender())
    while True:
        data = await reader.read(4096)
        # later bursts never overtake earlier ones
        due = max(due, loop.time() + delay + random.uniform(0, jitter))
        await queue.put((due, data or None))
        if not data:
            break
    await task


async def main(listen, target, delay, jitter):
    async def serve(reader, writer):
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target)
        up_writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(pump(reader, up_writer, delay, jitter),
                             pump(up_reader, writer, delay, jitter), return_exceptions=True)

    server = await asyncio.start_server(serve, "127.0.0.1", listen)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    listen, target, delay_ms, jitter_ms = sys.argv[1:5]
    asyncio.run(main(int(listen), int(target), float(delay_ms) / 1000, float(jitter_ms) / 1000))
