#!/usr/bin/python3
"""A real browser against the running host service.

Debian's Chromium, headless, through chromedriver, with a profile of its own
whose NSS database trusts only the test root of the local servers' TLS
identity. A page served from another loopback origin calls the local API over
HTTP and HTTPS (fetch with CORS, JSONP through a script element, associate
against the service simulator); the settings page is rendered, filled in,
submitted and rendered again, a malformed port is refused with a line that
says why, and screenshots of it in English and in Chinese are left in the
screenshot folder.

    browser_test.py --runner PROGRAM --source ROOT --screenshots FOLDER
"""

import argparse
import contextlib
import functools
import http.server
import json
import os
import pathlib
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import Select, WebDriverWait

ARGUMENTS = None
HERE = pathlib.Path(__file__).resolve().parent
WAIT_SECONDS = 30


class Simulator:
    """The authentication-service simulator, until its stdin closes."""

    def __init__(self, source):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-B", str(source / "tests/simulator/auth_service.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.base = f"https://127.0.0.1:{self.port}/clientapi/5"

    def control(self, path, body=None):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        request = urllib.request.Request(f"https://127.0.0.1:{self.port}{path}",
                                         data=None if body is None else body.encode())
        with urllib.request.urlopen(request, context=context, timeout=WAIT_SECONDS) as reply:
            return reply.read().decode()

    def plan(self, replies):
        self.control("/control/plan", json.dumps(replies))

    def log(self):
        return json.loads(self.control("/control/log"))

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=WAIT_SECONDS)
        self.process.stdout.close()


class Host:
    """The host service in a program of its own, with its data in `folder`."""

    def __init__(self, runner, folder, code_page):
        environment = dict(os.environ, TEVRIN_CODE_PAGE=code_page)
        self.process = subprocess.Popen([runner, folder], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=environment)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the host did not start")
        facts = json.loads(line)
        self.plain = f"http://127.0.0.1:{facts['plain']}"
        self.tls = f"https://127.0.0.1:{facts['tls']}"
        self.settings = facts["settings"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=WAIT_SECONDS)
        self.process.stdout.close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *arguments):
        pass


class PageServer:
    """Serves this folder's pages from an origin of its own."""

    def __init__(self):
        handler = functools.partial(QuietHandler, directory=str(HERE))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def trusting_home(folder, root_certificate):
    """A HOME whose NSS database trusts the test root, as Chromium reads it."""
    database = folder / ".pki" / "nssdb"
    database.mkdir(parents=True)
    subprocess.run(["certutil", "-d", f"sql:{database}", "-N", "--empty-password"], check=True)
    subprocess.run(["certutil", "-d", f"sql:{database}", "-A", "-t", "C,,", "-n", "tevrin-test",
                    "-i", str(root_certificate)], check=True)
    return folder


