#!/usr/bin/python3
# A stand-in for the Codex program in the image turn benchmark. It speaks just enough of the
# app-server dialogue for one turn and reads each request line a chunk at a time, keeping only its
# head, so that a turn/start line of hundreds of MiB costs it no memory of its own.
#   --version    prints a version
#   app-server   answers initialize, account/read (an API-key account), thread/start (thread "T")
#                and turn/start (turn "U", then the notification turn/started); anything else gets {}.
#                The length of the turn/start line (its line feed included) goes to the file named
#                by IMAGE_BENCH_REPORT. turn/completed follows once the file named by
#                IMAGE_BENCH_RELEASE exists (at most 300 s later), so that the benchmark can read
#                the adapter's peak memory while it still runs.
#                When IMAGE_BENCH_GROW names files (separated by ":"), each is made
#                IMAGE_BENCH_GROW_BYTES long (zeros added at its end) 50 ms after thread/start is
#                answered: after the adapter has checked the selected images and while it still
#                reads the larger ones listed before them.
import json, os, re, sys, time

args = sys.argv[1:]
if args == ["--version"]:
    print("codex-cli 9.9.9")
    sys.exit(0)
if "app-server" not in args:
    sys.exit(2)

out = sys.stdout.buffer
REQUEST = re.compile(rb'^\{"id":"([^"]*)","method":"([^"]*)"')
HEAD = 4096


def send(message):
    out.write((json.dumps(message) + "\n").encode())
    out.flush()


def handle(head, length):
    match = REQUEST.match(head)
    if not match:
        return  # a notification or a reply
    request_id, method = match.group(1).decode(), match.group(2).decode()
    result = {}
    if method == "account/read":
        result = {"account": {"type": "apiKey"}}
    elif method == "thread/start":
        send({"id": request_id, "result": {"thread": {"id": "T"}}})
        grow = os.environ.get("IMAGE_BENCH_GROW")
        if grow:
            time.sleep(0.05)
            for path in grow.split(":"):
                os.truncate(path, int(os.environ["IMAGE_BENCH_GROW_BYTES"]))
        return
    elif method == "turn/start":
        with open(os.environ["IMAGE_BENCH_REPORT"], "w") as report:
            report.write(str(length))
        send({"id": request_id, "result": {"turn": {"id": "U"}}})
        send({"method": "turn/started", "params": {"turn": {"id": "U"}}})
        give_up = time.monotonic() + 300
        while not os.path.exists(os.environ["IMAGE_BENCH_RELEASE"]) and time.monotonic() < give_up:
            time.sleep(0.01)
        send({"method": "turn/completed", "params": {"turn": {"id": "U", "status": "completed"}}})
        return
    send({"id": request_id, "result": result})


stdin = sys.stdin.buffer
head, length = b"", 0
while True:
    chunk = stdin.read1(1 << 20)
    if not chunk:
        break
    start = 0
    while True:
        end = chunk.find(b"\n", start)
        piece = chunk[start:] if end < 0 else chunk[start:end]
        if len(head) < HEAD:
            head += piece[: HEAD - len(head)]
        length += len(piece)
        if end < 0:
            break
        handle(head, length + 1)
        head, length = b"", 0
        start = end + 1
