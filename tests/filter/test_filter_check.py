"""POST /api/v1/filter/check end to end: the server binary against the local PostgreSQL
(scripts/dev-db) with nothing on the local LLM port unless a case runs a fake one.

Every case uses domains of its own (they carry the process id) and the class removes its
rows at the end, so the shared tables need no reset."""
import concurrent.futures
import json
import os
import time

import harness
import pg

TAG = f"bbf{os.getpid()}"
LLM_PORT = harness.LLM_PORT
PREFIX_422 = "Failed to deserialize the JSON body into the target type: "


def check(body):
    if not isinstance(body, (bytes, str)):
        body = json.dumps(body)
    return harness.post("/api/v1/filter/check", body, timeout=120)


def verdict(url, device=None):
    body = {"url": url} if device is None else {"url": url, "device_id": device}
    r = check(body)
    assert r.status == 200, (r.status, r.text)
    assert r.header("content-type") == "application/json", r.headers
    return r.json()


def request_id(url):
    import subprocess
    digest = subprocess.run(["b3sum", "--no-names"], input=url.encode(), capture_output=True).stdout
    return "req_" + digest.decode()[:8]


def logs(url):
    return pg.sql("SELECT request_id, device_id, school_id, url, domain, decision, tier, category, reason, "
                  f"timestamp_ns FROM traffic_logs WHERE url = {pg.lit(url)} ORDER BY timestamp_ns")


def queue(domain):
    return pg.sql(f"SELECT url, status, submitted_at FROM cruncher_queue WHERE domain = {pg.lit(domain)}")


def add_domain(domain, category, confidence, source="src"):
    pg.sql("INSERT INTO domains (domain, category, confidence, source) VALUES "
           f"({pg.lit(domain)}, {pg.lit(category)}, {pg.lit(confidence)}::real, {pg.lit(source)})")


def now_ns():
    return time.time_ns()


