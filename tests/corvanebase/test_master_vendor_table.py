"""IoddMasterDriver: the vendor-ID table cache, its two copies and the HTTPS download of a
newer table (against a server on 127.0.0.1 with a certificate the test makes and trusts)."""
import http.server
import os
import shutil
import ssl
import subprocess
import threading
import xml.etree.ElementTree as ET

import pytest
import urllib3

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _CorvaneBase as cb
from support.scripted_master import Master

TABLE_NS = "http://example.org/io-link/vendors"
INFO_NS = "http://www.io-link.com/IODD/2010/10"
NAME = "Vendor_ID_Table.xml"


def table(version, vendors, info='<di:DocumentInfo Version="%(v)s"/>', prolog=""):
    rows = "".join('<Manufacturer ID="%s"><ManufacturerInfo><ManufacturerName>%s</ManufacturerName>'
                   "</ManufacturerInfo></Manufacturer>" % (vid, name) for vid, name in vendors)
    return ('<?xml version="1.0" encoding="utf-8"?>%s<VendorIdTable xmlns="%s" xmlns:di="%s">%s%s</VendorIdTable>'
            % (prolog, TABLE_NS, INFO_NS, info % {"v": version}, rows)).encode()


@pytest.fixture
def cache(monkeypatch, tmp_path):
    """An empty cache, a module copy folder and a user folder of the test's own."""
    monkeypatch.setattr(Master, "_vendors", {})
    monkeypatch.setattr(Master, "_vendorsVersion", 0)
    module_dir = tmp_path / "pkg" / "base"
    module_dir.mkdir(parents=True)
    monkeypatch.setattr(cb, "__file__", str(module_dir / "_CorvaneBase.so"))
    user = tmp_path / "user"
    user.mkdir()
    monkeypatch.setattr(Master, "_userDir", str(user))
    return tmp_path / "pkg", user


class TestReading:
    def test_copy_found_by_folder(self, cache, tmp_path):
        shipped, _ = cache
        assert Master._readVendorListEx() == (0, None)
        (tmp_path / NAME).write_bytes(table(7, [(888, "Balluff"), (310, "ifm")]))
        assert Master._readVendorListEx(path=str(tmp_path)) == (7, {888: "Balluff", 310: "ifm"})
        assert Master._readVendorListEx(str(tmp_path / NAME), "/nowhere") == (7, {888: "Balluff", 310: "ifm"})

    def test_details(self, tmp_path):
        f = tmp_path / "t.xml"
        f.write_bytes(table(3, [(1, "A"), (2, ""), (1, "B")],
                            info='<DocumentInfo xmlns="urn:other" Version="%(v)s"/>'))
        assert Master._readVendorListEx(str(f)) == (3, {1: "B", 2: None})

    @pytest.mark.parametrize("body, error", [
        (table(3, [(1, "A")], info=""), Tarvosk.VelmiraException),
        (table(3, [], info='<di:DocumentInfo/>'), KeyError),
        (table("x", [(1, "A")]), ValueError),
        (b'<VendorIdTable xmlns:di="%s"><di:DocumentInfo Version="1"/><Manufacturer/></VendorIdTable>'
         % INFO_NS.encode(), KeyError),
        (b"<VendorIdTable/>", AttributeError),
        (b"<VendorIdTable>", ET.ParseError),
    ])
    def test_malformed(self, tmp_path, body, error):
        f = tmp_path / "t.xml"
        f.write_bytes(body)
        with pytest.raises(error) as info:
            Master._readVendorListEx(str(f))
        if error is Tarvosk.VelmiraException:
            assert str(info.value.message) == "Could not find DocumentInfo in Vendor ID file"

    @pytest.mark.parametrize("shipped_v, user_v, expected", [(5, 5, "shipped"), (5, 6, "user"), (6, 5, "shipped"),
                                                             (None, 2, "user"), (3, None, "shipped")])
    def test_newer_copy_wins(self, cache, shipped_v, user_v, expected):
        shipped, user = cache
        if shipped_v is not None:
            (shipped / NAME).write_bytes(table(shipped_v, [(1, "shipped")]))
        if user_v is not None:
            (user / NAME).write_bytes(table(user_v, [(1, "user")]))
        Master._readVendorList()
        assert Master._vendors == {1: expected}
        assert Master._vendorsVersion == (shipped_v if expected == "shipped" else user_v)
        assert cb.IoddBaseDriver._vidToStr(1) == expected

    def test_cache_reused_until_cleared(self, cache):
        shipped, _ = cache
        (shipped / NAME).write_bytes(table(1, [(1, "first")]))
        Master._readVendorList()
        (shipped / NAME).write_bytes(table(2, [(1, "second")]))
        Master._readVendorList()
        assert Master._vendors == {1: "first"}
        Master.clearVendorList()
        assert (Master._vendors, Master._vendorsVersion) == ({}, 0)
        Master._readVendorList()
        assert (Master._vendors, Master._vendorsVersion) == ({1: "second"}, 2)

    def test_no_copy_anywhere(self, cache, monkeypatch):
        monkeypatch.setattr(Master, "_userDir", None)
        Master._readVendorList()
        assert (Master._vendors, Master._vendorsVersion) == (None, 0)

    def test_unreadable_copy_keeps_cache(self, cache):
        shipped, user = cache
        Master._vendors = {}
        (shipped / NAME).write_bytes(b"<broken")
        (user / NAME).write_bytes(table(9, [(1, "user")]))
        with pytest.raises(ET.ParseError):
            Master._readVendorList()
        assert Master._vendors == {}

    def test_delete_user_copy(self, cache, monkeypatch):
        _, user = cache
        assert Master.deleteUserVendorList() is None
        (user / NAME).write_bytes(b"x")
        Master.deleteUserVendorList()
        assert not (user / NAME).exists()
        monkeypatch.setattr(Master, "_userDir", None)
        with pytest.raises(TypeError):
            Master.deleteUserVendorList()


