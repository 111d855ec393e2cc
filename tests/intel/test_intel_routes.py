"""The key/value routes of the domain intelligence end to end over HTTP: the site crawler
against a fake web site, the hosted classifier's flag rules (no key, and a key with an
HTTPS proxy that refuses), the embedded domain store with expiry, and central sync through
a fake forward proxy (HTTP_PROXY in upper case) that answers for the central host.

Every peer runs on 127.0.0.1; nothing leaves the machine. Digests were taken with b3sum
over the pre-images written next to them."""
import fcntl
import json
import os
import shutil
import time
import urllib.parse

import harness
from harness import Peer, closed_port

STORE = "/tmp/brindlewick_domain_db"
CENTRAL_HOST = "central.brindlewick.internal"
CENTRAL_URL = f"http://{CENTRAL_HOST}/api/v1/sync"

NO_FLAGS = {"has_ads": False, "has_educational_content": False, "has_games": False,
            "has_social_login": False, "has_tracking": False, "has_video_player": False}


def flags(**on):
    return dict(NO_FLAGS, **{f"has_{k}": v for k, v in on.items()})


def flags_text(f):
    return json.dumps(f, sort_keys=True, separators=(",", ":"))


def body_of(pairs):
    return json.dumps([{"key": k, "value": v} for k, v in pairs])


HOSTED_TIME_LIMIT = 30.0  # the hosted classifier's time limit


def kv(path, *pairs, timeout=120.0):
    """POSTs the pairs as a key/value body; answers the rows as a list of (key, value),
    or the error body as a dict."""
    r = harness.post(path, body_of(pairs), timeout=timeout)
    assert r.status == 200, (r.status, r.text)
    assert r.header("content-type") == "application/json", r.headers
    out = r.json()
    if isinstance(out, dict):
        return out
    for row in out:
        assert list(row) == ["key", "value"], row
    return [(row["key"], row["value"]) for row in out]


def remove_store():
    if os.path.isdir(STORE) and not os.path.islink(STORE):
        shutil.rmtree(STORE, ignore_errors=True)
    elif os.path.lexists(STORE):
        os.unlink(STORE)


