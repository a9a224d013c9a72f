"""Prints the text of the browser tab whose address starts with URL, read through the DevTools
protocol of a browser started with --remote-debugging-port=PORT (Chromium), or with --bidi through
the WebDriver BiDi protocol that Firefox serves on that port; exit code 1 while there is no such
tab (or no protocol yet) or its text lacks MARKER.

  devtools_page.py [--bidi] PORT URL MARKER"""

import json
import sys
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


def bidi_page_text(port, url):
    ws = websocket.create_connection("ws://127.0.0.1:%s/session" % port, timeout=5, suppress_origin=True)
    last = [0]

    def call(method, params):
        last[0] += 1
        ws.send(json.dumps({"id": last[0], "method": method, "params": params}))
        while True:
            answer = json.loads(ws.recv())
            if answer.get("id") == last[0]:
                if answer.get("type") == "error":
                    raise ValueError(answer.get("message", "error"))
                return answer["result"]

    try:
        call("session.new", {"capabilities": {}})
        try:
            for context in call("browsingContext.getTree", {})["contexts"]:
                if context.get("url", "").startswith(url):
                    result = call("script.evaluate", {"expression": BODY_TEXT, "awaitPromise": False,
                                                      "target": {"context": context["context"]}})
                    return result.get("result", {}).get("value", "")
            return None
        finally:
            call("session.end", {})
    finally:
        ws.close()


def main():
    args = sys.argv[1:]
    reader = page_text
    if args and args[0] == "--bidi":
        reader = bidi_page_text
        args = args[1:]
    port, url, marker = args[:3]
    try:
        text = reader(port, url)
    except (OSError, ValueError, KeyError, websocket.WebSocketException):
        return 1
    if text is None or marker not in text:
        return 1
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