class FilterCheck(pg.DatabaseServerTestCase):
    @classmethod
    def tearDownClass(cls):
        like = pg.lit(f"%{TAG}%")
        pg.sql(f"DELETE FROM domains WHERE domain LIKE {like}; DELETE FROM blocklist WHERE domain LIKE {like};"
               f"DELETE FROM policies WHERE category LIKE {like}; DELETE FROM traffic_logs WHERE url LIKE {like};"
               f"DELETE FROM cruncher_queue WHERE domain LIKE {like}")
        super().tearDownClass()

    # -- domain table ---------------------------------------------------------------

    def test_domain_table_hit_without_policy_row(self):
        d = f"hit.{TAG}.test"
        add_domain(d, "gambling", "0.95", "src")
        url = f"  HTTP://{d.upper()}:8080/p?q=1 "
        before = now_ns()
        self.assertEqual(verdict(url), {
            "category": "gambling", "confidence": 0.949999988079071, "decision": "block",
            "pipeline": ["domain-db-lookup"], "reason": "Domain classified as gambling (confidence: 95%)",
            "request_id": request_id(url), "source": "src", "tier": "domain_db", "url": url})
        rows = logs(url)
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0][:9], [request_id(url), "device-default", "central", url, d, "block", "domain_db",
                                       "gambling", "gambling classification from src"])
        self.assertLessEqual(before, int(rows[0][9]))
        hit_count, last_updated = pg.sql(f"SELECT hit_count, last_updated FROM domains WHERE domain = {pg.lit(d)}")[0]
        self.assertEqual(hit_count, "1")
        self.assertLessEqual(before, int(last_updated))
        self.assertEqual(queue(d), [])
        verdict(url)
        self.assertEqual(pg.sql(f"SELECT hit_count FROM domains WHERE domain = {pg.lit(d)}"), [["2"]])
        self.assertEqual(len(logs(url)), 2)

    def test_confidence_and_policy(self):
        stored = pg.lit(f"stored{TAG}")
        pg.sql(f"INSERT INTO policies VALUES ('central', {stored}, 'review'), ('x', {pg.lit('elsewhere' + TAG)}, 'allow')")
        cases = [  # category, stored confidence, answered confidence, percentage, decision
            ("news", "0.5", 0.5, "50", "allow"),
            ("education", "0.125", 0.125, "12", "allow"),
            ("malware", "0.875", 0.875, "88", "block"),
            ("search", "1", 1.0, "100", "allow"),
            ("search_engines", "NaN", None, "NaN", "block"),
            (f"stored{TAG}", "0.3", 0.30000001192092896, "30", "review"),
            (f"elsewhere{TAG}", "0.3", 0.30000001192092896, "30", "block"),
        ]
        for i, (cat, stored_conf, conf, pct, decision) in enumerate(cases):
            with self.subTest(category=cat, confidence=stored_conf):
                d = f"p{i}.{TAG}.test"
                add_domain(d, cat, stored_conf)
                v = verdict(f"http://{d}/")
                self.assertEqual(v["confidence"], conf)
                self.assertEqual(v["reason"], f"Domain classified as {cat} (confidence: {pct}%)")
                self.assertEqual(v["decision"], decision)
                self.assertEqual(logs(f"http://{d}/")[0][5], decision)
        # The answer writes a whole confidence as 1.0.
        self.assertIn(b'"confidence":1.0,', check({"url": f"http://p3.{TAG}.test/"}).body)

    # -- blocklist table and built-in blocklist -------------------------------------

    def test_blocklist_table_hit(self):
        d = f"bl.{TAG}.test"
        pg.sql(f"INSERT INTO blocklist VALUES ({pg.lit(d)}, 'malware', true)")
        url = f"{d}/path"
        self.assertEqual(verdict(url, "dev-1"), {
            "category": "malware", "decision": "block", "pipeline": ["blocklist-db"],
            "reason": "URL found in blocklist", "request_id": request_id(url), "tier": "blocklist", "url": url})
        self.assertEqual(logs(url)[0][:9], [request_id(url), "dev-1", "central", url, d, "block", "blocklist",
                                            "malware", "domain in blocklist"])
        self.assertEqual(queue(d), [])

    def test_hosts_that_would_walk_past_the_tables(self):
        d = f"walk.{TAG}.test"
        pg.sql(f"INSERT INTO blocklist VALUES ({pg.lit(d)}, 'malware', true)")
        for url in [f"http://user:pw@{d}/", f"{d}?x", f"{d}#f", f"http://{d}\\p", f"http://{d}./"]:
            with self.subTest(url=url):
                v = verdict(url)
                self.assertEqual((v.get("decision"), v.get("pipeline")), ("block", ["blocklist-db"]))
                self.assertEqual(logs(url)[0][4], d)

    def test_domain_table_wins_over_blocklist(self):
        d = f"both.{TAG}.test"
        add_domain(d, "education", "0.9")
        pg.sql(f"INSERT INTO blocklist VALUES ({pg.lit(d)}, 'malware', true)")
        v = verdict(f"http://{d}/")
        self.assertEqual((v["decision"], v["tier"]), ("allow", "domain_db"))

    def test_builtin_blocklist_hit(self):
        d = f"{TAG}.roblox.com"
        url = f"https://{d}/games"
        self.assertEqual(verdict(url), {
            "category": "video_games", "decision": "block", "pipeline": ["blocklist-module"],
            "reason": "URL found in blocklist", "request_id": request_id(url), "tier": "blocklist", "url": url})
        self.assertEqual(logs(url)[0][4:9], [d, "block", "blocklist", "video_games", "domain in blocklist module"])
        self.assertEqual(queue(d), [])

    # -- classifier chain ------------------------------------------------------------

    def test_chain_blocks_without_queueing(self):
        d = f"chain.{TAG}.example.org"
        url = f"http://{d}/casino"
        v = verdict(url, "dev-2")
        self.assertEqual(sorted(v), ["device_id", "pipeline", "request_id", "url"])
        self.assertEqual((v["device_id"], v["request_id"], v["url"]), ("dev-2", request_id(url), url))
        p = v["pipeline"]
        self.assertEqual(sorted(p), ["blocklist", "final", "keyword", "llm", "ml"])
        self.assertEqual(p["blocklist"], {"decision": "allow"})
        self.assertEqual(p["keyword"][0]["category"], "gambling")
        self.assertEqual(p["keyword"][0]["tier"], "keyword")
        self.assertEqual(p["ml"][0]["tier"], "ml")
        self.assertEqual(p["llm"][0]["tier"], "llm")
        final = p["final"]
        self.assertEqual(len(final), 1)
        self.assertEqual((final[0]["decision"], final[0]["category"], final[0]["reason"], final[0]["tier"]),
                         ("block", "gambling", "blocked_category_high_confidence", "llm"))
        self.assertEqual(logs(url)[0][:9], [request_id(url), "dev-2", "central", url, d, "block", "classify",
                                            "gambling", "blocked_category_high_confidence"])
        self.assertEqual(queue(d), [])

    def test_chain_allows_and_queues_once(self):
        d = f"allow.{TAG}.example.org"
        url = f"{d}/x"
        before = now_ns()
        first = verdict(url)
        second = verdict(url)
        self.assertEqual(first["device_id"], "device-default")
        self.assertEqual(first["pipeline"]["final"], second["pipeline"]["final"])
        final = first["pipeline"]["final"][0]
        self.assertEqual((final["decision"], final["category"]), ("allow", "other"))
        rows = logs(url)
        self.assertEqual([r[5:9] for r in rows], [["allow", "classify", "other", "category_not_blocked"]] * 2)
        q = queue(d)
        self.assertEqual(len(q), 1)
        self.assertEqual(q[0][:2], [f"https://{d}/x", "pending"])
        self.assertLessEqual(before, int(q[0][2]))
        # A later URL of a queued domain leaves the row as it is.
        verdict(f"http://{d}/other")
        self.assertEqual(queue(d), q)

    def test_nul_bytes_still_leave_the_decision_record(self):
        # A JSON "\u0000" is valid input, but PostgreSQL text holds no NUL: the log row (and
        # the crawl-queue row of a URL the chain allowed) is written with U+FFFD in its place
        # rather than lost.
        hit = f"nulhit.{TAG}.test"
        add_domain(hit, "news", "0.5")
        cases = [  # url, device, the stored url, device and domain, decision, tier
            (f"http://{hit}/a\0b", "dev", f"http://{hit}/a\ufffdb", "dev", hit, "allow", "domain_db"),
            (f"http://nulchain.{TAG}.example.org/\0", "d\0", f"http://nulchain.{TAG}.example.org/\ufffd",
             "d\ufffd", f"nulchain.{TAG}.example.org", "allow", "classify"),
            (f"http://nul\0host.{TAG}.example.org/", None, f"http://nul\ufffdhost.{TAG}.example.org/",
             "device-default", f"nul\ufffdhost.{TAG}.example.org", "allow", "classify"),
        ]
        for url, device, stored_url, stored_device, stored_domain, decision, tier in cases:
            with self.subTest(url=url):
                verdict(url, device)
                rows = logs(stored_url)
                self.assertEqual(len(rows), 1)
                self.assertEqual(rows[0][:7], [request_id(url), stored_device, "central", stored_url, stored_domain,
                                               decision, tier])
                if tier == "classify":
                    self.assertEqual([row[:2] for row in queue(stored_domain)], [[stored_url, "pending"]])

    def test_empty_url_is_checked_but_not_queued(self):
        v = verdict("")
        self.assertEqual((v["request_id"], v["url"]), ("req_af1349b9", ""))
        self.assertIn("final", v["pipeline"])
        self.assertEqual(queue(""), [])

    def test_chain_with_a_local_llm(self):
        answer = json.dumps({"response": json.dumps({"category": "news", "confidence": 0.7})}).encode()
        with harness.Peer(lambda req: (200, harness.JSON, answer), port=LLM_PORT) as llm:
            d = f"llm.{TAG}.example.org"
            v = verdict(f"http://{d}/")
        self.assertEqual(len(llm.requests), 1)
        call = llm.requests[0]
        self.assertEqual((call.method, call.target), ("POST", "/api/generate"))
        self.assertIn(d, json.loads(call.body)["prompt"])
        final = v["pipeline"]["final"][0]
        self.assertEqual((final["decision"], final["category"]), ("allow", "news"))
        self.assertEqual(v["pipeline"]["llm"][0]["confidence"], 0.7)
        self.assertEqual(len(queue(d)), 1)

    def test_chain_with_a_local_llm_answering_deep_or_wide(self):
        # Answers the server cannot read leave the classification by the URL to the chain.
        answers = [("1,000,000 deep", b"[" * 1000000 + b"]" * 1000000),
                   ("400,000 wide", b"[" + b",".join([b"{}"] * 400000) + b"]"),
                   ("400,000 deep, within 1 MiB", b"[" * 400000 + b"]" * 400000)]
        for i, (name, answer) in enumerate(answers):
            with self.subTest(name), harness.Peer(lambda req: (200, harness.JSON, answer), port=LLM_PORT) as llm:
                start = time.monotonic()
                v = verdict(f"http://deep{i}.{TAG}.example.org/")
                self.assertLess(time.monotonic() - start, 121)  # the local LLM's time limit and a second
                self.assertEqual(len(llm.requests), 1)
                entry = v["pipeline"]["llm"][0]
                self.assertEqual((entry["category"], entry["confidence"], entry["evidence_json"]), ("other", 0.5, None))

    # -- request record ---------------------------------------------------------------

    def test_device_identifier_forms(self):
        base = f"dev.{TAG}.example.org/"
        cases = [({"url": base + "a"}, "device-default"), ({"url": base + "b", "device_id": None}, "device-default"),
                 ({"url": base + "c", "device_id": ""}, ""), ([base + "d", "tab-7"], "tab-7"),
                 ([base + "e", None], "device-default"), ({"url": base + "f", "other": [1, {}]}, "device-default")]
        for body, device in cases:
            with self.subTest(body=body):
                v = check(body).json()
                self.assertEqual(v["device_id"], device)
                url = body["url"] if isinstance(body, dict) else body[0]
                self.assertEqual(logs(url)[0][1], device)

    def test_request_identifier_is_the_url_digest(self):
        a, b = f"http://{TAG}.example.org/", f" http://{TAG}.example.org/"
        va, vb = verdict(a), verdict(b)
        self.assertEqual(va["request_id"], request_id(a))
        self.assertEqual(vb["request_id"], request_id(b))
        self.assertNotEqual(va["request_id"], vb["request_id"])
        self.assertEqual(logs(a)[0][4], logs(b)[0][4])

    def test_records_that_do_not_fit(self):
        # Rows of these URLs that other tests left count before and after alike.
        stored = "SELECT count(*) FROM traffic_logs WHERE url IN ('a', 'u')"
        stored_before = pg.sql(stored)
        cases = [
            (b"{}", 422, "missing field `url` at line 1 column 2"),
            (b'{"url":5}', 422, "url: invalid type: integer `5`, expected a string at line 1 column 8"),
            (b'{"url":"a","url":"b"}', 422, "duplicate field `url` at line 1 column 16"),
            (b'{"url":"a","device_id":5}', 422, "device_id: invalid type: integer `5`, expected a string at line 1 column 24"),
            (b'{"device_id":5}', 422, "device_id: invalid type: integer `5`, expected a string at line 1 column 14"),
            (b'"x"', 422, 'invalid type: string "x", expected struct FilterRequest at line 1 column 3'),
            (b'["u"]', 422, "invalid length 1, expected struct FilterRequest with 2 elements at line 1 column 5"),
        ]
        for body, status, message in cases:
            with self.subTest(body=body):
                r = check(body)
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("content-type"), harness.TEXT_PLAIN)
                self.assertEqual(r.text, PREFIX_422 + message)
        r = check(b'["u","d","x"]')
        self.assertEqual(r.status, 400)
        self.assertTrue(r.text.startswith("Failed to parse the request body as JSON: "), r.text)
        # Refused records reach no table.
        self.assertEqual(pg.sql(stored), stored_before)

    # -- load -------------------------------------------------------------------------

    def test_concurrent_checks_of_a_listed_domain_all_block(self):
        # More checks at once than the server has connection slots: a check that begins
        # gets its steps and answers "block" from the blocklist with its row; one that gets
        # no slot in time is told the server is busy and leaves no row. None slips through
        # as a lookup miss unless a failure line says a database step failed. How many are
        # busy depends on the machine's speed, not on the design.
        d = f"load.{TAG}.test"
        pg.sql(f"INSERT INTO blocklist VALUES ({pg.lit(d)}, 'malware', true)")
        n = 48
        urls = [f"http://{d}/{i}" for i in range(n)]
        mark = len(self.server.stderr())
        with concurrent.futures.ThreadPoolExecutor(max_workers=n) as pool:
            answers = list(pool.map(lambda u: check({"url": u}), urls))
        pg.assert_listed_checks_block_or_busy(self, d, urls, answers, self.server.stderr()[mark:])

        # On a server with nothing else to do, a check of the domain blocks with its row.
        url = f"http://{d}/after"
        self.assertEqual(verdict(url)["pipeline"], ["blocklist-db"])
        self.assertEqual([row[5] for row in logs(url)], ["block"])


if __name__ == "__main__":
    harness.main()