# ---- download -----------------------------------------------------------------------

@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command makes the test certificate")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return str(cert), str(key)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.requests.append(self.path)
        status, headers, body = self.server.routes.get(self.path, (404, {}, b"not here"))
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if "Content-Length" not in headers and not headers.get("stream"):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def log_message(self, *args):
        pass


@pytest.fixture
def server(certificate, cache, monkeypatch):
    """An HTTPS server on 127.0.0.1; the shared pool trusts its certificate."""
    cert, key = certificate
    srv = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    srv.routes, srv.requests = {}, []
    srv.base = "https://127.0.0.1:%d" % srv.server_address[1]
    thread = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05}, name="vendor-server")
    thread.start()
    retries = urllib3.Retry(connect=0, read=0, status=0, redirect=3)
    pool = urllib3.PoolManager(timeout=5.0, retries=retries, ca_certs=cert)
    monkeypatch.setattr(Tarvosk, "_http", pool)
    monkeypatch.setattr(Master, "_vendorUrl", srv.base + "/share/Downloads/" + NAME)
    yield srv
    pool.clear()
    srv.shutdown()
    thread.join()
    srv.server_close()


PATH = "/share/Downloads/" + NAME


def serve(srv, body, status=200, path=PATH, **headers):
    srv.routes[path] = (status, headers, body)


def leftovers(user):
    return sorted(p.name for p in user.iterdir() if p.name != NAME)


