"""GET /api/v1/domain/lookup/:domain against the local PostgreSQL: the four answer
forms, percent-decoding of the segment, the 400 for a segment that is not UTF-8, and
that a lookup writes nothing. Rows of this file carry the prefix "bb-lookup-" and are
removed again; the connect and query failures stop the cluster or rename a column for a
moment and always restore it."""
import unittest

import harness
from harness import get
from filter import pg

P = "bb-lookup-"
LOOKUP = "/api/v1/domain/lookup/"


def psql(statement):
    """The rows as "a|b" lines, like psql's unaligned output."""
    return "\n".join("|".join("" if c is None else c for c in row) for row in pg.sql(statement))


def setUpModule():
    if not pg.ready():
        raise unittest.SkipTest("PostgreSQL is not running (scripts/dev-db starts it)")
    psql(f"DELETE FROM domains WHERE domain LIKE '{P}%'")
    psql(f"""INSERT INTO domains (domain, category, subcategory, confidence, source,
                                  content_title, content_desc, hit_count, last_updated) VALUES
        ('{P}full.com', 'video_games', 'browser', 0.95, 'llm', 'Title', 'Desc', 3, 123),
        ('{P}nulls.com', 'education', NULL, 1, 'seed', NULL, NULL, 0, 0),
        ('{P}half.com', 'news', 's', 0.5, 'x', 't', 'd', 1, 1),
        ('{P}nan.com', 'other', 's', 'NaN', 'x', 't', 'd', 1, 1),
        ('{P}a/b', 'other', NULL, 0.25, 'x', NULL, NULL, 1, 1),
        ('{P}caf\u00e9', 'other', NULL, 0.25, 'x', NULL, NULL, 1, 1)""")


def tearDownModule():
    if pg.ready():
        psql(f"DELETE FROM domains WHERE domain LIKE '{P}%'")


class DomainLookup(harness.ServerTestCase):
    def lookup(self, segment):
        r = get(LOOKUP + segment)
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(r.header("content-type"), "application/json")
        return r.text

    def test_found_rows(self):
        cases = {
            f"{P}full.com":
                '{"category":"video_games","confidence":0.949999988079071,"description":"Desc",'
                f'"domain":"{P}full.com","hit_count":3,"last_updated":123,"source":"llm",'
                '"subcategory":"browser","title":"Title"}',
            f"{P}nulls.com":
                '{"category":"education","confidence":1.0,"description":null,'
                f'"domain":"{P}nulls.com","hit_count":0,"last_updated":0,"source":"seed",'
                '"subcategory":null,"title":null}',
            f"{P}half.com":
                '{"category":"news","confidence":0.5,"description":"d",'
                f'"domain":"{P}half.com","hit_count":1,"last_updated":1,"source":"x",'
                '"subcategory":"s","title":"t"}',
            f"{P}nan.com":
                '{"category":"other","confidence":null,"description":"d",'
                f'"domain":"{P}nan.com","hit_count":1,"last_updated":1,"source":"x",'
                '"subcategory":"s","title":"t"}',
        }
        for segment, body in cases.items():
            with self.subTest(segment=segment):
                self.assertEqual(self.lookup(segment), body)

    def test_segment_is_percent_decoded_then_used_as_is(self):
        found = {  # segment -> the row's domain
            f"{P}full%2Ecom": f"{P}full.com",
            f"%62b-lookup-full.com": f"{P}full.com",
            f"{P}a%2Fb": f"{P}a/b",
            f"{P}caf%C3%A9": f"{P}caf\u00e9",
        }
        for segment, domain in found.items():
            with self.subTest(segment=segment):
                r = get(LOOKUP + segment).json()
                self.assertEqual(r.get("domain"), domain, r)
                self.assertIn("category", r)
        missing = {  # segment -> the decoded text echoed back
            f"{P.upper()}FULL.COM": f"{P.upper()}FULL.COM",
            f"%20{P}full.com": f" {P}full.com",
            f"{P}full.com%20": f"{P}full.com ",
            f"{P}zz%zz": f"{P}zz%zz",
            f"{P}q%22%5C": f'{P}q"\\',
        }
        for segment, domain in missing.items():
            with self.subTest(segment=segment):
                self.assertEqual(self.lookup(segment),
                                 harness.json.dumps({"domain": domain, "message": "Domain not yet classified",
                                                     "status": "not_found"},
                                                    separators=(",", ":"), ensure_ascii=False))

    def test_segment_not_utf8_is_400(self):
        for segment in ("%FF", f"{P}%C3", "%C0%AF"):
            with self.subTest(segment=segment):
                r = get(LOOKUP + segment)
                self.assertEqual(r.status, 400)
                self.assertEqual(r.header("content-type"), harness.TEXT_PLAIN)

    def test_nul_byte_is_not_a_shorter_lookup(self):
        body = harness.json.loads(self.lookup(f"{P}full.com%00x"))
        self.assertEqual(list(body), ["error"], body)

    def test_lookup_writes_nothing(self):
        before = psql(f"SELECT hit_count, last_updated FROM domains WHERE domain = '{P}full.com'")
        for _ in range(2):
            self.lookup(f"{P}full.com")
        self.assertEqual(psql(f"SELECT hit_count, last_updated FROM domains WHERE domain = '{P}full.com'"),
                         before)
        self.assertEqual(before, "3|123")

    def test_query_failure_is_client_text(self):
        psql("ALTER TABLE domains RENAME COLUMN content_desc TO content_desc_bb")
        try:
            body = harness.json.loads(self.lookup(f"{P}full.com"))
        finally:
            psql("ALTER TABLE domains RENAME COLUMN content_desc_bb TO content_desc")
        self.assertEqual(list(body), ["error"], body)
        self.assertIn('column "content_desc" does not exist', body["error"])
        self.assertFalse(body["error"].startswith("db connect: "), body)
        # and the next lookup is served again
        self.assertIn('"category"', self.lookup(f"{P}full.com"))

    def test_connect_failure_has_prefix(self):
        pg.stop()
        try:
            body = harness.json.loads(self.lookup(f"{P}full.com"))
        finally:
            pg.start()
        self.assertEqual(list(body), ["error"], body)
        self.assertTrue(body["error"].startswith("db connect: "), body)
        self.assertIn('"category"', self.lookup(f"{P}full.com"))


if __name__ == "__main__":
    harness.main()
