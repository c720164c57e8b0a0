#!/usr/bin/env python3
"""A crash-report service for the reporter's tests, on 127.0.0.1 only.

Listens with TLS on a free port, prints the port on its first output line, and for every POST to
/submit records the multipart parts it received (name, file name and content, in order) as one JSON
line in the record file. Then answers with the given HTTP status, or, in stall mode, never answers.
"""
import argparse
import base64
import email.parser
import email.policy
import http.server
import json
import ssl
import sys
import threading


def parse_parts(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    parts = []
    for part in message.iter_parts():
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content": base64.b64encode(part.get_payload(decode=True) or b"").decode("ascii"),
        })
    return parts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--stall", action="store_true")
    args = parser.parse_args()
    never = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            entry = {"path": self.path, "content_type": self.headers.get("Content-Type", ""),
                     "parts": parse_parts(self.headers.get("Content-Type", ""), body)}
            with open(args.record, "a", encoding="utf-8") as record:
                record.write(json.dumps(entry) + "\n")
            if args.stall:
                never.wait()
            self.send_response(args.status)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
