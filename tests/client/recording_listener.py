#!/usr/bin/python3
"""A listener that plays a server: it accepts TCP connections on a port, writes every byte it
receives to a file (hex, one line per read), and answers whatever came with an HTTP 200
{"status":true}, as an impostor would to collect passwords. Given a certificate chain and its
key, it speaks TLS with them (a man in the middle): what it writes is then what came inside
TLS, and a handshake the client gives up is written as a line "handshake failed: WHY".

    recording_listener.py PORT FILE [CHAIN_PEM KEY_PEM]

It prints "ready" once it listens."""

import socket
import ssl
import sys
import threading

ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
          b"Connection: close\r\n\r\n{\"status\":true}")


def serve(connection, out, lock, context):
    connection.settimeout(5)
    try:
        if context is not None:
            try:
                connection = context.wrap_socket(connection, server_side=True)
            except (ssl.SSLError, OSError) as error:
                with lock:
                    out.write(f"handshake failed: {error}\n")
                    out.flush()
                return
        while True:
            data = connection.recv(65536)
            if not data:
                break
            with lock:
                out.write(data.hex() + "\n")
                out.flush()
            connection.sendall(ANSWER)
    except OSError:
        pass
    finally:
        connection.close()


def main():
    port, path = int(sys.argv[1]), sys.argv[2]
    context = None
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
    lock = threading.Lock()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", port))
    listener.listen(64)
    print("ready", flush=True)
    with open(path, "a") as out:
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=serve, args=(connection, out, lock, context),
                             daemon=True).start()


if __name__ == "__main__":
    main()
