"""The debugger page of `kivsig serve` in a real browser: Debian's headless Chromium, driven by
Selenium through chromedriver. The page is opened, a sig is pasted, the decoded identifier and
times are read from the page, a check that passes and one that fails are run, a sig is issued
from the form with the keyboard alone, and screenshots (a wide and a narrow window) are saved in
KIVSIG_SCREENSHOT_DIR. A missing browser, driver or Selenium fails the test: nothing is skipped.
"""

import datetime
import json
import os
import subprocess
import tempfile

import pytest
import requests
from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from serve_util import Service, make_key_pair, tool_path

APP = 1400001052
SHOTS = os.environ.get("KIVSIG_SCREENSHOT_DIR", "")


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("keys"))
    private, public = make_key_pair(folder, "ec_key")
    return {"folder": folder, "private": private, "public": public}


@pytest.fixture(scope="module")
def service(keys, tmp_path_factory):
    log = str(tmp_path_factory.mktemp("log") / "serve.err")
    with Service(["--private-key", keys["private"], "--public-key", keys["public"]], log) as s:
        yield s


@pytest.fixture(scope="module")
def browser():
    profile = tempfile.TemporaryDirectory(prefix="kivsig-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    # A closed network: no background fetches, updates, sync or first-run pages, and a profile
    # of its own.
    for arg in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--disable-dev-shm-usage", "--user-data-dir=" + profile.name,
                "--window-size=1100,1400", "--lang=en-US"]:
        options.add_argument(arg)
    # A time zone away from UTC, so that the page's local times differ from its UTC ones.
    env = dict(os.environ, TZ="Asia/Tokyo")
    driver = webdriver.Chrome(service=DriverService(executable_path="/usr/bin/chromedriver",
                                                    env=env), options=options)
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()
        profile.cleanup()


