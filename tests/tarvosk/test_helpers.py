import array
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest
import urllib3

import kestrix.base.Tarvosk as T


class MyList(list):
    pass


class NoClass:
    """An object whose class cannot be asked for."""
    @property
    def __class__(self):
        raise RuntimeError("no class")


@pytest.mark.parametrize(
    "obj, expected",
    [
        ([1], True), ((), True), (range(3), True), ({1}, True), (MyList(), True),
        (array.array("B", [1]), True), (memoryview(b"ab"), True),
        ("ab", False), (b"ab", False), (None, False), (3, False), ({"a": 1}, False), (frozenset(), False),
    ],
)
def test_is_list(obj, expected):
    assert T.is_list(obj) is expected


def test_is_list_of_an_object_whose_class_cannot_be_asked_for():
    assert T.is_list(NoClass()) is False


def test_is_list_numpy():
    np = pytest.importorskip("numpy")
    assert T.is_list(np.zeros(3)) is True


def test_is_list_without_numpy():
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "import kestrix.base.Tarvosk as T\n"
        "assert T.is_list([1]) and not T.is_list('x')\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/")
    assert out.stdout.strip() == "ok", out.stderr


@pytest.mark.parametrize(
    "fn, obj, expected",
    [
        ("is_list_none", None, True), ("is_list_none", [1], True), ("is_list_none", "x", False),
        ("is_int_list", [1, 2.5], True), ("is_int_list", [1, "2"], False), ("is_int_list", 1, False),
        ("is_str_list", ["a", "b"], True), ("is_str_list", ["a", 1], False), ("is_str_list", "ab", False),
    ],
)
def test_list_content_tests(fn, obj, expected):
    assert getattr(T, fn)(obj) is expected


def test_undef_if_none():
    assert T.undefIfNone(None) == "undefined"
    for v in (0, "", {}, [], False):
        assert T.undefIfNone(v) is v


@pytest.mark.parametrize(
    "arr, delim, text",
    [(b"\x11\x22", "", "1122"), ([0xAB, 0xCD, 0xEF], ".", "AB.CD.EF"), (bytearray(b"\x00\x0f"), " ", "00 0F"), (b"", ".", "")],
)
def test_to_hex_delim(arr, delim, text):
    assert T.toHexDelim(arr, delim) == text


@pytest.mark.parametrize("arr, error", [([256], ValueError), ([-1], ValueError), ([2**70], ValueError),
                                        (["12"], TypeError), ([1.5], TypeError), ([None], TypeError)])
def test_to_hex_delim_rejects_non_bytes(arr, error):
    with pytest.raises(error):
        T.toHexDelim(arr)


def test_dict_helpers():
    src = {"macAddress": 1, "vendorId": 2, "x": 3}
    assert list(T.dictRenameCapitals(src).items()) == [("Mac Address", 1), ("Vendor Id", 2), ("X", 3)]
    assert T.dictRenameCapitals({"aB": 1, "AB": 2}) == {"AB": 2}  # the later value wins
    with pytest.raises(IndexError):
        T.dictRenameCapitals({"": 1})
    with pytest.raises(AttributeError):
        T.dictRenameCapitals(None)
    assert list(T.dictRename({"a": 1, "b": 2, "c": 3}, ["b", "a"], ["B", "A"]).items()) == [("A", 1), ("B", 2), ("c", 3)]
    with pytest.raises(AttributeError):
        T.dictRename(None, [], [])
    assert T.dictReplace({"_a_b_": 1, "c": 2}, "_", ".", "_") == {"a.b": 1, "c": 2}
    assert T.dictReplace({"a-b": 1, "a_b": 2}, "-", "_") == {"a_b": 2}
    assert src == {"macAddress": 1, "vendorId": 2, "x": 3}


def test_module_versions():
    import types

    fake = types.ModuleType("not_installed_here")
    fake.__version__ = "1.2"
    bare = types.ModuleType("bare_module")
    assert T.getModuleVersions([]) == ""
    text = T.getModuleVersions([urllib3, fake, None, bare])
    assert text == "urllib3 = %s\nnot_installed_here = 1.2\nbare_module = unknown\n" % urllib3.__version__


