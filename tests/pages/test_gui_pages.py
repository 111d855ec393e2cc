"""GET /gui and GET /traffic against the running server: the pages byte for byte against
the hand-written goldens beside their modules, the content type, HEAD and 405."""
import os

import harness

HTML = "text/html; charset=utf-8"
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def golden(module, name):
    with open(os.path.join(ROOT, "modules", module, "tests", "golden", name), "rb") as f:
        return f.read()


GUI_PAGE = golden("gui-dashboard", "default_page.html")
TRAFFIC_ERROR_PAGE = golden("gui-traffic-monitor", "route_error_page.html")


class GuiPages(harness.ServerTestCase):
    def test_pages_byte_for_byte(self):
        # The request is not read: a query string or a body changes nothing.
        for path, page in [("/gui", GUI_PAGE), ("/traffic", TRAFFIC_ERROR_PAGE)]:
            for target in [path, path + "?theme_color=red&x=<b>"]:
                with self.subTest(target=target):
                    r = harness.get(target)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.header("content-type"), HTML)
                    self.assertEqual(r.body, page)

    def test_golden_texts(self):
        self.assertEqual(TRAFFIC_ERROR_PAGE,
                         b"<html><body><h1>Traffic Monitor</h1><p>Error: Compute error: no request_id</p></body></html>")
        self.assertTrue(GUI_PAGE.startswith("<!DOCTYPE html><html><head><title>Brindlewick \u2014 IT Director".encode()))
        self.assertNotIn(b"\n", GUI_PAGE)

    def test_head_is_get_without_body(self):
        for path, page in [("/gui", GUI_PAGE), ("/traffic", TRAFFIC_ERROR_PAGE)]:
            with self.subTest(path=path):
                r = harness.request("HEAD", path)
                self.assertEqual((r.status, r.header("content-type"), r.body), (200, HTML, b""))
                self.assertEqual(r.header("content-length"), str(len(page)))

    def test_other_methods_and_paths(self):
        for path in ["/gui", "/traffic"]:
            for method in ["POST", "PUT", "DELETE"]:
                with self.subTest(path=path, method=method):
                    r = harness.request(method, path, body=b"[]", headers=harness.JSON)
                    self.assertEqual((r.status, r.header("allow"), r.body), (405, "GET,HEAD", b""))
            with self.subTest(path=path + "/"):
                r = harness.get(path + "/")
                self.assertEqual((r.status, r.body), (404, b""))


if __name__ == "__main__":
    harness.main()
