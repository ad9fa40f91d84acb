"""HTTPS test server for the updater tests: serves files from a folder over TLS on 127.0.0.1.

Usage: https_server.py ROOT CERT KEY. Prints "PORT <n>" once listening. Paths:
  /files/NAME        the file ROOT/NAME
  /hop/N/PATH        N redirects (relative Location) before PATH
  /away/PATH         a redirect to the same server by its IP address (another host name)
  /plain/PATH        a redirect to http://
  /userinfo/PATH     a redirect with a user name in the URL
  /status/CODE       an empty response with that status
  /nolength/NAME     the file without Content-Length (the body ends with the connection)
  /stall             a stated length of 1000 bytes, 10 sent, then silence
"""
import http.server
import os
import socketserver
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_file(self, name, with_length=True):
        path = os.path.join(self.server.root, name)
        if "/" in name or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(path)
        self.send_response(200)
        if with_length:
            self.send_header("Content-Length", str(size))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                self.wfile.write(chunk)

    def do_GET(self):
        self.server.requests.append(self.path)
        parts = self.path.split("/", 3)
        kind = parts[1] if len(parts) > 1 else ""
        port = self.server.server_address[1]
        if kind == "files":
            self.send_file(parts[2])
        elif kind == "nolength":
            self.send_file(parts[2], with_length=False)
        elif kind == "hop":
            n = int(parts[2])
            rest = parts[3]
            self.redirect(f"/hop/{n - 1}/{rest}" if n > 0 else f"/{rest}")
        elif kind == "away":
            self.redirect(f"https://127.0.0.1:{port}/" + "/".join(parts[2:]))
        elif kind == "plain":
            self.redirect(f"http://localhost:{port}/" + "/".join(parts[2:]))
        elif kind == "userinfo":
            self.redirect(f"https://user@localhost:{port}/" + "/".join(parts[2:]))
        elif kind == "status":
            self.send_response(int(parts[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(60)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


def main():
    root, cert, key = sys.argv[1:4]
    server = Server(("127.0.0.1", 0), Handler)
    server.root = root
    server.requests = []
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    # The handshake runs on the handler thread, so one slow client cannot hold up the rest.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
