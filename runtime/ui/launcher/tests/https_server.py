"""A loopback HTTPS server for the download tests.

    python3 https_server.py CERT KEY DOCROOT PORTFILE

Serves the files of DOCROOT; /slow/NAME waits 1.5 s first; /to-http/NAME
redirects to the same file on a plain http listener (which serves it too, so
only the client's refusal keeps it from arriving); anything else is a 404. Every
request is appended to DOCROOT/../hits as "SCHEME PATH". The chosen port is written to
PORTFILE once the server listens.
"""

import http.server
import os
import ssl
import sys
import threading
import time

cert, key, root, portfile = sys.argv[1:5]
hits = os.path.join(os.path.dirname(os.path.abspath(root)), "hits")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        with open(hits, "a") as f:
            f.write("%s %s\n" % ("https" if self.server is srv else "http", self.path))
        path = self.path
        if path.startswith("/slow/"):
            time.sleep(1.5)
            path = path[5:]
        if path.startswith("/to-http/"):
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/%s" % (plain.server_port, path[9:]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = os.path.join(root, os.path.basename(path))
        if not os.path.isfile(name):
            self.send_error(404)
            return
        with open(name, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=plain.serve_forever, daemon=True).start()
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(portfile + ".new", "w") as f:
    f.write(str(srv.server_port))
os.replace(portfile + ".new", portfile)
srv.serve_forever()
