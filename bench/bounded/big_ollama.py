#!/usr/bin/env python3
"""A fake Ollama chat endpoint for the bounded-cost benchmark: a request whose
user message is "big" is answered with a reply of BIG_REPLY_BYTES bytes, any
other at once with "pong". Usage: big_ollama.py PORT"""

import asyncio
import json
import os
import sys

BIG = int(os.environ.get("BIG_REPLY_BYTES", str(1024 * 1024)))


def answer(text):
    return json.dumps({
        "model": "bench",
        "created_at": "2024-01-01T00:00:00Z",
        "message": {"role": "assistant", "content": text},
        "done": True,
    }).encode()


ANSWERS = {True: answer("x" * BIG), False: answer("pong")}


async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            body = await reader.readexactly(length)
            chosen = ANSWERS[b'"content":"big"' in body]
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                         b"content-length: %d\r\n\r\n" % len(chosen))
            writer.write(chosen)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]), backlog=16384)
    async with server:
        await server.serve_forever()


asyncio.run(main())
