#!/usr/bin/env python3
"""A fake Ollama chat endpoint for the benchmarks: every answer is held for a
fixed time, and its reply is "pong"; with BIG_REPLY_BYTES, a request whose user
message is "big" gets a reply of that many bytes instead.
Usage: fake_ollama.py PORT HOLD_SECONDS [BIG_REPLY_BYTES]"""

import asyncio
import json
import sys


def answer(text):
    return json.dumps({
        "model": "bench",
        "created_at": "2024-01-01T00:00:00Z",
        "message": {"role": "assistant", "content": text},
        "done": True,
    }).encode()


async def serve(reader, writer, hold, answers):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            body = await reader.readexactly(length)
            chosen = answers[b'"content":"big"' in body]
            await asyncio.sleep(hold)
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                         b"content-length: %d\r\n\r\n%s" % (len(chosen), chosen))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    port, hold = int(sys.argv[1]), float(sys.argv[2])
    pong = answer("pong")
    big = answer("x" * int(sys.argv[3])) if len(sys.argv) > 3 else pong
    answers = {True: big, False: pong}
    server = await asyncio.start_server(lambda r, w: serve(r, w, hold, answers), "127.0.0.1",
                                        port, backlog=16384)
    async with server:
        await server.serve_forever()


asyncio.run(main())
