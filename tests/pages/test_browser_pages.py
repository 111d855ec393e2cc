"""The pages in a real browser: Debian's chromium, headless, driven by chromedriver through
python3-selenium, against the running server.

- /dashboard: the URL test shows the verdict the server gives (blocklisted domains show
  BLOCK), picks the decision from either answer form, and shows hostile texts as text.
- /gui: title, sidebar links and cards render, with no console errors.
- /: the shipped landing page (static/), with its live status and URL test.

One screenshot per page goes to <build dir>/test-artifacts/browser/. Selenium is Debian's
module, importable from /usr/bin/python3; another python3 first on PATH re-runs this file
with that one."""
import os
import sys

try:
    import selenium  # noqa: F401
except ImportError:
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

import json
import re
import shutil
import subprocess
import tempfile
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import harness
from filter import pg

TAG = f"bbb{os.getpid()}"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
LLM_PORT = 11434
# Ends up in window.__hostile when any injected handler runs.
HOSTILE = "<img src=x onerror=\"window.__hostile=(window.__hostile||0)+1\">"


def artifacts_dir():
    # <build>/src/brindlewick -> <build>/test-artifacts/browser
    build = os.path.dirname(os.path.dirname(os.path.abspath(harness.binary())))
    path = os.path.join(build, "test-artifacts", "browser")
    os.makedirs(path, exist_ok=True)
    return path


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--no-proxy-server", "--window-size=1280,1000",
                 f"--user-data-dir={profile}"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(60)
    return driver


def console_errors(driver):
    """SEVERE console entries, less the browser's own favicon request."""
    return [e for e in driver.get_log("browser")
            if e.get("level") == "SEVERE" and "favicon.ico" not in e.get("message", "")]


def server_answer(url):
    r = harness.post("/api/v1/filter/check", json.dumps({"url": url, "device_id": "test-device"}), timeout=120)
    assert r.status == 200, (r.status, r.text)
    return r.json()


