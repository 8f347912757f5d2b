"""The other side of the interoperability tests, built on the reference
Python client (Debian's magic-wormhole, run with /usr/bin/python3).

  python_peer.py URL allocate      allocates a code and prints it on a line
  python_peer.py URL join CODE     joins the mailbox of CODE

Either way it then checks the peer's application version, sends
{"from": "python"} and echoes the next three messages back unchanged, then
closes. The exit status is 0 only if all of that worked.
"""
import json
import sys

from twisted.internet import defer, task

import wormhole

APP_ID = "ko.sync.v1"
ECHOES = 3


@defer.inlineCallbacks
def run(reactor, url, role, code=None):
    w = wormhole.create(APP_ID, url, reactor, versions={"v": 1})
    if role == "allocate":
        w.allocate_code(2)
        code = yield w.get_code()
        print(code, flush=True)
    else:
        w.set_code(code)
    versions = yield w.get_versions()
    if versions != {"v": 1}:
        raise SystemExit("unexpected application version %r" % (versions,))
    w.send_message(json.dumps({"from": "python"}).encode("utf-8"))
    for _ in range(ECHOES):
        message = yield w.get_message()
        w.send_message(message)
    yield w.close()


def main(reactor):
    args = sys.argv[1:]
    return run(reactor, *args)


if __name__ == "__main__":
    task.react(main)
