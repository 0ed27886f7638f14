#!/usr/bin/env bash
# labview: two utterances with their audio loaded by labload and excerpted for labsync, labview
# started on the database, its page loaded in headless Chromium, and what the page showed; then
# one correction made in the page (e renamed eh), saved, and merged by labsync.
set -euo pipefail
echo "Shows: labview serving a database's excerpts with their audio to a page in headless Chromium"
export TOOLKIT_BIN_DIR="$BIN" TOOLKIT_SOURCE_DIR="$REPO"
export PYTHONPATH="$REPO/tests/browser${PYTHONPATH:+:$PYTHONPATH}"
python3 -c 'import labview_fixture as fx; fx.make_corpus("."); fx.make_excerpt(".")'
echo "--- db.vavo, the excerpt pair's file:"
cat db.vavo

echo "--- labview -i 60 db (stops by itself after a minute without a request)"
"$BIN/labview" -i 60 db > url.txt &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s url.txt ] && break; sleep 0.1; done
url=$(head -n 1 url.txt)
echo "labview printed: ${url%%\?token=*}?token=(64 hex digits)"

python3 - "$url" <<'PY'
import sys, tempfile, shutil
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from test_labview_page import Page, browser, wait_for

profile = tempfile.mkdtemp(prefix="labview-demo-")
driver = browser(profile)
try:
    driver.get(sys.argv[1])
    page = Page(driver)
    for i in range(2):
        page.wait_span(i)
        print(f"page: {driver.find_element(By.ID, 'title').text}")
        print("  segments drawn:", ", ".join(label for label, _, _ in page.drawn()))
        if page.message():
            print("  message:", page.message())
        page.key("n")
    page.key("p")
    page.wait_span(0)
    page.region(1).click()
    box = driver.find_element(By.ID, "label")
    box.clear()
    box.send_keys("eh", Keys.ENTER)
    print("page: renamed e to eh; segments drawn:", ", ".join(l for l, _, _ in page.drawn()))
    driver.find_element(By.ID, "save").click()
    wait_for("the save", lambda: page.message().startswith(("Saved", "Not saved")))
    print("page:", page.message())
finally:
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)
PY
kill "$server"
wait "$server" && echo "labview: stopped, exit status 0"
trap - EXIT

echo "--- labsync db, labcheck db, labfind db eh"
"$BIN/labsync" db
"$BIN/labcheck" db
"$BIN/labfind" db eh