def test_root_namespace():
    assert T.getRootNamespace(ET.fromstring('<a xmlns="urn:x"><b/></a>')) == "{urn:x}"
    assert T.getRootNamespace(ET.fromstring("<a/>")) == ""


def test_format_exception():
    try:
        raise T.DriverException("deep")
    except T.DriverException as e:
        text = T.format_exception(e)
    assert text.startswith("Traceback (most recent call last):")
    assert "DriverException: deep" in text.splitlines()[-1]


@pytest.mark.parametrize(
    "args, name",
    [(("Temperature (°C)",), "Temperature___C_"), (("1st value",), "x1st_value"),
     (("v", 2, 40), "i40_v_2"), (("a b.c d",), "a_b_c_d"), (("a b.c d", None, None, True), "a_b.c_d")],
)
def test_matlab_field_name(args, name):
    assert T._convertMatlabFieldName(*args) == name


def test_matlab_field_name_length():
    assert len(T._convertMatlabFieldName("a" * 100)) == 63


@pytest.mark.parametrize(
    "cap, pdIn, pdOut, isdu, operate, preoperate",
    [(0x00, 0, 0, False, "TYPE_0", "TYPE_0"), (0x1B, 0, 0, True, "reserved", "TYPE_1_2"),
     (0x31, 2, 0, True, "TYPE_2_2", "TYPE_1_V"), (0x09, 4, 4, True, "TYPE_2_V", "TYPE_0")],
)
def test_mseq_capability(cap, pdIn, pdOut, isdu, operate, preoperate):
    r = T.parseMseqCapability(cap, pdIn, pdOut)
    assert r == {"IsduSupport": isdu, "Operate": operate, "Preoperate": preoperate}


LINES = ["<tr>", "<td>Serial</td>", "<td>value: 12", "34</td>", "<td>Name</td>", "<td>x</td>", "<td>value: M1</td>"]


@pytest.mark.parametrize(
    "name, add, prefix, suffix, maxLines, result",
    [
        ("Serial", 1, "value:", "</td>", 3, "1234"),   # suffix on the next line: lines joined
        ("Name", 1, "value:", "</td>", 3, "M1"),       # prefix found on a later tried line
        ("Name", 1, "value:", "</td>", 1, None),       # only one line tried
        ("Missing", 1, "value:", "</td>", 3, None),
    ],
)
def test_find_line_data(name, add, prefix, suffix, maxLines, result):
    assert T.find_line_data(LINES, name, add, prefix, suffix, maxLines) == result


def test_find_line_data_runs_past_end():
    with pytest.raises(IndexError):
        T.find_line_data(["name", "x"], "name", 1, "p", "s", 3)


def test_file_digest(tmp_path):
    import hashlib

    p = tmp_path / "f.bin"
    p.write_bytes(b"abc" * 50000)
    assert T.fileDigest(str(p)) == hashlib.sha256(b"abc" * 50000).hexdigest()


def test_shared_http_pool():
    pool = T._http
    assert isinstance(pool, urllib3.PoolManager)
    kw = pool.connection_pool_kw
    assert kw["timeout"] == 10.0
    r = kw["retries"]
    assert (r.connect, r.read, r.status, r.redirect) == (0, 0, 0, 3)
    assert kw.get("cert_reqs", "CERT_REQUIRED") == "CERT_REQUIRED"


def test_http_get_post_through_pool():
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(404)
            self.end_headers()
            self.wfile.write(b"missing")

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            self.send_response(200)
            self.end_headers()
            self.wfile.write(body.upper())

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    try:
        url = "http://127.0.0.1:%d/x" % server.server_address[1]
        r = T.httpGet(url)
        assert (r.status, r.data) == (404, b"missing")
        assert T.httpPost(url, b"abc").data == b"ABC"
    finally:
        server.shutdown()
        server.server_close()
        t.join()
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        T.httpGet(url, timeout=1.0)
