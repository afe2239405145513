#!/usr/bin/python3
"""A TLS front for a plain-HTTP stand-in, on loopback: every connection is
decrypted and its bytes passed both ways to 127.0.0.1:<target> unchanged, so
the service's upstream calls go through a real TLS handshake and record
layer (HTTP/1.1: no ALPN is offered). The certificate is the shared
throwaway one of test_cert.py. Prints "READY <port>" when it accepts
connections; runs until SIGTERM.

  /usr/bin/python3 tls_proxy.py --cert-dir DIR --target PORT [--port PORT]
"""
import argparse
import asyncio
import signal
import ssl
import sys

from test_cert import ensure_cert


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert-dir", required=True)
    ap.add_argument("--target", type=int, required=True)
    ap.add_argument("--port", type=int, default=0)
    a = ap.parse_args()
    cert, key = ensure_cert(a.cert_dir)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)

    async def serve(c_reader, c_writer):
        try:
            u_reader, u_writer = await asyncio.open_connection("127.0.0.1", a.target)
        except OSError:
            c_writer.close()
            return
        await asyncio.gather(pipe(c_reader, u_writer), pipe(u_reader, c_writer))

    server = await asyncio.start_server(serve, "127.0.0.1", a.port, ssl=ctx, backlog=1024)
    print("READY %d" % server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