class HeldStoreLock:
    """Holds the embedded store's lock from this process, as another open handle would."""

    def __enter__(self):
        self.f = open(os.path.join(STORE, "LOCK"), "a+")
        fcntl.lockf(self.f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return self

    def __exit__(self, *exc):
        fcntl.lockf(self.f, fcntl.LOCK_UN)
        self.f.close()


def html(text, status=200, ctype="text/html; charset=utf-8", **headers):
    return status, {"Content-Type": ctype, **headers}, text.encode() if isinstance(text, str) else text


def site_pages(pages):
    """The answer function of a fake web site: path -> page (404 for any other path)."""
    return lambda req: pages.get(req.target, html("<title>Not here</title>", status=404))


MATH_FUN = ('<!DOCTYPE html><html><head><title> Math Fun </title>'
            '<meta name="description" content="Sums &amp; more"></head><body>'
            '<h2>Second</h2><h1>  Play now </h1><h3>   </h3>'
            '<a href="/game/1">one</a><a href="/game/1">again</a><a href="/b">b</a><a href="/game/1">three</a>'
            '<script src="/js/head-scripts.js"></script><script>var t = "analytics";</script>'
            '</body></html>')

# path, page, the flags that the page sets
FLAG_PAGES = [
    ("/display", '<p style="display:none">x</p>', flags(games=True)),
    ("/fonts", '<link href="https://fonts.google.com/css">', flags(social_login=True)),
    ("/caps", '<VIDEO src="a.mp4"></VIDEO><p>YouTube</p>', flags()),
    ("/video", '<video src="a.mp4"></video>', flags(video_player=True)),
    ("/player", '<script src="/js/player.js"></script>', flags(video_player=True, games=True)),  # "play"
    ("/learning", '<h1>learning</h1>', flags(educational_content=True)),
    ("/Learn", '<h1>Learn</h1>', flags()),
    ("/tracking", '<script src="https://cdn.example/analytics.js"></script>', flags(tracking=True)),
    ("/ads", '<script src="https://pagead2.example/doubleclick.js"></script>'
             '<script src="/gtag.js"></script>', flags(ads=True, tracking=True)),
    # inline scripts count for no script test; "player" in the body still holds "play"
    ("/inline", '<script>adsense(); analytics(); player();</script>', flags(games=True)),
]


SECRET = "/tmp/bb-intel-crawl-secret.html"  # a file the crawler must never read


class Crawler(harness.ServerTestCase):
    """No proxy variables: the crawler reaches the fake site on loopback directly."""

    @classmethod
    def setUpClass(cls):
        pages = {"/": html(MATH_FUN),
                 "/empty": html(""),
                 "/links": html("".join(f'<a href="/p{i}">{i}</a>' for i in range(25))),
                 "/meta": html('<meta name="Description" content="x"><meta name="description">'),
                 "/bad-utf8": html(b"<title>a\xffb\xc3</title>"),
                 "/latin1": html("<title>caf\xe9</title>".encode("latin-1"), ctype="text/html; charset=iso-8859-1"),
                 "/gone": html("<title>gone</title>", status=404),
                 "/error": html("<title>broken</title><h1>game</h1>", status=500),
                 "/to-file": html("", status=302, Location=f"file://{SECRET}"),
                 "/to-page": html("", status=302, Location="/"),
                 # markup that crashed the parser's free or kept it busy for minutes
                 "/svg-style": html("<html><body><svg><style>" + "<g>" * 400000),
                 "/svg-title": html("<html><body><svg><title>" + "<div>" * 200000),
                 }
        pages.update({path: html(page) for path, page, _ in FLAG_PAGES})
        cls.site = Peer(site_pages(pages)).start()
        with open(SECRET, "w") as f:
            f.write("<title>secret game</title>")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.site.stop()
            os.unlink(SECRET)

    def crawl(self, *pairs):
        return kv("/api/v1/cruncher/crawl", *pairs)

    def test_page_report(self):
        for path in ("/", "/to-page"):  # a redirect is followed to the page
            with self.subTest(path=path):
                before = len(self.site.requests)
                out = self.crawl(("domain", "mathfun.test"), ("base_url", self.site.url(path)))
                self.assertEqual(out, [
                    ("domain", "mathfun.test"),
                    ("base_url", self.site.url(path)),
                    ("title", " Math Fun "),
                    ("meta_description", "Sums & more"),
                    ("content_flags", flags_text(flags(ads=True, games=True))),
                    ("headings", '["Second","Play now",""]'),
                    ("links_found", '["/game/1","/b","/game/1"]'),
                    ("page_count", "1"),
                    ("response_time_ms", "340"),
                    # b3("mathfun.test" " Math Fun " "Sums & more" flags headings links "1" "340")
                    ("blake3_hash", "574d363d8f8809614cf31b41ab4398d8c3215a6ec2a895fa88b59da025163bc4"),
                ])
                req = self.site.requests[-1]
                self.assertEqual((req.method, req.target, req.body), ("GET", "/", b""))
                self.assertEqual(len(self.site.requests) - before, 1 if path == "/" else 2)

    def test_content_flags(self):
        for path, _, expected in FLAG_PAGES:
            with self.subTest(path=path):
                out = dict(self.crawl(("domain", "x.test"), ("base_url", self.site.url(path))))
                self.assertEqual(out["page_count"], "1")
                self.assertEqual(out["content_flags"], flags_text(expected))

    def test_page_parts(self):
        cases = [
            # path, expected pairs
            ("/empty", {"title": "", "meta_description": "", "headings": "[]", "links_found": "[]",
                        "content_flags": flags_text(NO_FLAGS), "page_count": "1", "response_time_ms": "340"}),
            ("/links", {"links_found": json.dumps([f"/p{i}" for i in range(20)], separators=(",", ":"))}),
            ("/meta", {"meta_description": ""}),
            ("/latin1", {"title": "caf\u00e9"}),
            ("/bad-utf8", {"title": "a\ufffdb\ufffd"}),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                out = dict(self.crawl(("domain", "x.test"), ("base_url", self.site.url(path))))
                self.assertEqual({k: out[k] for k in expected}, expected)

    def test_domain_fallback(self):
        dead = f"http://127.0.0.1:{closed_port()}/"
        gaming = flags_text(flags(games=True, ads=True, tracking=True))
        unknown = ("Unknown Site", "Unable to crawl", flags_text(NO_FLAGS))
        cases = [
            # domain, base URL, (title, meta description, flags)
            ("SchoolGames.example", dead, ("Gaming Site", "Detected gaming domain", gaming)),
            ("reduce.io", dead, ("Educational Site", "Detected education domain",
                                 flags_text(flags(educational_content=True)))),
            ("TikTok.example", dead, ("Social Media Site", "Detected social media domain",
                                      flags_text(flags(social_login=True, ads=True, tracking=True)))),
            ("plain.example", self.site.url("/gone"), unknown),
            ("plain.example", self.site.url("/error"), unknown),
            ("plain.example", "noscheme.test", unknown),
            # only http and https are fetched: no file is read, also not through a redirect
            ("plain.example", f"file://{SECRET}", unknown),
            ("plain.example", f"FILE://{SECRET}", unknown),
            ("plain.example", self.site.url("/to-file"), unknown),
            ("plain.example", f"ftp://127.0.0.1:{self.site.port}/", unknown),
            # pages too costly to parse are pages that could not be read
            ("plain.example", self.site.url("/svg-style"), unknown),
            ("plain.example", self.site.url("/svg-title"), unknown),
        ]
        for domain, base, (title, meta, fl) in cases:
            with self.subTest(domain=domain, base=base):
                out = self.crawl(("domain", domain), ("base_url", base))
                self.assertEqual(out[:-1], [
                    ("domain", domain), ("base_url", base), ("title", title), ("meta_description", meta),
                    ("content_flags", fl), ("headings", json.dumps([title])), ("links_found", "[]"),
                    ("page_count", "0"), ("response_time_ms", "0")])
                self.assertRegex(out[-1][1], "^[0-9a-f]{64}$")

    def test_empty_domain_without_base_url(self):
        for pairs in ([("domain", "")], [("domain", None)], [("domain", "a"), ("domain", ""), ("base_url", "")]):
            with self.subTest(pairs=pairs):
                out = self.crawl(*pairs)
                self.assertEqual(out[:3], [("domain", ""), ("base_url", "http://"), ("title", "Unknown Site")])
                # b3("Unknown SiteUnable to crawl" flags '["Unknown Site"]' "[]" "0" "0")
                self.assertEqual(out[-1], ("blake3_hash",
                                           "5e1b08049c64f73009b073b54c4f9fa5494fefe9aa28c8c36c3784b1cf370390"))

    def test_missing_domain(self):
        before = len(self.site.requests)
        for pairs in ([], [("Domain", "x"), ("base_url", self.site.url("/"))], [("base_url", self.site.url("/"))]):
            with self.subTest(pairs=pairs):
                self.assertEqual(self.crawl(*pairs), {"error": "Compute error: missing domain"})
        self.assertEqual(self.site.requests[before:], [])


# content_flags text -> (category, subcategory, confidence, policy, reason)
FLAG_RULES = [
    (flags_text(flags(games=True)), ("video_games", "browser_games", "0.85", "block", "games_detected")),
    (flags_text(flags(games=True, social_login=True)),
     ("video_games", "browser_games", "0.85", "block", "games_detected")),
    (flags_text(flags(social_login=True)), ("social_media", "general", "0.80", "block", "social_detected")),
    (flags_text(flags(social_login=True, educational_content=True)),
     ("education", "general", "0.85", "allow", "education_detected")),
    (flags_text(flags(video_player=True, educational_content=True)),
     ("streaming_media", "video", "0.75", "review", "video_player_detected")),
    (flags_text(flags(educational_content=True)), ("education", "general", "0.85", "allow", "education_detected")),
    (flags_text(flags(ads=True)), ("other", "unknown", "0.50", "review", "no_signals")),
    (flags_text(flags(ads=True, tracking=True)), ("other", "ad_supported", "0.60", "review", "ads_and_tracking")),
    ('{"has_games": "true"}', ("other", "unknown", "0.50", "review", "no_signals")),
    ('{"has_games": 1}', ("other", "unknown", "0.50", "review", "no_signals")),
    ('[{"has_games": true}]', ("other", "unknown", "0.50", "review", "no_signals")),
    ("nope", ("other", "unknown", "0.50", "review", "no_signals")),
    ('  {"has_video_player" : true}  ', ("streaming_media", "video", "0.75", "review", "video_player_detected")),
]


class HostedClassifierFallbackMixin:
    """The flag rules answer when the service cannot be used; each class below makes it
    unusable in another way."""

    def classify(self, *pairs):
        start = time.monotonic()
        out = kv("/api/v1/classify/openrouter", *pairs)
        # A refused call is not waited on: it ends before the service's time limit could.
        self.assertLess(time.monotonic() - start, HOSTED_TIME_LIMIT)
        return out

    def test_flag_rules(self):
        for text, expected in FLAG_RULES:
            with self.subTest(content_flags=text):
                out = self.classify(("domain", "site.test"), ("title", "T"), ("content_flags", text))
                self.assertEqual([k for k, _ in out], ["domain", "category", "subcategory", "confidence", "policy",
                                                       "reason", "source", "blake3_hash"])
                self.assertEqual(tuple(v for _, v in out[1:6]), expected)
                self.assertEqual((out[0][1], out[6][1]), ("site.test", "fallback"))

    def test_digests(self):
        self.assertEqual(self.classify(("domain", "g.test"), ("content_flags", flags_text(flags(games=True)))), [
            ("domain", "g.test"), ("category", "video_games"), ("subcategory", "browser_games"),
            ("confidence", "0.85"), ("policy", "block"), ("reason", "games_detected"), ("source", "fallback"),
            # b3("g.test" "video_games" "browser_games" "0.85" "block" "games_detected" "fallback")
            ("blake3_hash", "6fa03014cb2791e21edca5ef8b0f1d6ab30515397cfc886f9f181dc912f28b96")])
        self.assertEqual(self.classify(), [
            ("domain", ""), ("category", "other"), ("subcategory", "unknown"), ("confidence", "0.50"),
            ("policy", "review"), ("reason", "no_signals"), ("source", "fallback"),
            # b3("other" "unknown" "0.50" "review" "no_signals" "fallback")
            ("blake3_hash", "ad9da226a28bc908a1a963bdc031e323af9f4339e52e2c6ea87c1ce8ed13deef")])

    def test_crawler_rows_passed_on(self):
        # The rows of a crawler fallback, passed on whole as a client would.
        crawl = kv("/api/v1/cruncher/crawl", ("domain", "MiniClip.example"),
                   ("base_url", f"http://127.0.0.1:{closed_port()}/"))
        out = dict(self.classify(*crawl))
        self.assertEqual((out["domain"], out["category"], out["policy"], out["source"]),
                         ("MiniClip.example", "video_games", "block", "fallback"))


class HostedClassifierWithoutKey(HostedClassifierFallbackMixin, harness.ServerTestCase):
    pass


class HostedClassifierThroughRefusingProxy(HostedClassifierFallbackMixin, harness.ServerTestCase):
    """A key is set and HTTPS_PROXY (upper case) names a proxy on loopback that refuses
    every tunnel: the call goes to the proxy, fails, and the flag rules answer."""

    @classmethod
    def setUpClass(cls):
        cls.proxy = Peer(lambda req: (403, {"Content-Type": "text/plain"}, b"no tunnels here")).start()
        cls.server_env = {"OPENROUTER_API_KEY": "sk-test-key", "HTTPS_PROXY": cls.proxy.url("")}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.proxy.stop()

    def test_the_service_is_asked_through_the_proxy(self):
        before = len(self.proxy.requests)
        out = dict(self.classify(("domain", "v.test"), ("content_flags", flags_text(flags(video_player=True)))))
        self.assertEqual((out["category"], out["source"]), ("streaming_media", "fallback"))
        tunnels = self.proxy.requests[before:]
        self.assertEqual(len(tunnels), 1, tunnels)
        self.assertEqual(tunnels[0].method, "CONNECT")
        self.assertRegex(tunnels[0].target, r"^[a-z0-9.-]+:443$")  # HTTPS: the key never reaches the proxy
        self.assertNotIn("sk-test-key", json.dumps(tunnels[0].headers))


class HostedClassifierWithDeadProxy(HostedClassifierFallbackMixin, harness.ServerTestCase):
    server_env = {"OPENROUTER_API_KEY": "sk-test-key", "HTTPS_PROXY": f"http://127.0.0.1:{closed_port()}"}


def store_pairs(domain, category="video_games", confidence="0.85", policy="block", source="openrouter",
                classified_at="1000", ttl="3600", action="store"):
    pairs = [("action", action), ("domain", domain), ("category", category), ("confidence", confidence),
             ("policy", policy), ("source", source), ("classified_at", classified_at), ("ttl_seconds", ttl)]
    return [p for p in pairs if p[1] is not None]


STORE_PATHS = ("/api/v1/domain-db/store", "/api/v1/domain-db/lookup")


def lookup(domain, check_ts=None, path="/api/v1/domain-db/lookup"):
    pairs = [("domain", domain)] + ([("check_ts", check_ts)] if check_ts is not None else [])
    return kv(path, *pairs)


class DomainStore(harness.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        remove_store()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            remove_store()

    def test_store_and_lookup_through_either_path(self):
        found = [("domain", "ex.com"), ("category", "video_games"), ("confidence", "0.85"), ("policy", "block"),
                 ("found", "true"),
                 # b3("ex.com" "lookup_hit" "video_games" "0.85" "block")
                 ("blake3_hash", "b4370f6883f41adfdb958453418b1cc218b5558e13ee7375fbf6a8093a7e7fef")]
        missed = [("domain", "ex.com"), ("found", "false"),
                  ("blake3_hash", "a9ea87cd053309de1d47655c0b56e4c470e4d10b38832adc778334684d8dc1ec")]
        for store_path in STORE_PATHS:
            for lookup_path in STORE_PATHS:
                with self.subTest(store=store_path, lookup=lookup_path):
                    self.assertEqual(kv(store_path, *store_pairs("ex.com")), [
                        ("domain", "ex.com"), ("stored", "true"),
                        # b3("ex.com" "store" '{"category":"video_games","classified_at":"1000","confidence":"0.85",
                        #     "expires_at":"4600","policy":"block","source":"openrouter"}')
                        ("blake3_hash", "86ce354b1c6e52ea6334c66c26db757ce65a065c3e04aa4121cd2a4df7eb73af")])
                    for check_ts, expected in ((None, found), ("0", found), ("4600", found), ("4601", missed),
                                               ("+4600", found), ("004601", missed), ("18446744073709551616", found),
                                               ("-4601", found), (" 4601", found), ("4601.0", found),
                                               ("18446744073709551615", missed)):
                        with self.subTest(check_ts=check_ts):
                            self.assertEqual(lookup("ex.com", check_ts, lookup_path), expected)

    def test_only_the_action_store_stores(self):
        for path in STORE_PATHS:
            for action in (None, "Store", " store", "store ", "lookup", ""):
                with self.subTest(path=path, action=action):
                    out = kv(path, *store_pairs("nostore.test", action=action))
                    self.assertEqual(out[:2], [("domain", "nostore.test"), ("found", "false")])
                    self.assertEqual(lookup("nostore.test")[1], ("found", "false"))

    def test_expiry_from_numeric_texts(self):
        cases = [
            # classified_at, ttl_seconds, last check_ts that still finds the record
            ("1000", "3600", 4600),
            ("+100", "-5", 100),
            ("abc", "60", 60),
            ("007", "0", 7),
            ("", "", 0),
            ("18446744073709551615", "10", 9),  # the sum wraps
            ("18446744073709551616", "5", 5),  # above the largest value: reads 0
        ]
        for i, (at, ttl, last) in enumerate(cases):
            with self.subTest(classified_at=at, ttl=ttl):
                domain = f"exp{i}.test"
                self.assertEqual(kv("/api/v1/domain-db/store", *store_pairs(domain, classified_at=at, ttl=ttl))[1],
                                 ("stored", "true"))
                self.assertEqual(lookup(domain, str(last))[-2], ("found", "true"))
                self.assertEqual(lookup(domain, str(last + 1))[-2:-1], [("found", "false")])

    def test_a_later_store_replaces_and_values_keep_their_bytes(self):
        odd = 'say "hi" \\ \u00e9\u6f22\n\t</script>'
        kv("/api/v1/domain-db/store", *store_pairs("twice.test", category="first"))
        kv("/api/v1/domain-db/store", *store_pairs("twice.test", category=odd, confidence=odd, policy=odd))
        out = lookup("twice.test")
        self.assertEqual(out[:5], [("domain", "twice.test"), ("category", odd), ("confidence", odd),
                                   ("policy", odd), ("found", "true")])
        # the domain is used as received: no trimming or case change
        self.assertEqual(lookup("Twice.test")[1], ("found", "false"))
        self.assertEqual(lookup(" twice.test")[1], ("found", "false"))

    def test_empty_domain(self):
        # b3("lookup_miss"): nothing under "domain:" yet
        self.assertEqual(kv("/api/v1/domain-db/lookup"), [
            ("domain", ""), ("found", "false"),
            ("blake3_hash", "ad25cb5d15ae4bfa946a04474e9b108db16c887b8fe5b50beb1475391f0a27be")])
        self.assertEqual(kv("/api/v1/domain-db/store", ("action", "store"), ("category", "x"))[:2],
                         [("domain", ""), ("stored", "true")])
        self.assertEqual(kv("/api/v1/domain-db/lookup", ("domain", None))[:2], [("domain", ""), ("category", "x")])

    def test_lock_held_elsewhere_gives_an_error(self):
        lookup("locked.test")  # the store exists
        with HeldStoreLock():
            for pairs in (store_pairs("locked.test"), [("domain", "locked.test")], []):
                for path in STORE_PATHS:
                    with self.subTest(pairs=pairs, path=path):
                        out = kv(path, *pairs)
                        self.assertIsInstance(out, dict, out)
                        self.assertEqual(list(out), ["error"])
                        self.assertTrue(out["error"].startswith("Compute error: domain store unavailable: "), out)
        # released: the store answers again, and nothing was stored meanwhile
        self.assertEqual(lookup("locked.test")[1], ("found", "false"))

    def test_unusable_path_gives_an_error(self):
        remove_store()
        with open(STORE, "w") as f:  # a regular file where the store's directory belongs
            f.write("not a store")
        try:
            for pairs in (store_pairs("file.test"), [("domain", "file.test")]):
                with self.subTest(pairs=pairs):
                    out = kv("/api/v1/domain-db/store", *pairs)
                    self.assertIsInstance(out, dict, out)
                    self.assertTrue(out["error"].startswith("Compute error: domain store unavailable: "), out)
            with open(STORE) as f:
                self.assertEqual(f.read(), "not a store")
        finally:
            remove_store()
        self.assertEqual(lookup("file.test")[1], ("found", "false"))

    def test_store_without_current_is_an_error_and_keeps_its_files(self):
        kv("/api/v1/domain-db/store", *store_pairs("kept.test"))
        current = os.path.join(STORE, "CURRENT")
        with open(current, "rb") as f:
            saved = f.read()
        os.unlink(current)

        def files():
            out = {}
            for name in os.listdir(STORE):
                with open(os.path.join(STORE, name), "rb") as f:
                    out[name] = f.read()
            return out

        try:
            before = files()
            for path in STORE_PATHS:
                for pairs in ([("domain", "kept.test")], store_pairs("kept.test"), []):
                    with self.subTest(path=path, pairs=pairs):
                        out = kv(path, *pairs)
                        self.assertIsInstance(out, dict, out)
                        self.assertTrue(out["error"].startswith("Compute error: domain store unavailable: "), out)
            self.assertEqual(files(), before)
            self.assertIn("brindlewick: failure: domain store: corrupt: open " + STORE, self.server.stderr())
        finally:
            with open(current, "wb") as f:
                f.write(saved)
        self.assertEqual(lookup("kept.test")[-2], ("found", "true"))

    def test_records_outlive_a_restart(self):
        kv("/api/v1/domain-db/store", *store_pairs("durable.test", category="news", ttl="0"))
        old = self.server
        err = old.stderr()
        old.stop()
        old.out.close()
        old.err.close()
        self.assertNotIn("ERROR: AddressSanitizer", err)
        self.assertNotIn("runtime error:", err)
        type(self).server = harness.Server(env=self.server_env).start()
        self.assertEqual(lookup("durable.test", "1000")[:5], [
            ("domain", "durable.test"), ("category", "news"), ("confidence", "0.85"), ("policy", "block"),
            ("found", "true")])


DEFAULT_PUSH = b'{"content_flags":{},"discovered_ts":"0","domain":"","school_id":"unknown"}'
GAMES_PUSH = [("domain", "games.example"), ("school_id", "s1"),
              ("content_flags", '{"has_games": true, "has_ads": false}'), ("discovered_ts", "1700")]
GAMES_PUSHED = [("action", "push"), ("domain", "games.example"), ("pushed", "true"),
                # b3("push" "games.example" "s1" "success")
                ("blake3_hash", "f6ed141d6067801c7cf48b8ccd8318ebc2b97c8672940fec92bfceb7686c9c43")]
GAMES_NOT_PUSHED = [("action", "push"), ("domain", "games.example"), ("pushed", "false"),
                    ("error", "central_unreachable"),
                    # b3("push" "games.example" "s1" "fallback")
                    ("blake3_hash", "8798d03215ba8b8077937cf7cfd5ffc2b8863da64711f622dc9a2736ec6150ca")]
# b3("pull" "unknown" "fallback" "0") and b3("pullfallback" "unknown" "0")
PULLED_DEFAULT_HASH = "83ba61f0609a8bc1d738f13fe265128af607eb875373c2c8ed57ec6311ba6cab"
PULL_FAILED_DEFAULT = [("action", "pull"), ("synced", "0"), ("error", "central_unreachable"),
                       ("blake3_hash", "9027333f4d346313ea2f5a18615af35ff13f8f079e64b24330bed315498e8d33")]
SYNC_PATHS = ("/api/v1/sync/pull", "/api/v1/sync/push")

KIDS_GAMES = '<title>Kids Games</title><h1>Play</h1>'


class ThroughForwardProxy(harness.ServerTestCase):
    """The server runs with HTTP_PROXY (upper case) naming a fake forward proxy on
    loopback and NO_PROXY naming loopback. The proxy answers plain-HTTP requests in
    absolute form for the built-in central host and for one crawled domain; it refuses
    every other host, so nothing leaves the machine."""

    @classmethod
    def setUpClass(cls):
        remove_store()
        cls.central_answer = (200, {"Content-Type": "application/json"}, b'{"classifications":[]}')
        cls.proxy = Peer(cls._proxy_answer).start()
        cls.server_env = {"HTTP_PROXY": cls.proxy.url(""), "NO_PROXY": "127.0.0.1,localhost"}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.proxy.stop()
            remove_store()

    @classmethod
    def _proxy_answer(cls, req):
        if req.target.startswith(f"http://{CENTRAL_HOST}/"):
            return cls.central_answer
        if req.target == "http://kids-games.test/":
            return html(KIDS_GAMES)
        return 502, {"Content-Type": "text/plain"}, b"unknown host"

    def answer(self, status, body, ctype="application/json"):
        type(self).central_answer = (status, {"Content-Type": ctype},
                                     body if isinstance(body, bytes) else json.dumps(body).encode())

    def sync(self, path, *pairs):
        before = len(self.proxy.requests)
        out = kv(path, *pairs)
        return out, self.proxy.requests[before:]

    def test_push(self):
        cases = [
            # pairs, the body the central host receives, the answer
            ([("action", "push")] + GAMES_PUSH,
             b'{"content_flags":{"has_ads":false,"has_games":true},"discovered_ts":"1700",'
             b'"domain":"games.example","school_id":"s1"}', GAMES_PUSHED),
            ([("action", "push")], DEFAULT_PUSH,
             [("action", "push"), ("domain", ""), ("pushed", "true"),
              ("blake3_hash", "f0ad66c32b9a9ef517cd12691775afa420854d9aa98bc64a69a218d3bdc1b959")]),
            ([("action", "PULL")], DEFAULT_PUSH, None),
            ([("action", "")], DEFAULT_PUSH, None),
            ([("action", None)], DEFAULT_PUSH, None),
            ([("action", "push"), ("content_flags", "nope")], DEFAULT_PUSH.replace(b"{}", b"null"), None),
            ([("action", "push"), ("content_flags", "")], DEFAULT_PUSH.replace(b"{}", b"null"), None),
            ([("action", "push"), ("content_flags", ' [1, {"b": "\\u00e9", "a": 0.5}] ')],
             DEFAULT_PUSH.replace(b"{}", '[1,{"a":0.5,"b":"\u00e9"}]'.encode()), None),
        ]
        self.answer(200, {})
        for pairs, sent, expected in cases:
            for path in SYNC_PATHS:
                with self.subTest(pairs=pairs, path=path):
                    out, seen = self.sync(path, *pairs)
                    self.assertEqual(len(seen), 1, seen)
                    self.assertEqual((seen[0].method, seen[0].target, seen[0].body), ("POST", CENTRAL_URL, sent))
                    self.assertEqual(seen[0].headers.get("content-type"), "application/json")
                    self.assertNotIn("authorization", seen[0].headers)
                    if expected:
                        self.assertEqual(out, expected)
                    else:
                        self.assertEqual(out[2], ("pushed", "true"))

    def test_push_status(self):
        for status, pushed in ((200, True), (201, True), (204, True), (299, True),
                               (400, False), (404, False), (500, False), (503, False)):
            with self.subTest(status=status):
                self.answer(status, b"" if status == 204 else b'{"ok":false}')
                out, seen = self.sync("/api/v1/sync/push", ("action", "push"), *GAMES_PUSH)
                self.assertEqual(len(seen), 1)
                self.assertEqual(out, GAMES_PUSHED if pushed else GAMES_NOT_PUSHED)

    def test_pull_into_the_store(self):
        answer = {"classifications": [
            {"domain": "d.example", "category": "video_games", "policy": "block", "extra": 1},
            {"domain": "e.example"},
            {"domain": "q.example", "category": 'say "hi" \\ now', "policy": "re\nview"},
            "not an object",
            {"domain": "n.example", "category": 7, "policy": "block"}],
            "other": True}
        self.answer(200, answer)
        out, seen = self.sync("/api/v1/sync/push", ("school_id", "domain"), ("since_ts", "5"))
        self.assertEqual([(r.method, r.target, r.body) for r in seen],
                         [("GET", CENTRAL_URL + "?action=pull&school_id=domain&since_ts=5", b"")])
        self.assertEqual([k for k, _ in out], ["action", "synced", "new_classifications", "blake3_hash"])
        self.assertEqual(out[:2], [("action", "pull"), ("synced", "5")])
        self.assertEqual(json.loads(out[2][1]), answer["classifications"])
        self.assertTrue(out[2][1].startswith('[{"category":"video_games","domain":"d.example","extra":1,'), out[2][1])
        # b3("pull" "domain" "fallback" "5")
        self.assertEqual(out[3][1], "40a30a89abd3191d1a119cf1b15f35afd9ae657f1dd1660f4bcab52cb86f670f")
        # school "domain" writes under the keys that the domain store reads
        self.assertEqual(lookup("d.example"), [
            ("domain", "d.example"), ("category", "video_games"), ("confidence", ""), ("policy", "block"),
            ("found", "true"),
            # b3("d.example" "lookup_hit" "video_games" "" "block")
            ("blake3_hash", "b97be0f2621ca7c83789a95308034c9134bdd471681b28ebc9d695cc2a08deb2")])
        self.assertEqual(lookup("d.example", "1"), [
            ("domain", "d.example"), ("found", "false"),
            ("blake3_hash", "18501785fea201357ad345dd15e993524520607f7eda2a7b4077b726130d5870")])
        for domain in ("e.example", "n.example"):
            self.assertEqual(lookup(domain)[1], ("found", "false"))
        # values holding quotes, backslashes and control characters are stored escaped
        self.assertEqual(lookup("q.example")[:5], [("domain", "q.example"), ("category", 'say "hi" \\ now'),
                                                   ("confidence", ""), ("policy", "re\nview"), ("found", "true")])

    def test_pull_of_a_full_answer(self):
        self.answer(200, {"classifications": [{"domain": "d", "category": "c", "policy": "block"}, {"domain": "e"}]})
        for path in SYNC_PATHS:
            with self.subTest(path=path):
                out, seen = self.sync(path, ("action", "pull"), ("school_id", "s1"), ("since_ts", "5"))
                self.assertEqual(seen[0].target, CENTRAL_URL + "?action=pull&school_id=s1&since_ts=5")
                self.assertEqual(out, [
                    ("action", "pull"), ("synced", "2"),
                    ("new_classifications", '[{"category":"c","domain":"d","policy":"block"},{"domain":"e"}]'),
                    # b3("pull" "s1" "fallback" "5")
                    ("blake3_hash", "2f9911a43db93b43728505713322cc45e2d5c1f596798ecff264db12b1e39589")])

    def test_pull_answers_of_other_shapes(self):
        cases = [
            # status, body, synced, new_classifications
            (200, b'{"classifications":null}', "0", "null"),
            (200, b'[{"classifications":[1]}]', "0", "[]"),
            (200, b'{"classifications":{"b":1,"a":[]}}', "0", '{"a":[],"b":1}'),
            (200, b'{"classifications":"x"}', "0", '"x"'),
            (200, b'{"classifications":[]}', "0", "[]"),
            (200, b'{}', "0", "[]"),
            (200, b'', "0", "[]"),
            (500, b'<html><body>Internal error</body></html>', "0", "[]"),
            (404, b'{"classifications":[{"domain":"z"}]}', "1", '[{"domain":"z"}]'),
        ]
        for status, body, synced, new in cases:
            with self.subTest(status=status, body=body):
                self.answer(status, body)
                out, seen = self.sync("/api/v1/sync/pull")
                self.assertEqual(seen[0].target, CENTRAL_URL + "?action=pull&school_id=unknown&since_ts=0")
                self.assertEqual(out, [("action", "pull"), ("synced", synced), ("new_classifications", new),
                                       ("blake3_hash", PULLED_DEFAULT_HASH)])

    def test_pull_answer_over_the_size_cap_fails(self):
        big = b'{"classifications":[{"domain":"big.example","category":"c","policy":"block"}],"pad":"' + \
            b"x" * (16 * 1024 * 1024) + b'"}'
        self.answer(200, big)
        out, seen = self.sync("/api/v1/sync/pull", ("school_id", "domain"))
        self.assertEqual(len(seen), 1)
        self.assertEqual(out, [("action", "pull"), ("synced", "0"), ("error", "central_unreachable"),
                               # b3("pullfallback" "domain" "0")
                               ("blake3_hash", "b41c069b45f1b92c5572b6b14376465f6f508864eca85984d11f5b17042bacdf")])
        self.assertEqual(lookup("big.example")[1], ("found", "false"))

    def test_pull_with_an_unusable_store_path(self):
        self.answer(200, {"classifications": [{"domain": "nostore.example", "category": "c", "policy": "block"}]})
        remove_store()
        with open(STORE, "w") as f:
            f.write("not a store")
        try:
            out, _ = self.sync("/api/v1/sync/pull", ("school_id", "domain"))
        finally:
            remove_store()
        self.assertEqual(out[:2], [("action", "pull"), ("synced", "1")])
        self.assertEqual(out[-1], ("error", "store_unavailable"))
        self.assertEqual(lookup("nostore.example")[1], ("found", "false"))

    def test_pull_query_values_are_encoded(self):
        self.answer(200, {"classifications": []})
        for school, since in (("a b&since_ts=9#x", "1 2"), ("s/1?x=%41", "+5"), ("\u00e9cole", "0")):
            with self.subTest(school=school, since=since):
                out, seen = self.sync("/api/v1/sync/pull", ("school_id", school), ("since_ts", since))
                self.assertEqual(out[:2], [("action", "pull"), ("synced", "0")])
                url = urllib.parse.urlsplit(seen[0].target)
                self.assertEqual((url.scheme, url.netloc, url.path, url.fragment), ("http", CENTRAL_HOST,
                                                                                     "/api/v1/sync", ""))
                self.assertEqual(urllib.parse.parse_qsl(url.query, keep_blank_values=True, strict_parsing=True),
                                 [("action", "pull"), ("school_id", school), ("since_ts", since)])
                self.assertNotIn(" ", seen[0].target)

    def test_unreachable_or_refused_central(self):
        dead = f"http://127.0.0.1:{closed_port()}/api/v1/sync"
        for url in ("::bad", "", dead, "file:///etc/hostname", "FILE:///etc/hostname",
                    f"ftp://127.0.0.1:{self.proxy.port}/", "central.brindlewick.internal/api/v1/sync"):
            with self.subTest(url=url):
                out, seen = self.sync("/api/v1/sync/pull", ("central_url", url))
                self.assertEqual(out, PULL_FAILED_DEFAULT)
                self.assertEqual(seen, [])
                out, seen = self.sync("/api/v1/sync/pull", ("action", "push"), ("central_url", url), *GAMES_PUSH)
                self.assertEqual(out, GAMES_NOT_PUSHED)
                self.assertEqual(seen, [])

    def test_empty_school_answered_and_failed_digests_agree(self):
        self.answer(200, {"classifications": []})
        answered, _ = self.sync("/api/v1/sync/pull", ("school_id", None))
        failed, _ = self.sync("/api/v1/sync/pull", ("school_id", ""), ("central_url", "::bad"))
        # b3("pull" "" "fallback" "0") = b3("pullfallback" "" "0")
        self.assertEqual(answered[-1],
                         ("blake3_hash", "872740da6811f1b24fba9b7c9f5bdf24c88b4f183b9a0d029c679f008b3f1026"))
        self.assertEqual(failed[-1], answered[-1])

    def test_a_request_naming_another_url(self):
        central = Peer(lambda req: (200, {"Content-Type": "application/json"},
                                    b'{"classifications":[{"domain":"o.example","category":"news","policy":"allow"}]}'
                                    )).start()
        try:
            url = central.url("/other/sync")
            out, seen = self.sync("/api/v1/sync/push", ("central_url", url), ("school_id", "domain"))
            self.assertEqual(seen, [])  # NO_PROXY names loopback: straight to the named server
            self.assertEqual([(r.method, r.target) for r in central.requests],
                             [("GET", "/other/sync?action=pull&school_id=domain&since_ts=0")])
            self.assertEqual(out[:2], [("action", "pull"), ("synced", "1")])
            self.assertEqual(lookup("o.example")[1:4], [("category", "news"), ("confidence", ""), ("policy", "allow")])
            out, seen = self.sync("/api/v1/sync/pull", ("action", "push"), ("central_url", url), *GAMES_PUSH)
            self.assertEqual(out, GAMES_PUSHED)
            self.assertEqual(seen, [])
            self.assertEqual(central.requests[-1].method, "POST")
            self.assertEqual(central.requests[-1].target, "/other/sync")  # no query string on a push
        finally:
            central.stop()

    def test_pull_while_the_store_is_held(self):
        lookup("held.example")  # the store exists
        self.answer(200, {"classifications": [{"domain": "held.example", "category": "c", "policy": "block"}]})
        with HeldStoreLock():
            out, _ = self.sync("/api/v1/sync/pull", ("school_id", "domain"))
        self.assertEqual(out, [
            ("action", "pull"), ("synced", "1"),
            ("new_classifications", '[{"category":"c","domain":"held.example","policy":"block"}]'),
            # b3("pull" "domain" "fallback" "0")
            ("blake3_hash", "9cfebc46e418c3a03c2086663396cc164b8314617e5bb6d668c638fba204bf3c"),
            ("error", "store_unavailable")])
        self.assertEqual(lookup("held.example")[1], ("found", "false"))

    def test_crawler_default_url_goes_through_the_proxy(self):
        out, seen = self.sync("/api/v1/cruncher/crawl", ("domain", "kids-games.test"))
        self.assertEqual([(r.method, r.target) for r in seen], [("GET", "http://kids-games.test/")])
        out = dict(out)
        self.assertEqual((out["base_url"], out["title"], out["headings"], out["page_count"]),
                         ("http://kids-games.test", "Kids Games", '["Play"]', "1"))
        out, seen = self.sync("/api/v1/cruncher/crawl", ("domain", "elsewhere.test"))
        self.assertEqual([(r.method, r.target) for r in seen], [("GET", "http://elsewhere.test/")])
        self.assertEqual(dict(out)["title"], "Unknown Site")  # the proxy's 502


if __name__ == "__main__":
    harness.main()
