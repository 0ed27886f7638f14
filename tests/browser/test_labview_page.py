#!/usr/bin/env python3
"""labview's page in headless Chromium: a database made by labload, an excerpt pair, the
segments drawn as the file holds them, a boundary dragged, a segment renamed and one split,
undo and redo, the save, then labsync and labcheck, and the change found in the database.

Screenshots go to LABVIEW_SCREENSHOTS (the build tree's screenshots folder under CTest).
"""

import os
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import labview_fixture as fx

SHOTS = os.environ.get("LABVIEW_SCREENSHOTS", "")


def browser(profile):
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--window-size=1280,800", f"--user-data-dir={profile}"):
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # Chromium refuses to run as root inside its sandbox
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)


def wait_for(what, condition, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Page:
    def __init__(self, driver):
        self.d = driver

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def wait_span(self, i):
        wait_for(f"span {i}", lambda: self.js("return document.body.dataset.ready") == f"span-{i}")

    def segments(self, i):
        return [(s["label"], s["start"], s["end"])
                for s in self.js("return window.labview.segments(arguments[0])", i)]

    def root(self):
        return self.d.find_element(By.CSS_SELECTOR, "#wave > div").shadow_root

    def drawn(self):
        """(label, left %, right %) of every region drawn over the waveform."""
        out = []
        for r in self.root().find_elements(By.CSS_SELECTOR, '[part~="region"]'):
            out.append((r.text, float(r.value_of_css_property("left").rstrip("px")),
                        float(r.value_of_css_property("width").rstrip("px"))))
        return out

    def region(self, k):
        return self.root().find_element(By.CSS_SELECTOR, f'[part~="seg-{k}"]')

    def wave_width(self):
        return self.root().find_element(By.CSS_SELECTOR, ".wrapper, [part~='wrapper']").size[
            "width"]

    def message(self):
        return self.d.find_element(By.ID, "message").text

    def key(self, key, ctrl=False):
        chain = ActionChains(self.d)
        if ctrl:
            chain.key_down(Keys.CONTROL).send_keys(key).key_up(Keys.CONTROL).perform()
        else:
            chain.send_keys(key).perform()

    def shot(self, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            self.d.save_screenshot(os.path.join(SHOTS, name))


def check_drawn(page, segments, span, width, clip_units=None):
    """The regions stand where the file's segments put them on the clip's time axis (an
    excerpt's clip runs 300 ms past its span)."""
    drawn = page.drawn()
    assert [d[0] for d in drawn] == [s[0] for s in segments], drawn
    if clip_units is None:
        clip_units = span["origEnd"] + 300 - span["clipStart"]
    for (label, left, w), (_, start, end) in zip(drawn, segments):
        x0 = (start - span["first"] + span["origStart"] - span["clipStart"]) / clip_units * width
        assert abs(left - x0) < 2 and abs(w - (end - start) / clip_units * width) < 2, (
            label, left, w, x0)


def check_single_file(driver, folder):
    """One vavo file with its audio: the segments line up with the whole file's audio, in the
    file's own frames of 10 ms."""
    srv = fx.Server(folder, ["utt/hello.vavo", "utt/hello.wav"])
    try:
        driver.switch_to.new_window("tab")  # the last page holds an unsaved edit
        driver.get(srv.url)
        page = Page(driver)
        page.wait_span(0)
        want = [tuple(s) for s in fx.UTTERANCES["utt/hello.vavo"]]
        assert page.segments(0) == want, page.segments(0)
        info = page.js("return fetch('api/session?token=' + arguments[0]).then(r => r.json())",
                       srv.token)
        check_drawn(page, want, info["spans"][0], page.wave_width(), clip_units=100)
        assert page.message() == "", page.message()
    finally:
        srv.stop()


def main():
    folder = tempfile.mkdtemp(prefix="labview-page-")
    profile = tempfile.mkdtemp(prefix="labview-chromium-")
    srv = driver = None
    try:
        fx.make_corpus(folder)
        fx.make_excerpt(folder)
        os.remove(os.path.join(folder, "utt/world.wav"))  # span 2 has no sound
        srv = fx.Server(folder, ["db"])
        driver = browser(profile)
        page = Page(driver)
        driver.get(srv.url)
        page.wait_span(0)
        info = page.js("return fetch('api/session?token=' + arguments[0]).then(r => r.json())",
                       srv.token)
        spans = info["spans"]
        width = page.wave_width()
        file_segments = [(s["label"], s["start"], s["end"]) for s in spans[0]["segments"]]
        assert file_segments == [("h", 10, 110), ("e", 110, 260), ("l", 260, 360)], file_segments
        check_drawn(page, file_segments, spans[0], width)
        assert page.message() == "", page.message()
        page.shot("labview-1-loaded.png")

        # Play e: the audio runs through the segment and stops at its end.
        page.region(1).click()
        driver.find_element(By.ID, "play-segment").click()
        wait_for("playing", lambda: page.js("return window.labview.playing()"))
        started = page.js("return window.labview.time()")
        wait_for("the end of e", lambda: not page.js("return window.labview.playing()"))
        stopped = page.js("return window.labview.time()")
        assert 110 <= started < 260 and abs(stopped - 260) <= 2, (started, stopped)

        # Drag the boundary between h and e about 40 ms to the right: it lands on a whole unit.
        px_per_unit = width / (spans[0]["origEnd"] + 300 - spans[0]["clipStart"])
        handle = page.region(0).find_element(By.CSS_SELECTOR, '[part~="region-handle-right"]')
        ActionChains(driver).click_and_hold(handle).move_by_offset(round(40 * px_per_unit), 0) \
            .release().perform()
        moved = wait_for("the dragged boundary", lambda: page.segments(0)[0][2] != 110 and
                         page.segments(0)[0][2])
        assert 140 <= moved <= 160 and page.segments(0)[1][1] == moved, page.segments(0)
        check_drawn(page, page.segments(0), spans[0], width)

        # Rename l to L: select it, type the label, Enter.
        page.region(2).click()
        box = driver.find_element(By.ID, "label")
        wait_for("l selected", lambda: box.get_attribute("value") == "l")
        box.clear()
        box.send_keys("L", Keys.ENTER)
        wait_for("the renamed segment", lambda: page.segments(0)[2][0] == "L")
        assert [d[0] for d in page.drawn()] == ["h", "e", "L"]
        # A label the file cannot keep is refused in the page.
        box.clear()
        box.send_keys("no tting", Keys.ENTER)
        assert "cannot be a label" in page.message() and page.segments(0)[2][0] == "L"

        # Split e at a click in its middle (the click also places the cursor).
        e_mid = (moved + 260) // 2
        x = (e_mid - spans[0]["first"] + spans[0]["origStart"] - spans[0]["clipStart"]) * \
            px_per_unit - width / 2
        ActionChains(driver).move_to_element_with_offset(
            driver.find_element(By.ID, "wave"), round(x), 0).click().perform()
        driver.find_element(By.ID, "split").click()
        after = wait_for("the split", lambda: len(page.segments(0)) == 4 and page.segments(0))
        cut = after[1][2]
        assert after[1][0] == after[2][0] == "e" and abs(cut - e_mid) <= 3, after
        assert after[2][1] == cut and after[2][2] == 260, after
        page.key("z", ctrl=True)
        wait_for("undo", lambda: len(page.segments(0)) == 3)
        page.key("y", ctrl=True)
        wait_for("redo", lambda: len(page.segments(0)) == 4)
        edited = page.segments(0)
        check_drawn(page, edited, spans[0], width)
        page.shot("labview-2-edited.png")

        # The next excerpt: its segments drawn without sound, and the page says so.
        page.key("n")
        page.wait_span(1)
        check_drawn(page, [(s["label"], s["start"], s["end"]) for s in spans[1]["segments"]],
                    spans[1], width)
        assert page.message().startswith("No sound for this span: no audio file for "
                                         "utt/world.vavo"), page.message()
        page.key("p")
        page.wait_span(0)
        assert page.segments(0) == edited

        driver.find_element(By.ID, "save").click()
        wait_for("the save", lambda: page.message().startswith("Saved:"))
        page.shot("labview-3-saved.png")
        fx.run(["labsync", "db"], folder)
        fx.run(["labcheck", "db"], folder)
        # The file's axis starts span 1 at 10 for the utterance's 200 ms.
        expect = [("sil", 0, 200)] + [(lab, s + 190, e + 190) for lab, s, e in edited] + \
                 [("o", 550, 800), ("sil", 800, 1000)]
        got = fx.utterance_segments(folder, 0)
        assert got == expect, (got, expect)
        hits = fx.run(["labfind", "db", "L"], folder).stdout.decode()
        assert "\tL\t" in hits, hits

        # A save the server refuses says why in the page and leaves the file alone.
        with open(os.path.join(folder, "db.vavo"), "a") as f:
            f.write("")
        os.utime(os.path.join(folder, "db.vavo"), (1, 1))
        before = open(os.path.join(folder, "db.vavo"), "rb").read()
        box.clear()
        box.send_keys("LL", Keys.ENTER)
        driver.find_element(By.ID, "save").click()
        wait_for("the refusal", lambda: page.message().startswith("Not saved:"))
        assert "changed on disk" in page.message(), page.message()
        assert open(os.path.join(folder, "db.vavo"), "rb").read() == before

        check_single_file(driver, folder)
    finally:
        if driver:
            driver.quit()
        if srv:
            srv.stop()
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)
    print("labview page: passed")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"FAIL labview page: {e}")
        sys.exit(1)
