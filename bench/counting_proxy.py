"""A forwarding proxy on 127.0.0.1 that counts what passes through it.

Clients reach a TLS index through it with CONNECT (HTTPS_PROXY), so it sees
only encrypted bytes: it counts tunnels and the bytes in each direction, the
same measure for every tool whatever its HTTP version or compression. Used by
the lock benchmark for its counting rounds, never for timed ones.

    python3 bench/counting_proxy.py --port-file FILE --totals-file FILE

The port goes to --port-file once listening; on SIGTERM the totals are
written to --totals-file as JSON and the proxy ends.
"""

import argparse
import asyncio
import json
import signal


class Counts:
    def __init__(self):
        self.tunnels = 0
        self.bytes_down = 0
        self.bytes_up = 0


async def pump(reader, writer, counts, downstream):
    try:
        while True:
            data = await reader.read(256 * 1024)
            if not data:
                break
            if downstream:
                counts.bytes_down += len(data)
            else:
                counts.bytes_up += len(data)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def handle(client_reader, client_writer, counts):
    try:
        head = await client_reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        client_writer.close()
        return
    method, target, _ = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
    if method != "CONNECT":
        client_writer.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
        client_writer.close()
        return
    host, _, port = target.rpartition(":")
    try:
        server_reader, server_writer = await asyncio.open_connection(host, int(port))
    except OSError:
        client_writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        client_writer.close()
        return
    counts.tunnels += 1
    client_writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
    await client_writer.drain()
    await asyncio.gather(pump(client_reader, server_writer, counts, downstream=False),
                         pump(server_reader, client_writer, counts, downstream=True))


async def serve(port_file, totals_file):
    counts = Counts()
    server = await asyncio.start_server(lambda r, w: handle(r, w, counts), "127.0.0.1", 0)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    with open(port_file, "w") as out:
        out.write(str(server.sockets[0].getsockname()[1]))
    await stop.wait()
    server.close()
    with open(totals_file, "w") as out:
        json.dump({"tunnels": counts.tunnels, "bytes_down": counts.bytes_down, "bytes_up": counts.bytes_up}, out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--totals-file", required=True)
    args = parser.parse_args()
    asyncio.run(serve(args.port_file, args.totals_file))


if __name__ == "__main__":
    main()
