"""Prints the text of the Firefox tab whose address starts with URL, read through the WebDriver
BiDi protocol of a Firefox started with --remote-debugging-port=PORT; exit code 1 while there is
no such tab (or no protocol yet) or its text lacks MARKER.

  bidi_page.py PORT URL MARKER"""

import json
import sys

import websocket


class Session:
    def __init__(self, port):
        self.ws = websocket.create_connection("ws://127.0.0.1:%s/session" % port, timeout=5,
                                              suppress_origin=True)
        self.last = 0

    def call(self, method, params):
        self.last += 1
        self.ws.send(json.dumps({"id": self.last, "method": method, "params": params}))
        while True:
            answer = json.loads(self.ws.recv())
            if answer.get("id") == self.last:
                if answer.get("type") == "error":
                    raise ValueError(answer.get("message", "error"))
                return answer["result"]

    def close(self):
        try:
            self.call("session.end", {})
        finally:
            self.ws.close()


def page_text(port, url):
    session = Session(port)
    try:
        session.call("session.new", {"capabilities": {}})
        for context in session.call("browsingContext.getTree", {})["contexts"]:
            if context.get("url", "").startswith(url):
                result = session.call("script.evaluate", {
                    "expression": "document.body ? document.body.innerText : ''",
                    "target": {"context": context["context"]}, "awaitPromise": False})
                return result.get("result", {}).get("value", "")
        return None
    finally:
        session.close()


def main():
    port, url, marker = sys.argv[1:4]
    try:
        text = page_text(port, url)
    except (OSError, ValueError, KeyError, websocket.WebSocketException):
        return 1
    if text is None or marker not in text:
        return 1
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
