"""Prints the text of the browser tab whose address starts with URL, read through the DevTools
protocol of a browser started with --remote-debugging-port=PORT (Chromium); exit code 1 while there
is no such tab or its text lacks MARKER.

  devtools_page.py PORT URL MARKER

With --bidi, through the WebDriver BiDi protocol that Firefox serves on that port, waiting up to
SECONDS for such a tab (exit code 1 when none came):

  devtools_page.py --bidi SECONDS PORT URL MARKER"""

import json
import sys
import time
import urllib.request

import websocket

BODY_TEXT = "document.body ? document.body.innerText : ''"


def page_text(port, url):
    with urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port, timeout=5) as r:
        tabs = json.load(r)
    for tab in tabs:
        if tab.get("type") == "page" and tab.get("url", "").startswith(url):
            ws = websocket.create_connection(tab["webSocketDebuggerUrl"], timeout=5, suppress_origin=True)
            try:
                ws.send(json.dumps({"id": 1, "method": "Runtime.evaluate",
                                    "params": {"expression": BODY_TEXT, "returnByValue": True}}))
                while True:
                    answer = json.loads(ws.recv())
                    if answer.get("id") == 1:
                        return answer.get("result", {}).get("result", {}).get("value", "")
            finally:
                ws.close()
    return None


def bidi_page_text(port, url, marker, seconds):
    """Firefox allows one BiDi session at a time: one connection and one session poll the tabs
    until one shows the marker or the time is up; a command that waits (while the browser shows
    a dialog) is waited for, not given up."""
    deadline = time.time() + seconds
    while True:
        try:
            ws = websocket.create_connection("ws://127.0.0.1:%s/session" % port, timeout=5,
                                             suppress_origin=True)
            break
        except (OSError, websocket.WebSocketException):
            if time.time() > deadline:
                raise
            time.sleep(0.5)
    last = [0]

    def call(method, params):
        last[0] += 1
        ws.send(json.dumps({"id": last[0], "method": method, "params": params}))
        while True:
            try:
                answer = json.loads(ws.recv())
            except websocket.WebSocketTimeoutException:
                if time.time() > deadline:
                    raise
                continue
            if answer.get("id") == last[0]:
                if answer.get("type") == "error":
                    raise ValueError(answer.get("message", "error"))
                return answer["result"]

    try:
        call("session.new", {"capabilities": {}})
        while time.time() < deadline:
            for context in call("browsingContext.getTree", {})["contexts"]:
                if context.get("url", "").startswith(url):
                    result = call("script.evaluate", {"expression": BODY_TEXT, "awaitPromise": False,
                                                      "target": {"context": context["context"]}})
                    text = result.get("result", {}).get("value", "")
                    if marker in text:
                        return text
            time.sleep(0.5)
        return None
    finally:
        ws.close()


def main():
    args = sys.argv[1:]
    try:
        if args and args[0] == "--bidi":
            text = bidi_page_text(args[2], args[3], args[4], float(args[1]))
        else:
            text = page_text(args[0], args[1])
        marker = args[-1]
    except (OSError, ValueError, KeyError, IndexError, websocket.WebSocketException):
        return 1
    if text is None or marker not in text:
        return 1
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
