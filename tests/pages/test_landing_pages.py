"""GET /, GET /dashboard and the static files under /static, against the running server.

The class takes over the static directory (/opt/pellorix/brindlewick-app/static) for its
run and puts back what was there at the end (static_dir.py)."""
import os
import re
import tempfile

import harness
import static_dir

HTML = "text/html; charset=utf-8"
FALLBACK = b"<html><body><h1>Brindlewick</h1><p>Front end not found.</p></body></html>"
INDEX = os.path.join(static_dir.STATIC, "index.html")


def clear_static():
    for name in os.listdir(static_dir.STATIC):
        path = os.path.join(static_dir.STATIC, name)
        if os.path.isdir(path) and not os.path.islink(path):
            import shutil
            shutil.rmtree(path)
        else:
            os.unlink(path)


class LandingPage(harness.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        static_dir.take_over()

    @classmethod
    def tearDownClass(cls):
        static_dir.give_back()
        super().tearDownClass()

    def setUp(self):
        clear_static()

    def landing(self):
        r = harness.get("/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("content-type"), HTML)
        return r.body

    def test_without_directory_or_file_the_fallback_page(self):
        self.assertEqual(self.landing(), FALLBACK)
        os.rmdir(static_dir.STATIC)
        try:
            self.assertEqual(self.landing(), FALLBACK)
        finally:
            os.mkdir(static_dir.STATIC)

    def test_file_is_read_on_every_request(self):
        self.assertEqual(self.landing(), FALLBACK)
        static_dir.write("index.html", b"<p>one</p>")
        self.assertEqual(self.landing(), b"<p>one</p>")
        static_dir.write("index.html", b"<p>two, longer</p>\n")
        self.assertEqual(self.landing(), b"<p>two, longer</p>\n")
        os.unlink(INDEX)
        self.assertEqual(self.landing(), FALLBACK)

    def test_valid_utf8_served_byte_for_byte(self):
        cases = {
            "empty": b"",
            "bom and emoji": "\ufeff<h1>🏫 Schule — Ü</h1>".encode(),
            "largest code point": "\U0010ffff".encode(),
            "NUL is valid UTF-8": b"a\x00b",
            "large": ("<p>" + "x" * 300_000 + "é</p>").encode(),
        }
        for name, data in cases.items():
            with self.subTest(name):
                static_dir.write("index.html", data)
                self.assertEqual(self.landing(), data)

    def test_invalid_utf8_gives_the_fallback(self):
        cases = {
            "stray byte": b"<p>\xff</p>",
            "lone continuation": b"\x80",
            "overlong slash": b"\xc0\xaf",
            "overlong three bytes": b"\xe0\x80\xaf",
            "surrogate": b"\xed\xa0\x80",
            "above U+10FFFF": b"\xf4\x90\x80\x80",
            "truncated at the end": b"<p>ok</p>\xe2\x82",
            "Latin-1 text": "<p>café</p>".encode("latin-1"),
        }
        for name, data in cases.items():
            with self.subTest(name):
                static_dir.write("index.html", data)
                self.assertEqual(self.landing(), FALLBACK)

    def test_not_a_regular_file_gives_the_fallback(self):
        # A directory, a dangling link and a FIFO (which must not hold the worker waiting
        # for a writer). Root reads any mode, so an unreadable file is not a case here.
        os.mkdir(INDEX)
        self.assertEqual(self.landing(), FALLBACK)
        os.rmdir(INDEX)
        os.symlink("/nonexistent/brindlewick-index.html", INDEX)
        self.assertEqual(self.landing(), FALLBACK)
        os.unlink(INDEX)
        os.mkfifo(INDEX)
        self.assertEqual(self.landing(), FALLBACK)  # a worker stuck on the FIFO never answers

    def test_link_to_a_regular_file_is_served(self):
        with tempfile.NamedTemporaryFile(suffix=".html") as f:
            f.write(b"<p>linked</p>")
            f.flush()
            os.symlink(f.name, INDEX)
            self.assertEqual(self.landing(), b"<p>linked</p>")

    def test_request_details_do_not_matter(self):
        static_dir.write("index.html", b"<p>home</p>")
        for path in ("/", "/?x=1", "/?"):
            with self.subTest(path):
                r = harness.get(path)
                self.assertEqual((r.status, r.header("content-type"), r.body), (200, HTML, b"<p>home</p>"))
        r = harness.request("HEAD", "/")
        self.assertEqual((r.status, r.header("content-type"), r.body), (200, HTML, b""))

    def test_other_methods_and_paths(self):
        cases = [
            ("POST", "/", 405), ("PUT", "/dashboard", 405), ("DELETE", "/", 405),
            ("GET", "/dashboard/", 404), ("GET", "//", 404), ("GET", "/index.html", 404),
        ]
        for method, path, status in cases:
            with self.subTest(f"{method} {path}"):
                r = harness.request(method, path, body=b"[]" if method != "GET" else None,
                                    headers={"Content-Type": "application/json"})
                self.assertEqual((r.status, r.body), (status, b""))
                if status == 405:
                    self.assertEqual(r.header("allow"), "GET,HEAD")


# The style rules of the built-in page, in order, as they must appear.
DASHBOARD_RULES = [
    "* { margin:0; padding:0; box-sizing:border-box; }",
    'body { font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif; background:#0a0e0a; color:#e0e0e0; }',
    ".accent { color:#78ff78; }",
    ".header { background:#111; padding:20px 40px; display:flex; align-items:center; gap:16px; border-bottom:2px solid #78ff78; }",
    ".header h1 { font-size:24px; }",
    ".badge { background:#78ff78; color:#000; padding:4px 12px; border-radius:12px; font-size:12px; font-weight:bold; }",
    ".container { max-width:1400px; margin:0 auto; padding:30px; }",
    ".grid { display:grid; grid-template-columns:repeat(auto-fit,minmax(350px,1fr)); gap:20px; margin-bottom:30px; }",
    ".card { background:#1a1a1a; border-radius:12px; padding:24px; border:1px solid #333; }",
    ".card h2 { color:#78ff78; font-size:18px; margin-bottom:16px; }",
    ".stat { display:flex; justify-content:space-between; padding:8px 0; border-bottom:1px solid #333; }",
    ".stat:last-child { border-bottom:none; }",
    ".stat .label { color:#888; }",
    ".stat .value { color:#78ff78; font-weight:bold; }",
    ".filter-box { background:#1a1a1a; border-radius:12px; padding:24px; margin-bottom:30px; border:1px solid #333; }",
    ".filter-box h2 { color:#78ff78; font-size:18px; margin-bottom:16px; }",
    "input[type=text] { width:100%; padding:12px 16px; background:#0a0e0a; border:1px solid #444; border-radius:8px; color:#e0e0e0; font-size:14px; margin-bottom:12px; }",
    "button { background:#78ff78; color:#000; border:none; padding:12px 24px; border-radius:8px; font-weight:bold; cursor:pointer; font-size:14px; }",
    "button:hover { background:#5fdf5f; }",
    "#result { margin-top:20px; }",
    "pre { background:#0a0e0a; padding:16px; border-radius:8px; overflow-x:auto; font-size:12px; color:#78ff78; border:1px solid #333; }",
    ".status-badge { display:inline-block; padding:4px 12px; border-radius:12px; font-size:12px; font-weight:bold; }",
    ".status-block { background:#ff4444; color:#fff; }",
    ".status-allow { background:#78ff78; color:#000; }",
    ".status-unknown { background:#ffaa00; color:#000; }",
    ".api-list { font-family:monospace; font-size:12px; }",
    ".api-list a { color:#78ff78; text-decoration:none; }",
    ".api-list a:hover { text-decoration:underline; }",
]

DASHBOARD_CARDS = [
    ("\U0001F4CA System Health", "stat", [
        ("Modules Certified", "46/46"), ("Pipeline Tiers", "3 (Keyword\u2192ML\u2192LLM)"),
        ("Decision Engine", "Active"), ("Blocklist", "380k+ entries"), ("Inference", "Ollama (local)"),
        ("Data Location", "On-premise")]),
    ("\U0001F6E1\uFE0F Filter Pipeline", "stat", [
        ("Tier 0 \u2014 Blocklist", "blocklist-lookup"), ("Tier 1 \u2014 Keyword", "classify-keyword"),
        ("Tier 2 \u2014 ML", "classify-ml"), ("Tier 3 \u2014 LLM", "classify-llm"), ("Decision", "decide-block"),
        ("Unknown", "decide-realtime-unknown")]),
    ("\U0001F4CB API Endpoints", "stat api-list", [
        ("Filter", "POST /api/v1/filter/check"), ("Blocklist", "POST /api/v1/blocklist/lookup"),
        ("Classify", "POST /api/v1/classify/keyword"), ("Decision", "POST /api/v1/decide/block"),
        ("Health", "GET /api/v1/health"), ("Dashboard", "GET /")]),
]


class DashboardPage(harness.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        r = harness.get("/dashboard")
        assert r.status == 200, r.status
        cls.reply = r
        cls.page = r.body.decode("utf-8")

    def test_same_page_every_time_with_html_type(self):
        self.assertEqual(self.reply.header("content-type"), HTML)
        for path in ("/dashboard", "/dashboard?url=x"):
            again = harness.get(path)
            self.assertEqual((again.status, again.header("content-type")), (200, HTML))
            self.assertEqual(again.body, self.reply.body)

    def test_layout(self):
        p = self.page
        self.assertTrue(p.startswith("<!DOCTYPE html>\n<html lang=\"en\">\n"))
        self.assertTrue(p.endswith("</html>"))
        self.assertNotIn("\r", p)
        self.assertNotIn("\t", p)
        for line in p.split("\n"):
            indent = len(line) - len(line.lstrip(" "))
            self.assertEqual(indent % 4, 0, line)
            self.assertFalse(line.endswith(" "), line)
        self.assertIn('<meta charset="UTF-8">', p)
        self.assertIn('<meta name="viewport" content="width=device-width, initial-scale=1.0">', p)
        self.assertIn("<title>Brindlewick \u2014 K-12 AI Web Filter</title>", p)

    def test_style_rules_in_order(self):
        style = re.search(r"<style>\n(.*?)\n *</style>", self.page, re.S).group(1)
        self.assertEqual([line.strip() for line in style.split("\n")], DASHBOARD_RULES)

    def test_header_and_filter_box(self):
        p = self.page
        header = re.search(r'<div class="header">(.*?)</div>', p, re.S).group(1)
        self.assertEqual(re.findall(r"<(h1|span)([^>]*)>([^<]*)<", header), [
            ("h1", "", "\U0001F3EB Brindlewick"),
            ("span", ' class="badge"', "46/46 Modules Certified"),
            ("span", ' class="badge" style="background:#333;color:#78ff78"', "v1.0.0"),
        ])
        box = re.search(r'<div class="filter-box">\n(.*?)\n *</div>\n', p, re.S).group(1)
        self.assertEqual([line.strip() for line in box.split("\n")], [
            "<h2>\U0001F50D URL Filter Test</h2>",
            '<input type="text" id="url" placeholder="Enter URL to test" value="https://www.example.com">',
            '<button onclick="testUrl()">Test URL</button>',
            '<div id="result"></div>',
        ])

    def test_cards(self):
        grid = self.page[self.page.index('<div class="grid">'):self.page.index("<script>")]
        cards = re.findall(r'<div class="card">\n\s*<h2>([^<]*)</h2>\n(.*?)\n {16}</div>', grid, re.S)
        self.assertEqual(len(cards), 3)
        for (heading, rows), (want_heading, row_class, want_rows) in zip(cards, DASHBOARD_CARDS):
            with self.subTest(want_heading):
                self.assertEqual(heading, want_heading)
                got = re.findall(r'<div class="([^"]*)">\s*<span class="label">([^<]*)</span>\s*'
                                 r'<span class="value">([^<]*)</span>\s*</div>', rows)
                self.assertEqual(got, [(row_class, label, value) for label, value in want_rows])

    def test_script_shows_the_answer_as_text_only(self):
        scripts = re.findall(r"<script>(.*?)</script>", self.page, re.S)
        self.assertEqual(len(scripts), 1)
        self.assertLess(self.page.index('<div class="container">'), self.page.index("<script>"))
        script = scripts[0]
        self.assertIn("async function testUrl()", script)
        self.assertIn("'/api/v1/filter/check'", script)
        self.assertIn("device_id: 'test-device'", script)
        self.assertIn("textContent", script)
        for markup_sink in ("innerHTML", "outerHTML", "insertAdjacentHTML", "document.write"):
            self.assertNotIn(markup_sink, script)


class StaticFiles(harness.ServerTestCase):
    """The static-file service under /static (its own code is in src/http/static_files.*)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        root = static_dir.take_over()
        static_dir.write("index.html", "<p>root index</p>")
        static_dir.write("a.css", "body { color: red; }")
        static_dir.write("app.js", "console.log(1);")
        static_dir.write("logo.PNG", b"\x89PNG\r\n\x1a\n\x00")
        static_dir.write("icon.svg", "<svg/>")
        static_dir.write("data.json", "{}")
        static_dir.write("notes", "plain")
        static_dir.write("blob.bin", bytes(range(256)))
        static_dir.write("sub/index.html", "<p>sub index</p>")
        static_dir.write("sub/deeper/page.html", "<p>deep</p>")
        static_dir.write("name with space.txt", "spaced")
        os.mkdir(os.path.join(root, "empty"))
        # Outside the directory: beside it, and a file the links below point at.
        cls.outside = tempfile.mkdtemp(prefix="brindlewick-outside-")
        with open(os.path.join(cls.outside, "secret.txt"), "w") as f:
            f.write("secret")
        os.symlink(os.path.join(cls.outside, "secret.txt"), os.path.join(root, "leak.txt"))
        os.symlink(cls.outside, os.path.join(root, "leakdir"))
        os.symlink("a.css", os.path.join(root, "alias.css"))
        cls.beside = static_dir.STATIC + "-secret.txt"
        with open(cls.beside, "w") as f:
            f.write("secret beside")

    @classmethod
    def tearDownClass(cls):
        import shutil
        shutil.rmtree(cls.outside, ignore_errors=True)
        os.unlink(cls.beside)
        static_dir.give_back()
        super().tearDownClass()

    def test_files_with_their_types(self):
        cases = [
            ("/static/a.css", "text/css; charset=utf-8", b"body { color: red; }"),
            ("/static/app.js", "text/javascript; charset=utf-8", b"console.log(1);"),
            ("/static/logo.PNG", "image/png", b"\x89PNG\r\n\x1a\n\x00"),
            ("/static/icon.svg", "image/svg+xml", b"<svg/>"),
            ("/static/data.json", "application/json", b"{}"),
            ("/static/notes", "application/octet-stream", b"plain"),
            ("/static/blob.bin", "application/octet-stream", bytes(range(256))),
            ("/static/index.html", HTML, b"<p>root index</p>"),
            ("/static/sub/deeper/page.html", HTML, b"<p>deep</p>"),
            ("/static/name%20with%20space.txt", "text/plain; charset=utf-8", b"spaced"),
            ("/static/%61.css", "text/css; charset=utf-8", b"body { color: red; }"),
            ("/static/alias.css", "text/css; charset=utf-8", b"body { color: red; }"),
            ("/static/a.css?v=3", "text/css; charset=utf-8", b"body { color: red; }"),
        ]
        for path, ctype, body in cases:
            with self.subTest(path):
                r = harness.get(path)
                self.assertEqual((r.status, r.header("content-type"), r.body), (200, ctype, body))

    def test_directories_serve_their_index(self):
        cases = [
            ("/static", b"<p>root index</p>"), ("/static/", b"<p>root index</p>"),
            ("/static/sub/", b"<p>sub index</p>"), ("/static/sub", b"<p>sub index</p>"),
            ("/static/./sub//", b"<p>sub index</p>"),
        ]
        for path, body in cases:
            with self.subTest(path):
                r = harness.get(path)
                self.assertEqual((r.status, r.header("content-type"), r.body), (200, HTML, body))

    def test_missing_files_are_404(self):
        for path in ("/static/nope", "/static/empty/", "/static/sub/deeper/",
                     "/staticx", "/static-secret.txt"):
            with self.subTest(path):
                r = harness.get(path)
                self.assertEqual((r.status, r.body), (404, b""))

    def test_nothing_outside_the_directory(self):
        paths = [
            "/static/../static-secret.txt", "/static/%2e%2e/static-secret.txt",
            "/static/%2E%2E/static-secret.txt", "/static/..%2fstatic-secret.txt",
            "/static/..%2Fstatic-secret.txt", "/static/sub/../../static-secret.txt",
            "/static/sub/%2e%2e/%2e%2e/static-secret.txt", "/static/..%5cstatic-secret.txt",
            "/static/%2e%2e%5cstatic-secret.txt", "/static/a.css%00.png", "/static/%00",
            "/static/leak.txt", "/static/leakdir/secret.txt", "/static/leakdir/",
            "/static/%2fetc%2fpasswd", "/static//etc/passwd", "/static/sub/%2e%2e%2f%2e%2e%2fstatic-secret.txt",
            "/static/%", "/static/%zz",
        ]
        for path in paths:
            with self.subTest(path):
                raw = harness.raw(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                status, _, body = harness.parse_raw(raw)
                self.assertNotIn(b"secret", body)
                self.assertNotIn(b"root:", body)
                self.assertIn(status.split()[1], ("400", "404"), status)

    def test_methods(self):
        r = harness.request("HEAD", "/static/a.css")
        self.assertEqual((r.status, r.header("content-type"), r.body), (200, "text/css; charset=utf-8", b""))
        r = harness.post("/static/a.css", b"[]")
        self.assertEqual((r.status, r.body), (405, b""))


if __name__ == "__main__":
    harness.main()