def wait_for(driver, condition, what, timeout=15):
    return WebDriverWait(driver, timeout).until(lambda d: condition(d), message=what)


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def screenshot(driver, name):
    assert SHOTS, "KIVSIG_SCREENSHOT_DIR names no folder for the screenshots"
    os.makedirs(SHOTS, exist_ok=True)
    path = os.path.join(SHOTS, name)
    height = driver.execute_script("return document.documentElement.scrollHeight")
    width = driver.execute_script("return window.outerWidth")
    driver.set_window_size(width, height + 120)
    assert driver.save_screenshot(path), path
    assert os.path.getsize(path) > 10000
    with open(path, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    return path


def test_read_check_and_issue_in_the_page(service, keys, browser, tmp_path):
    # A sig made by the console tool, as someone would paste it.
    r = subprocess.run([tool_path(), "gen", keys["private"], "sig", str(APP), "kelomar"],
                       cwd=str(tmp_path), capture_output=True, text=True)
    assert r.stdout == "generate sig ok\n"
    sig = (tmp_path / "sig").read_text()
    truth = requests.post(service.url + "/v1/sigs/decode", data=json.dumps({"sig": sig}),
                          timeout=10).json()

    browser.get(service.url + "/")
    assert browser.title == "kivsig debugger"
    wait_for(browser, lambda d: text(d, "service-status").startswith("Service: issuing on"),
             "the page did not read /healthz")
    assert browser.find_element(By.ID, "issue-section").is_displayed()

    # Paste the sig: the page decodes it as it arrives.
    field = browser.find_element(By.ID, "sig")
    field.click()
    field.send_keys(sig)
    wait_for(browser, lambda d: d.find_element(By.ID, "decode-result").is_displayed(),
             "the pasted sig was not decoded")
    assert "NOT VERIFIED" in text(browser, "not-verified")
    assert text(browser, "identifier") == "kelomar"
    assert text(browser, "appid") == "1400001052"
    assert text(browser, "form") == "token (format 1)"
    issued = datetime.datetime.fromtimestamp(truth["issued"], datetime.timezone.utc)
    assert text(browser, "issued-utc") == issued.strftime("%Y-%m-%dT%H:%M:%SZ")
    assert text(browser, "issued-utc") == truth["issued_utc"]
    assert text(browser, "expires-utc") == truth["expires_utc"]
    # Local time: the browser's own rendering in its zone (Tokyo, UTC+9), with the zone named.
    local = text(browser, "issued-local")
    tokyo = issued + datetime.timedelta(hours=9)
    assert local.endswith(" (Asia/Tokyo)"), local
    assert tokyo.strftime("%b %-d, %Y") in local, local
    assert tokyo.strftime("%I:%M:%S") in local, local
    assert text(browser, "validity") == "180 days (15552000 seconds)"
    assert text(browser, "window").startswith("valid for another ")
    members = {row.find_element(By.TAG_NAME, "th").text: row.find_element(By.TAG_NAME, "td").text
               for row in browser.find_elements(By.CSS_SELECTOR, "#members tr")}
    assert members == truth["document"]

    # A check that passes: the identity was filled from the decoded sig; Enter sends the form.
    assert browser.find_element(By.ID, "check-appid").get_attribute("value") == "1400001052"
    assert browser.find_element(By.ID, "check-identifier").get_attribute("value") == "kelomar"
    browser.find_element(By.ID, "check-identifier").send_keys(Keys.ENTER)
    wait_for(browser, lambda d: d.find_element(By.ID, "check-result").is_displayed(),
             "no check result")
    assert text(browser, "check-result").startswith("VALID (result 0)")
    assert text(browser, "check-explanation") == (
        "The sig is genuine and in force: it was signed with the private key of this key pair "
        "and names identifier \"kelomar\" of app id 1400001052.")
    assert "pass" in browser.find_element(By.ID, "check-result").get_attribute("class")
    shot = screenshot(browser, "serve-page.png")

    # A check that fails: another identifier.
    browser.set_window_size(1100, 1400)
    who = browser.find_element(By.ID, "check-identifier")
    who.clear()
    who.send_keys("someone_else", Keys.ENTER)
    wait_for(browser, lambda d: text(d, "check-result").startswith("NOT VALID"),
             "the failing check was not shown")
    assert text(browser, "check-result") == (
        "NOT VALID (result 13): sig(kelomar) != req(someone_else)(identifier not match)")
    assert text(browser, "check-explanation") == (
        "The sig names identifier \"kelomar\", the check asked for \"someone_else\".")
    assert "fail" in browser.find_element(By.ID, "check-result").get_attribute("class")

    # Issue a sig from the form without the mouse: focus moves with Tab, Enter sends.
    browser.find_element(By.ID, "issue-appid").send_keys("1400000007", Keys.TAB, "page_user",
                                                         Keys.TAB)
    active = browser.switch_to.active_element
    assert active.get_attribute("id") == "issue-expire"
    active.send_keys(Keys.ENTER)
    wait_for(browser, lambda d: d.find_element(By.ID, "issue-result").is_displayed(),
             "the issued sig was not shown")
    new_sig = browser.find_element(By.ID, "issued-sig").get_attribute("value")
    (tmp_path / "new_sig").write_text(new_sig)
    verify = subprocess.run([tool_path(), "verify", keys["public"], "new_sig", "1400000007",
                             "page_user"], cwd=str(tmp_path), capture_output=True, text=True)
    assert verify.stdout.startswith("verify sig ok\nexpire 86400 init time ")
    # ...and read it back into the page.
    browser.find_element(By.ID, "use-issued").send_keys(Keys.ENTER)
    wait_for(browser, lambda d: text(d, "identifier") == "page_user", "the new sig was not read")
    assert text(browser, "validity") == "1 day (86400 seconds)"

    # A text that is no sig says why.
    field = browser.find_element(By.ID, "sig")
    field.clear()
    field.send_keys("not a sig")
    wait_for(browser, lambda d: d.find_element(By.ID, "decode-error").is_displayed(),
             "a broken sig was not reported")
    assert text(browser, "decode-error-title").startswith("The sig does not decode (result ")

    # A narrow window: nothing is wider than the screen.
    field.clear()
    field.send_keys(sig)
    wait_for(browser, lambda d: text(d, "identifier") == "kelomar", "the sig was not read again")
    browser.set_window_size(380, 900)
    overflow = browser.execute_script(
        "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
    assert overflow <= 0, "the page is %d px wider than a narrow window" % overflow
    screenshot(browser, "serve-page-narrow.png")
    assert os.path.exists(shot)

    # The page asked this service and nothing else.
    entries = browser.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)")
    assert entries and all(e.startswith(service.url + "/") for e in entries), entries
