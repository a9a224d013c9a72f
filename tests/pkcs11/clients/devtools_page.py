"""Prints the text of the browser tab whose address starts with URL, read through the DevTools
protocol of a browser started with --remote-debugging-port=PORT; exit code 1 while there is no
such tab or its text lacks MARKER.

  devtools_page.py PORT URL MARKER"""

import json
import sys
import urllib.request

import websocket


def page_text(port, url):
    with urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port, timeout=5) as r:
        tabs = json.load(r)
    for tab in tabs:
        if tab.get("type") == "page" and tab.get("url", "").startswith(url):
            ws = websocket.create_connection(tab["webSocketDebuggerUrl"], timeout=5, suppress_origin=True)
            try:
                ws.send(json.dumps({"id": 1, "method": "Runtime.evaluate",
                                    "params": {"expression": "document.body ? document.body.innerText : ''",
                                               "returnByValue": True}}))
                while True:
                    answer = json.loads(ws.recv())
                    if answer.get("id") == 1:
                        return answer.get("result", {}).get("result", {}).get("value", "")
            finally:
                ws.close()
    return None


def main():
    port, url, marker = sys.argv[1:4]
    try:
        text = page_text(port, url)
    except (OSError, ValueError, websocket.WebSocketException):
        return 1
    if text is None or marker not in text:
        return 1
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