class BrowserPages(harness.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        for path in (CHROMIUM, CHROMEDRIVER):
            if not os.access(path, os.X_OK):
                raise AssertionError(f"{path} is missing: scripts/install-deps installs chromium and chromium-driver")
        if not pg.ready():
            raise unittest.SkipTest("PostgreSQL is not running (scripts/dev-db starts it)")
        cls.listed = f"listed-{TAG}.test"
        pg.sql(f"INSERT INTO blocklist VALUES ({pg.lit(cls.listed)}, 'malware', true)")
        cls.profile = tempfile.mkdtemp(prefix="brindlewick-chromium-")
        for v in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):  # the driver is on loopback
            os.environ.pop(v, None)
            os.environ.pop(v.upper(), None)
        super().setUpClass()
        try:
            # Without scripts/test (ctest alone), the static directory may not hold the
            # front end yet; installing keeps any file a school changed. Done under the
            # port lock: the landing-page tests of another build tree may have the directory.
            subprocess.run([os.path.join(REPO, "scripts", "install-static")], check=True, capture_output=True)
            cls.shots = artifacts_dir()
            cls.driver = start_browser(cls.profile)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        driver = getattr(cls, "driver", None)
        if driver is not None:
            driver.quit()
        shutil.rmtree(getattr(cls, "profile", ""), ignore_errors=True)
        like = pg.lit(f"%{TAG}%")
        pg.sql(f"DELETE FROM blocklist WHERE domain LIKE {like}; DELETE FROM traffic_logs WHERE url LIKE {like};"
               f"DELETE FROM cruncher_queue WHERE url LIKE {like}")
        super().tearDownClass()

    def open(self, path):
        self.driver.get(harness.BASE + path)
        self.driver.get_log("browser")  # start each page with an empty console record
        return self.driver

    def wait_for(self, condition, timeout=60):
        return WebDriverWait(self.driver, timeout).until(lambda d: condition(d))

    def shot(self, name):
        """The whole page, top to bottom, whatever is scrolled into view."""
        d = self.driver
        size = d.get_window_size()
        height = d.execute_script("return document.documentElement.scrollHeight")
        d.set_window_size(size["width"], max(size["height"], height + 150))
        d.execute_script("window.scrollTo(0, 0)")
        d.save_screenshot(os.path.join(self.shots, name))
        d.set_window_size(size["width"], size["height"])

    # -- /dashboard ---------------------------------------------------------------------

    def run_dashboard_test(self, url):
        """Types `url`, presses "Test URL" and waits until the result area changes."""
        d = self.driver
        d.execute_script("document.getElementById('result').replaceChildren(); window.__hostile = undefined;")
        field = d.find_element(By.ID, "url")
        field.clear()
        field.send_keys(url)
        d.find_element(By.XPATH, "//button[text()='Test URL']").click()
        self.wait_for(lambda d: d.find_elements(By.CSS_SELECTOR, "#result pre"))
        badge = d.find_element(By.CSS_SELECTOR, "#result p span")
        line = d.find_element(By.CSS_SELECTOR, "#result p")
        pre = d.find_element(By.CSS_SELECTOR, "#result pre")
        return line, badge, pre

    def test_dashboard_shows_the_servers_verdict(self):
        d = self.open("/dashboard")
        self.assertEqual(d.title, "Brindlewick \u2014 K-12 AI Web Filter")
        self.assertEqual(d.find_element(By.ID, "url").get_attribute("value"), "https://www.example.com")
        cases = [
            ("blocklist table", f"https://{self.listed}/page", "block"),
            ("built-in blocklist", f"https://www.pornhub.com/{TAG}", "block"),
        ]
        if not harness.port_open(port=LLM_PORT):  # the classifier chain with no local LLM
            cases.append(("classifier chain", f"https://www.example.com/{TAG}", None))
        for name, url, want in cases:
            with self.subTest(name):
                line, badge, pre = self.run_dashboard_test(url)
                answer = server_answer(url)
                final = (answer.get("pipeline") or {}).get("final") if isinstance(answer.get("pipeline"), dict) else None
                decision = ((final[0] if isinstance(final, list) and final else final) or {}).get("decision") \
                    or answer.get("decision") or "unknown"
                if want is not None:
                    self.assertEqual(decision, want)
                self.assertEqual(line.text, "Decision: " + decision.upper())
                self.assertEqual(badge.text, decision.upper())
                expected_class = {"block": "status-block", "allow": "status-allow"}.get(decision, "status-unknown")
                self.assertEqual(badge.get_attribute("class"), "status-badge " + expected_class)
                self.assertEqual(json.loads(pre.text), answer)
                self.assertIn('\n  "', pre.text)  # indented by two spaces
        line, badge, pre = self.run_dashboard_test(f"https://{self.listed}/page")
        self.assertEqual(badge.value_of_css_property("background-color"), "rgba(255, 68, 68, 1)")
        self.shot("dashboard.png")
        self.assertEqual(console_errors(d), [])

    def test_dashboard_hostile_url_stays_text(self):
        d = self.open("/dashboard")
        url = f"https://www.pornhub.com/{TAG}?q={HOSTILE}<script>window.__hostile=99</script>"
        line, badge, pre = self.run_dashboard_test(url)
        self.assertEqual(badge.text, "BLOCK")
        self.assertEqual(json.loads(pre.text)["url"], url)
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#result img, #result script"), [])
        self.assertIsNone(d.execute_script("return window.__hostile"))

    def test_dashboard_reads_either_answer_form(self):
        """The answers are stubbed in the page, to reach every branch of the decision."""
        d = self.open("/dashboard")
        cases = [
            ("final row block", {"pipeline": {"final": [{"decision": "block"}]}}, "BLOCK", "status-block"),
            ("top-level allow", {"decision": "allow", "pipeline": ["domain-db-lookup"]}, "ALLOW", "status-allow"),
            ("neither", {"url": "x"}, "UNKNOWN", "status-unknown"),
            ("policy action", {"decision": "review"}, "REVIEW", "status-unknown"),
            ("final row wins", {"decision": "allow", "pipeline": {"final": [{"decision": "block"}]}},
             "BLOCK", "status-block"),
            ("empty final row decision", {"decision": "allow", "pipeline": {"final": [{"decision": ""}]}},
             "ALLOW", "status-allow"),
            ("failed final stage", {"pipeline": {"final": {"error": "Compute error: x"}}}, "UNKNOWN", "status-unknown"),
            ("final as one object", {"pipeline": {"final": {"decision": "allow"}}}, "ALLOW", "status-allow"),
            ("hostile decision", {"decision": HOSTILE, "pipeline": {"final": [{"reason": HOSTILE}]}},
             HOSTILE.upper(), "status-unknown"),
        ]
        for name, answer, text, badge_class in cases:
            with self.subTest(name):
                d.execute_script(
                    "window.__hostile = undefined; const body = arguments[0];"
                    "window.fetch = async () => new Response(body, {status: 200});", json.dumps(answer))
                d.execute_script("document.getElementById('result').replaceChildren();")
                d.find_element(By.XPATH, "//button[text()='Test URL']").click()
                self.wait_for(lambda d: d.find_elements(By.CSS_SELECTOR, "#result pre"))
                badge = d.find_element(By.CSS_SELECTOR, "#result p span")
                self.assertEqual(badge.text, text)
                self.assertEqual(badge.get_attribute("class"), "status-badge " + badge_class)
                self.assertEqual(json.loads(d.find_element(By.CSS_SELECTOR, "#result pre").text), answer)
                self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#result img"), [])
                self.assertIsNone(d.execute_script("return window.__hostile"))
        # An answer that is not JSON, or a failed request, leaves the result as it was.
        for name, stub in [("not JSON", "async () => new Response('<html>oops</html>', {status: 502})"),
                           ("network error", "async () => { throw new TypeError('Failed to fetch'); }")]:
            with self.subTest(name):
                before = d.find_element(By.ID, "result").get_attribute("innerHTML")
                d.execute_script(f"window.fetch = {stub};")
                outcome = d.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "testUrl().then(() => done('returned'), e => done('threw ' + e));")
                self.assertEqual(outcome, "returned")
                self.assertEqual(d.find_element(By.ID, "result").get_attribute("innerHTML"), before)

    # -- /gui ---------------------------------------------------------------------------

    def test_gui_renders(self):
        if harness.get("/gui").status == 404:
            self.skipTest("GET /gui is not routed in this build yet (the IT-director dashboard lands separately)")
        d = self.open("/gui")
        self.assertEqual(d.title, "Brindlewick \u2014 IT Director Dashboard")
        self.assertEqual([a.text for a in d.find_elements(By.CSS_SELECTOR, ".sidebar a")], [
            "Dashboard", "Traffic Monitor", "Flagged Students", "Review Queue", "Device Search",
            "System Health", "Admin Settings", "Helpdesk"])
        self.assertEqual([h.text for h in d.find_elements(By.CSS_SELECTOR, ".card h3")], [
            "Active Devices", "Block Rate Today", "Open Tickets", "Urgent Alerts"])
        self.assertEqual([v.text for v in d.find_elements(By.CSS_SELECTOR, ".card .value")], ["0", "0.0", "0", "0"])
        self.assertNotEqual(d.find_element(By.ID, "current-date").text, "")
        self.shot("gui.png")
        self.assertEqual(console_errors(d), [])

    # -- / ------------------------------------------------------------------------------

    def test_landing_shows_the_shipped_page(self):
        with open(os.path.join(REPO, "static", "index.html"), "rb") as f:
            shipped = f.read()
        served = harness.get("/").body
        if served != shipped:
            self.skipTest("the static directory holds an index.html changed here; scripts/install-static kept it")
        health = harness.get("/api/v1/health")
        stats = harness.get("/api/v1/stats")
        d = self.open("/")
        self.assertEqual(d.title, "Brindlewick \u2014 school web filter")
        links = {a.get_attribute("pathname") for a in d.find_elements(By.CSS_SELECTOR, "#pages a")}
        self.assertEqual(links, {"/dashboard", "/gui", "/traffic"})
        self.wait_for(lambda d: "loading" not in d.find_element(By.ID, "status").text)

        healthy = health.status == 200 and health.header("content-type") == "application/json" \
            and health.json().get("status") == "healthy"
        self.assertEqual(d.find_element(By.ID, "health").text, "healthy" if healthy else "unavailable")
        counts = stats.json() if stats.status == 200 and stats.header("content-type") == "application/json" else {}
        for cell in d.find_elements(By.CSS_SELECTOR, "[data-count]"):
            with self.subTest(cell.get_attribute("data-count")):
                if isinstance(counts.get(cell.get_attribute("data-count")), int):
                    self.assertRegex(cell.text, r"^\d{1,3}(,\d{3})*$")
                else:
                    self.assertEqual(cell.text, "unavailable")
        # Only the API routes not built yet may have failed to load.
        errors = [e for e in console_errors(d)
                  if not (re.search(r"/api/v1/(health|stats) - Failed to load resource", e["message"])
                          and not (healthy and "health" in e["message"]))]
        self.assertEqual(errors, [])

        # The status as the API routes may answer: missing, failing, or hostile texts.
        cases = [
            ("routes missing", "new Response('', {status: 404})", "new Response('', {status: 404})",
             "unavailable", "unavailable"),
            ("database down", "new Response(JSON.stringify({certified: 50, modules: 50, spine: [], status: 'healthy'}))",
             "new Response(JSON.stringify({error: 'db connect: refused'}))", "healthy", "unavailable"),
            ("spine error", "new Response(JSON.stringify({msg: 'Compute error: ' + arguments[0], status: 'error'}))",
             "new Response(JSON.stringify({allowed_count: 1234567, blocked_count: 0}))",
             "error: Compute error: " + HOSTILE, "1,234,567"),
        ]
        for name, health_answer, stats_answer, health_text, first_count in cases:
            with self.subTest(name):
                outcome = d.execute_async_script(
                    "const done = arguments[arguments.length - 1]; const saved = window.fetch;"
                    f"window.fetch = async (path) => path.endsWith('/health') ? {health_answer} : {stats_answer};"
                    "refresh().then(() => { window.fetch = saved; done('ok'); }, e => done(String(e)));", HOSTILE)
                self.assertEqual(outcome, "ok")
                self.assertEqual(d.find_element(By.ID, "health").text, health_text)
                cells = d.find_elements(By.CSS_SELECTOR, "[data-count]")
                self.assertEqual(cells[0].get_attribute("data-count"), "domains_classified")
                allowed = d.find_element(By.CSS_SELECTOR, "[data-count=allowed_count]")
                self.assertEqual(allowed.text, first_count)
                self.assertEqual(cells[0].text, "unavailable")
                self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#status img"), [])
                self.assertIsNone(d.execute_script("return window.__hostile"))
        d.execute_async_script("refresh().then(arguments[arguments.length - 1])")

        url = f"https://www.pornhub.com/{TAG}/{HOSTILE}"
        field = d.find_element(By.ID, "check-url")
        field.clear()
        field.send_keys(url + "\n")  # Enter submits the form
        self.wait_for(lambda d: d.find_elements(By.CSS_SELECTOR, "#check-result .badge"))
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "#check-result .badge").text, "BLOCK")
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "#check-result .verdict").text, "Decision: BLOCK")
        details = [e.text for e in d.find_elements(By.CSS_SELECTOR, "#check-result .details dt, #check-result .details dd")]
        self.assertEqual(details, ["Category", "pornography", "Reason", "URL found in blocklist",
                                   "Decided by", "blocklist"])
        d.find_element(By.CSS_SELECTOR, "#check-result summary").click()
        self.assertEqual(json.loads(d.find_element(By.CSS_SELECTOR, "#check-result pre").text)["url"], url)
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#check-result img"), [])
        self.assertIsNone(d.execute_script("return window.__hostile"))
        self.shot("landing.png")


if __name__ == "__main__":
    harness.main()