class SilentService:
    """Accepts connections and never says a word, until closed."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self.accepted = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                self.accepted.append(self.listener.accept()[0])
            except OSError:
                return

    def close(self):
        self.listener.close()
        for connection in self.accepted:
            connection.close()


@contextlib.contextmanager
def browser(home, profile, extra_flags=()):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1000,820",
                 f"--user-data-dir={profile}", *extra_flags):
        options.add_argument(flag)
    service = Service("/usr/bin/chromedriver", env=dict(os.environ, HOME=str(home)))
    driver = webdriver.Chrome(service=service, options=options)
    try:
        yield driver
    finally:
        try:
            driver.quit()
        except Exception:  # the browser is gone already; end its driver at least
            if service.process and service.process.poll() is None:
                os.kill(service.process.pid, signal.SIGKILL)


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.source = pathlib.Path(ARGUMENTS.source)
        cls.screenshots = pathlib.Path(ARGUMENTS.screenshots)
        cls.screenshots.mkdir(parents=True, exist_ok=True)
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="tevrin-browser-"))
        cls.home = trusting_home(cls.scratch / "home",
                                 cls.source / "resources" / "tls" / "root-ca.pem")
        cls.simulator = Simulator(cls.source)
        cls.pages = PageServer()

    @classmethod
    def tearDownClass(cls):
        cls.pages.close()
        cls.simulator.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def host(self, name, code_page="1252"):
        host = Host(ARGUMENTS.runner, str(self.scratch / name), code_page)
        self.addCleanup(host.close)
        return host

    def driver(self, name, extra_flags=()):
        context = browser(self.home, self.scratch / f"profile-{name}", extra_flags)
        driver = context.__enter__()
        self.addCleanup(context.__exit__, None, None, None)
        return driver

    def run_api_page(self, driver, agent_base):
        url = (f"{self.pages.origin}/api_page.html?agent={agent_base}"
               f"&service={self.simulator.base}")
        driver.get(url)
        WebDriverWait(driver, WAIT_SECONDS).until(lambda d: d.title == "done")
        return {name: driver.find_element(By.ID, name).text
                for name in ("status", "jsonp", "associate", "errors")}

    def test_pages_of_another_origin_call_the_api_over_http_and_https(self):
        host = self.host("api")
        driver = self.driver("api")
        first = True
        for base in (host.plain, host.tls):
            # The first associate opens the channel with a handshake.
            self.simulator.plan(([{}] if first else []) + [{"data": {}}])
            first = False
            results = self.run_api_page(driver, base)
            self.assertEqual(results, {"status": '{"statusCode":200}',
                                       "jsonp": '{"statusCode":200}',
                                       "associate": '{"statusCode":200}',
                                       "errors": ""}, base)
        data = [entry for entry in self.simulator.log() if entry.get("kind") == "data"]
        self.assertEqual([entry["endpoint"] for entry in data], ["associate", "associate"])
        self.assertTrue(all(entry["authorization"] == "valid" for entry in data))

    def test_a_page_cannot_pass_its_call_off_as_a_links(self):
        # The agent answers every preflight with "any header", but the header
        # a link's forwarder marks its call with is one no browser lets a page
        # set. A page that sends it and gives its call up while the service
        # takes its time still ends the call: the service hears no data.
        host = self.host("link")
        driver = self.driver("link")
        driver.get(f"{self.pages.origin}/blank")  # any page of the origin
        heard = len(self.simulator.log())
        self.simulator.plan([{"delay": 2}])
        outcome = driver.execute_async_script("""
            const [url, done] = arguments;
            const stop = new AbortController();
            fetch(url, {headers: {"Sec-Tevrin-Link": "1", "X-Tevrin-Link": "1"},
                        signal: stop.signal})
                .then(() => done("answered"), () => done("aborted"));
            setTimeout(() => stop.abort(), 1000);
        """, f"{host.plain}/api/2/associate.json?customerId=c-page&sessionId=s"
            f"&api={self.simulator.base}")
        self.assertEqual(outcome, "aborted")
        # Past the handshake's reply, when the data request would go.
        time.sleep(3)
        kinds = [(entry.get("endpoint"), entry.get("kind")) for entry in self.simulator.log()[heard:]]
        self.assertEqual(kinds, [("associate", "handshake")])

    def test_a_site_calling_from_many_host_names_leaves_room_for_another_sites_call(self):
        # Names under ".test" lead to the loopback address, and no other name
        # leads anywhere: the site's pages, its frames' host names and the
        # names by which they call the agent. Each frame calls from host names
        # of its own, past what the browser opens to one host, and past what
        # one site may hold: that much waits, the rest is refused at once.
        host = self.host("sites")
        driver = self.driver("sites", ["--host-resolver-rules=MAP *.test 127.0.0.1, "
                                       "MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"])
        silent = SilentService()
        self.addCleanup(silent.close)
        # A simulator of its own: the other tests count what theirs heard.
        simulator = Simulator(self.source)
        self.addCleanup(simulator.close)
        page_port = self.pages.origin.rsplit(":", 1)[1]
        frames, names, calls = 4, 3, 18
        share = 16
        driver.get(f"http://site.test:{page_port}/site_page.html?names={names}&calls={calls}"
                   f"&agent_domain=agent.test&agent_port={host.plain.rsplit(':', 1)[1]}"
                   f"&service=https://{silent.address}/clientapi/5")
        site_window = driver.current_window_handle
        refused = frames * calls - share
        WebDriverWait(driver, WAIT_SECONDS).until(
            lambda d: len(d.execute_script("return window.answers")) >= refused)
        time.sleep(1)
        self.assertEqual(driver.execute_script("return window.answers"),
                         ['{"statusCode":400}'] * refused)

        simulator.plan([{}, {"data": {}}])
        driver.switch_to.new_window("tab")
        driver.get(f"http://other.test:{page_port}/api_page.html?agent={host.plain}"
                   f"&service={simulator.base}")
        # Taken: it waits for its turn behind the site's calls.
        time.sleep(2)
        self.assertEqual(driver.title, "running",
                         [driver.find_element(By.ID, name).text
                          for name in ("status", "jsonp", "associate", "errors")])
        other_window = driver.current_window_handle
        driver.switch_to.window(site_window)
        driver.close()  # the site's calls leave with its page
        driver.switch_to.window(other_window)
        WebDriverWait(driver, WAIT_SECONDS).until(lambda d: d.title == "done")
        self.assertEqual({name: driver.find_element(By.ID, name).text
                          for name in ("status", "jsonp", "associate", "errors")},
                         {"status": '{"statusCode":200}', "jsonp": '{"statusCode":200}',
                          "associate": '{"statusCode":200}', "errors": ""})

    def fill_and_submit(self, driver, values):
        Select(driver.find_element(By.NAME, "proxyType")).select_by_visible_text("HTTP")
        for name, value in values.items():
            field = driver.find_element(By.NAME, name)
            field.clear()
            field.send_keys(value)
        page = driver.find_element(By.TAG_NAME, "html")
        driver.find_element(By.ID, "save").click()
        # The answer to the POST is the page rendered anew.
        WebDriverWait(driver, WAIT_SECONDS).until(expected_conditions.staleness_of(page))
        WebDriverWait(driver, WAIT_SECONDS).until(
            lambda d: d.execute_script("return document.readyState") == "complete")

    def assert_form_shows(self, driver, proxy_type, values):
        self.assertEqual(Select(driver.find_element(By.NAME, "proxyType"))
                         .first_selected_option.text, proxy_type)
        for name, value in values.items():
            self.assertEqual(driver.find_element(By.NAME, name).get_attribute("value"), value, name)

    def test_settings_page_is_rendered_saved_and_rendered_again(self):
        host = self.host("settings-en")
        driver = self.driver("settings-en")
        driver.get(host.settings)
        self.assertEqual(driver.title, "Tevrin")
        self.assertEqual(driver.find_element(By.TAG_NAME, "h1").text, "settings - proxy")
        self.assert_form_shows(driver, "Default", {"proxyHost": "", "proxyPort": ""})
        # Text that the page must keep as text: a space, quotes and markup.
        values = {"proxyHost": "10.1.2.3", "proxyPort": "8080",
                  "proxyUsername": 'ann "a" <b>', "proxyPassword": "p w\"<'&"}
        self.fill_and_submit(driver, values)
        self.assert_form_shows(driver, "HTTP", values)
        self.assertEqual(driver.find_elements(By.TAG_NAME, "b"), [])
        driver.get(host.settings)
        self.assert_form_shows(driver, "HTTP", values)
        driver.save_screenshot(str(self.screenshots / "settings_en.png"))

    def test_a_malformed_port_is_not_saved_and_the_page_says_why(self):
        host = self.host("settings-refused")
        driver = self.driver("settings-refused")
        driver.get(host.settings)
        saved = {"proxyHost": "10.1.2.3", "proxyPort": "8080"}
        self.fill_and_submit(driver, saved)
        typed = {"proxyHost": "10.9.9.9", "proxyPort": "80a"}
        self.fill_and_submit(driver, typed)
        refusal = driver.find_element(By.ID, "refused")
        self.assertTrue(refusal.is_displayed())
        self.assertEqual(refusal.text, "Not saved: the port must be a number from 1 to 65535.")
        self.assert_form_shows(driver, "HTTP", typed)
        port = driver.find_element(By.NAME, "proxyPort")
        self.assertEqual(port.get_attribute("aria-invalid"), "true")
        self.assertIsNone(driver.find_element(By.NAME, "proxyHost").get_attribute("aria-invalid"))
        driver.save_screenshot(str(self.screenshots / "settings_refused_port.png"))
        # What is in force is what was saved before.
        driver.get(host.settings)
        self.assert_form_shows(driver, "HTTP", saved)
        self.assertEqual(driver.find_elements(By.ID, "refused"), [])

    def test_settings_page_speaks_the_systems_language(self):
        for code_page, language, title, default in (
                ("936", "zh_Hans", "设置 - 代理服务器", "默认值"),
                ("950", "zh_Hant", "設定 - 代理伺服器", "預設值")):
            host = self.host(f"settings-{language}", code_page)
            driver = self.driver(f"settings-{language}")
            driver.get(host.settings)
            self.assertEqual(driver.find_element(By.TAG_NAME, "h1").text, title)
            self.assert_form_shows(driver, default, {"proxyHost": ""})
            driver.save_screenshot(str(self.screenshots / f"settings_{language}.png"))


def main():
    global ARGUMENTS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runner", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--screenshots", required=True)
    ARGUMENTS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