class TestDownload:
    def test_newer_table_installed(self, server, cache):
        shipped, user = cache
        (shipped / NAME).write_bytes(table(5, [(1, "old")]))
        serve(server, table(6, [(1, "new"), (2, "two")]))
        assert Master._updateVendorList() is True
        assert (user / NAME).read_bytes() == table(6, [(1, "new"), (2, "two")])
        assert (Master._vendors, Master._vendorsVersion) == ({1: "new", 2: "two"}, 6)
        assert leftovers(user) == [] and server.requests == [PATH]

    def test_user_copy_replaced_in_one_step(self, server, cache, monkeypatch):
        _, user = cache
        (user / NAME).write_bytes(table(5, [(1, "old")]))
        serve(server, table(8, [(1, "new")]))
        monkeypatch.setattr(Master, "deleteUserVendorList",
                            staticmethod(lambda: pytest.fail("the old copy must stay until it is replaced")))
        assert Master._updateVendorList() is True and Master._vendors == {1: "new"}

    @pytest.mark.parametrize("cached, offered, newer", [(5, 6, True), (6, 6, False), (7, 6, False)])
    def test_check_only(self, server, cache, cached, offered, newer):
        _, user = cache
        (user / NAME).write_bytes(table(cached, [(1, "user")]))
        serve(server, table(offered, [(1, "offered")]))
        assert Master._updateVendorList(True) is newer
        assert (user / NAME).read_bytes() == table(cached, [(1, "user")])
        assert (Master._vendors, Master._vendorsVersion) == ({1: "user"}, cached) and leftovers(user) == []

    def test_not_newer_is_not_installed(self, server, cache):
        _, user = cache
        (user / NAME).write_bytes(table(7, [(1, "user")]))
        serve(server, table(6, [(1, "offered")]))
        assert Master._updateVendorList() is False
        assert Master._vendorsVersion == 7 and (user / NAME).read_bytes() == table(7, [(1, "user")])

    def test_redirect_to_https_followed(self, server, cache):
        serve(server, b"", 302, Location="/moved/" + NAME)
        serve(server, table(4, [(3, "moved")]), path="/moved/" + NAME)
        assert Master._updateVendorList() is True and Master._vendors == {3: "moved"}

    @pytest.mark.parametrize("headers, body, why", [
        ({"Location": "http://127.0.0.1:9/" + NAME}, b"", "only HTTPS addresses are accepted: http://127.0.0.1:9/"),
        ({}, b"missing", "HTTP status 404"),
        ({"Content-Length": str(9 * 1024 * 1024)}, b"", "larger than 8388608 bytes"),
        ({"stream": "1", "Connection": "close"}, b"<x>" + b" " * (8 * 1024 * 1024) + b"</x>",
         "larger than 8388608 bytes"),
    ])
    def test_refused_answers(self, server, cache, headers, body, why):
        _, user = cache
        (user / NAME).write_bytes(table(1, [(1, "user")]))
        if "Location" in headers:
            serve(server, body, 301, **headers)
        elif why.startswith("HTTP status"):
            serve(server, body, 404, path="/elsewhere")
        else:
            serve(server, body, 200, **headers)
        with pytest.raises(Tarvosk.VelmiraException) as info:
            Master._updateVendorList()
        assert info.value.message.startswith("Failed to download vendor ID table: " + why)
        assert (user / NAME).read_bytes() == table(1, [(1, "user")]) and leftovers(user) == []

    def test_too_many_redirects(self, server, cache):
        serve(server, b"", 302, Location=PATH)
        with pytest.raises(Tarvosk.VelmiraException, match="Failed to download vendor ID table: more than 3 redirects"):
            Master._updateVendorList()
        assert len(server.requests) == 4

    @pytest.mark.parametrize("prolog", [
        '<!DOCTYPE VendorIdTable [<!ENTITY lol "lol">]>',
        '<!DOCTYPE VendorIdTable SYSTEM "file:///etc/passwd">',
    ])
    def test_declarations_refused(self, server, cache, prolog):
        _, user = cache
        serve(server, table(9, [(1, "&lol;" if "ENTITY" in prolog else "x")], prolog=prolog))
        with pytest.raises(Tarvosk.VelmiraException, match="type and entity declarations are not accepted"):
            Master._updateVendorList()
        assert list(user.iterdir()) == [] and Master._vendors == {}

    def test_not_a_table(self, server, cache):
        _, user = cache
        (user / NAME).write_bytes(table(1, [(1, "user")]))
        serve(server, b"<html><body>sorry</body>")
        with pytest.raises(ET.ParseError):
            Master._updateVendorList()
        assert (user / NAME).read_bytes() == table(1, [(1, "user")]) and leftovers(user) == []

    def test_user_folder_required_before_download(self, server, monkeypatch):
        monkeypatch.setattr(Master, "_userDir", None)
        serve(server, table(9, [(1, "x")]))
        with pytest.raises(Tarvosk.VelmiraException, match="IoddMasterDriver._userDir"):
            Master._updateVendorList()
        assert server.requests == []

    def test_plain_http_address_refused(self, server, monkeypatch):
        monkeypatch.setattr(Master, "_vendorUrl", server.base.replace("https", "http") + PATH)
        with pytest.raises(Tarvosk.VelmiraException, match="only HTTPS addresses are accepted"):
            Master._updateVendorList()
        assert server.requests == []

    def test_untrusted_certificate(self, server, monkeypatch):
        retries = urllib3.Retry(connect=0, read=0, status=0, redirect=3)
        pool = urllib3.PoolManager(timeout=5.0, retries=retries)
        monkeypatch.setattr(Tarvosk, "_http", pool)
        serve(server, table(9, [(1, "x")]))
        try:
            with pytest.raises(Tarvosk.VelmiraException, match="^Failed to download vendor ID table: .*CERTIFICATE"):
                Master._updateVendorList()
        finally:
            pool.clear()
        assert Master._vendors == {}

    def test_server_unreachable(self, server, monkeypatch):
        with socket_closed() as port:
            monkeypatch.setattr(Master, "_vendorUrl", "https://127.0.0.1:%d%s" % (port, PATH))
            with pytest.raises(Tarvosk.VelmiraException, match="^Failed to download vendor ID table: "):
                Master._updateVendorList()


class socket_closed:
    """A local port with nothing listening on it."""

    def __enter__(self):
        import socket

        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        return self.port

    def __exit__(self, *exc):
        return False


def test_private_temporary_file(server, cache, monkeypatch):
    """The download is written to a file created exclusively beside the user copy."""
    _, user = cache
    made = []
    real = os.open

    def spy(path, flags, *args, **kwargs):
        if str(path).startswith(str(user)):
            made.append((os.path.basename(path), flags & os.O_EXCL))
        return real(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", spy)
    serve(server, table(2, [(1, "x")]))
    Master._updateVendorList()
    assert len(made) == 1 and made[0][1] and made[0][0] != NAME
