#!/usr/bin/env python3
"""A package index on the loopback address that serves the files of a
wheelhouse, as PyPI's simple repository API (PEP 503) serves its own: the
hosted runners' road to the packages, taken here without the network.

    python3 tests/wheel_index.py WHEELHOUSE COMMAND [ARGUMENT ...]

runs COMMAND as a hosted runner would: no QUENDRIX_WHEELHOUSE, none of
pip's variables that name other places for packages, and PIP_INDEX_URL at
this index. It ends with the command's status, and fails when the command
passed but no PyInstaller wheel was ever downloaded from the index, since
then the road it was to prove was not taken.
"""

import html
import http.server
import os
import re
import subprocess
import sys
import threading
import urllib.parse

# pip's variables that would send it elsewhere than the index
ELSEWHERE = ("QUENDRIX_WHEELHOUSE", "PIP_NO_INDEX", "PIP_FIND_LINKS", "PIP_EXTRA_INDEX_URL",
             "PIP_INDEX_URL")


def normalized(name):
    """A project's name as PEP 503 writes it in a URL."""
    return re.sub(r"[-_.]+", "-", name).lower()


def project_of(filename):
    """The project whose distribution the file is: a wheel's first field."""
    return normalized(filename.split("-", 1)[0])


def page(title, links):
    anchors = "".join('<a href="%s">%s</a><br/>\n' % (html.escape(href), html.escape(text))
                      for href, text in links)
    return ("<!DOCTYPE html>\n<html><head><title>%s</title></head><body>\n%s</body></html>\n"
            % (html.escape(title), anchors)).encode()


class WheelIndex:
    """Serves WHEELHOUSE's wheels under /simple/; records each path asked for."""

    def __init__(self, wheelhouse):
        self.wheelhouse = os.path.abspath(wheelhouse)
        self.requested = []
        index = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                index.requested.append(self.path)
                status, body, kind = index.answer(urllib.parse.urlsplit(self.path).path)
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/simple/" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def files(self):
        return sorted(name for name in os.listdir(self.wheelhouse) if name.endswith(".whl"))

    def answer(self, path):
        """The status, body and content type for a request's path."""
        if path == "/simple/":
            projects = sorted({project_of(name) for name in self.files()})
            return 200, page("Simple index", [(p + "/", p) for p in projects]), "text/html"
        m = re.fullmatch(r"/simple/([^/]+)/", path)
        if m:
            files = [name for name in self.files() if project_of(name) == normalized(m.group(1))]
            if files:
                return 200, page("Links for " + m.group(1),
                                 [("../../files/" + urllib.parse.quote(f), f) for f in files]), "text/html"
        m = re.fullmatch(r"/files/([^/]+)", path)
        if m:
            name = urllib.parse.unquote(m.group(1))
            if name in self.files():
                with open(os.path.join(self.wheelhouse, name), "rb") as f:
                    return 200, f.read(), "application/octet-stream"
        return 404, b"not found\n", "text/plain"

    def downloaded(self, project):
        return [p for p in self.requested
                if p.startswith("/files/") and project_of(p[len("/files/"):]) == project]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__.split("\n\n")[1].strip())
    wheelhouse, command = argv[1], argv[2:]
    if not any(name.startswith("pyinstaller-") for name in os.listdir(wheelhouse)):
        sys.exit("wheel_index: %s holds no PyInstaller wheel" % wheelhouse)
    index = WheelIndex(wheelhouse)
    try:
        env = {k: v for k, v in os.environ.items() if k not in ELSEWHERE}
        env["PIP_INDEX_URL"] = index.url
        print("+ PIP_INDEX_URL=%s %s" % (index.url, " ".join(command)), flush=True)
        status = subprocess.run(command, env=env, stdin=subprocess.DEVNULL).returncode
    finally:
        index.stop()
    if status == 0 and not index.downloaded("pyinstaller"):
        print("wheel_index: %s passed without downloading PyInstaller from the index"
              % " ".join(command), file=sys.stderr)
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
