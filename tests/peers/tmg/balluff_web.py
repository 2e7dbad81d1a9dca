"""Fake web server of a Balluff master (port 80 of the master's address): the information
pages of the 2013, 2016 and 2017 web interfaces, the log page, the login, names, reboot,
event-log and LED pages. It records every request (method, path, body, Authorization)."""
import base64
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FIELDS_2013 = ["Order Code", "Module Description", "Module Location", "Firmware Revision", "Hardware Revision",
               "Device name", "IP Address", "Subnet Mask", "Gateway Address", "MAC Address", "Link Speed Port 1",
               "Link Speed Port 2"]
FIELDS_2016 = ["Order Code", "Name", "Location", "Contact", "Firmware Revision", "Hardware Revision",
               "Station name", "IP Address", "Subnet Mask", "Gateway Address", "MAC Address", "Link Speed Port 1",
               "Link Speed Port 2"]


def value_of(label):
    return {"Order Code": "BNI00CN", "MAC Address": "00:19:31:0A:B2:77", "Name": "Press 1",
            "Location": "K\u00f6ln", "Contact": "Ops", "Module Description": "Press 1",
            "Module Location": "Hall 3"}.get(label, label.lower().replace(" ", "-"))


def rows(fields):
    lines = []
    for f in fields:
        lines += ['<tr><td class="l">%s:</td>' % f, "<td>%s</td></tr>" % value_of(f)]
    return lines


class Raw(bytes):
    """A page given as the whole raw reply: sent as it is, then the connection closes."""


class BalluffWeb:
    def __init__(self, host, generation=2016, web_version="2.1.0", uptime="500", users=None):
        self.generation = generation
        self.web_version = web_version
        self.uptime = uptime
        self.users = users or {"admin": "pass"}
        self.password = "BNI"
        self.requests = []
        self.log = [[7, 3, "2024-01-01", 9, "started"], [8, 4, "2024-01-02", 11, "login"]]
        self.status = {"US": "gnst", "UA": "rdfl", "MODST": "bkst", "NETST": "rdfl", "US2": "rdst", "UA2": "bkst"}
        for i in range(8):
            self.status["p%02dLed" % i] = ["gnst", "rdst", "gnfl", "rdfl", "yest", "gnst", "bkst", "zzzz"][i]
        self.pages = {}
        self._lock = threading.Lock()
        web = self

        self.keep_alive = False  # HTTP/1.1 replies that keep the connection open

        class Handler(BaseHTTPRequestHandler):
            @property
            def protocol_version(self):
                return "HTTP/1.1" if web.keep_alive else "HTTP/1.0"

            def log_message(self, *args):
                pass

            def _record(self, body):
                with web._lock:
                    web.requests.append((self.command, self.path, body, self.headers.get("Authorization")))

            def _send(self, status, body, reason=None):
                data = body if isinstance(body, bytes) else body.encode("utf-8")
                self.send_response(status, reason)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self._record(None)
                page = web.page(self.path)
                if isinstance(page, Raw):
                    self.close_connection = True
                    self.wfile.write(page)
                elif page is None:
                    self._send(404, "<html>Not found</html>")
                else:
                    self._send(200, page)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self._record(body)
                status, text, reason = web.post(self.path, body, self.headers.get("Authorization"))
                self._send(status, text, reason)

        self.server = ThreadingHTTPServer((host, 80), Handler)
        self.server.daemon_threads = True
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.05,),
                                        name="BalluffWeb %s" % host, daemon=True)
        self._thread.start()

    # ---- pages
    def page(self, path):
        if path in self.pages:
            return self.pages[path]
        g = self.generation
        if path == "/":
            lines = ["<html>", "<script>"]
            if g == 2016:
                lines.append('var productName = "BNI PNT-502";')
            lines.append("</script>")
            if g >= 2016:
                lines += rows(FIELDS_2016)
                lines.append('<td id="plcConnection">connected</td>')
            return "\n".join(lines)
        if path == "/home.htm" and g == 2013:
            return "\n".join(rows(FIELDS_2013) + ['<td id="plcConnection">none</td>'])
        if path == "/js/BniData.js" and g == 2017:
            return 'Bni.tmpProductName = "BNI EIP-508";\n'
        if path == "/log.htm":
            label = "System uptime" if g == 2017 else "System Uptime"
            lines = ["<table>"]
            if self.web_version is not None:
                lines += ["<tr><td>Web Version</td>", "<td>%s</td></tr>" % self.web_version]
            else:
                lines += ["function AddSvnRev()", "{", '  rev.textContent = "1.9.";', "}"]
            lines += ["<tr><td>%s</td>" % label, "<td><script>RunTimeManip(%s)</script></td></tr>" % self.uptime,
                      "<tr><td>Free flash space:</td>", "<td>12 kB</td></tr>", "</table>"]
            return "\n".join(lines)
        if path == "/js/SvnRev.js":
            return 'var SvnRevision="4711";\n'
        if path == "/log.jsn":
            return json.dumps(self.log)
        if path == "/index.jsn":
            return json.dumps([self.status])
        return None

    def post(self, path, body, auth):
        text = body.decode("utf-8", "replace")
        if path == "/user.htm":
            if text.startswith("Logout"):
                return 200, "<html>bye</html>", None
            case = "1" if text == "Password=" + self.password else "2"
            script = ["function chkDialog()", '{ switch ("%s") {' % case,
                      'case "1":', "  // ok", "  {", '  msg = "Successfully logged in.";',
                      'case "2":', "  // wrong", "  {", '  msg = "Wrong password.";', "}}"]
            return 200, "\n".join(script), None
        if path == "/reset":
            for user, password in self.users.items():
                token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
                if auth == "Basic " + token:
                    return 200, "rebooting", None
            return 401, "denied", "Unauthorized"
        return 200, "ok", None

    def posts(self, path):
        with self._lock:
            return [r[2] for r in self.requests if r[0] == "POST" and r[1] == path]

    def gets(self):
        with self._lock:
            return [r[1] for r in self.requests if r[0] == "GET"]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
