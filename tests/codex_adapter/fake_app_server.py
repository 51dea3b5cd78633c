#!/usr/bin/python3
# Debian's python3 directly: a version manager's shim on PATH costs a second or more per start.
# A scripted stand-in for the Codex program, for what the real one will not do on demand.
#   --version            prints FAKE_VERSION (default "codex-cli 9.9.9"); sleeps FAKE_VERSION_SLEEP s first;
#                        FAKE_VERSION_WARNING goes to standard error before it, as Codex's own warnings do
#   login status         prints FAKE_LOGIN_OUTPUT (default "Not logged in") on standard error and exits
#                        with FAKE_LOGIN_EXIT (default 1)
#   ... app-server ...   speaks JSON-RPC lines; FAKE_SCRIPT (JSON) maps a request method to the list of
#                        actions for its 1st, 2nd, ... call (the last list repeats):
#                          {"send": obj}   one line, with every string "$id" replaced by the request id
#                          {"raw": text}   text as written (bytes via latin-1 when "raw_bytes" is true)
#                          {"stderr": n}   n lines "stderr line 1".. on standard error
#                          {"raw_stderr": text}  text on standard error (bytes via latin-1 when "raw_bytes" is true)
#                          {"exit": code}  ends the program
#                          {"lines_file": path}  the file's bytes as they are (long streams); with
#                                          "repeat": n, n times over
#                          {"await_line": true}  reads (and logs) one line before going on
#                          {"sleep": seconds}
#                          {"await_file": path}  reads nothing until that file exists (up to 300 s)
#                          {"die_then": [actions]}  the program exits at once; a process it leaves behind
#                                          keeps standard output (not input) open, waits 1.5 s and
#                                          then runs the actions; with "dead_file": path it creates
#                                          that file once the program has exited, and with
#                                          "after_file": path it waits for that file (up to 300 s)
#                                          instead of 1.5 s
#                        unscripted requests get {"id", "result": {}}; "initialize" too.
# FAKE_LOG records argv (first line, JSON) and every line read, one per line.
import json, os, sys, time

log_path = os.environ.get("FAKE_LOG")
def log(text):
    if log_path:
        with open(log_path, "a") as f:
            f.write(text + "\n")

log(json.dumps(sys.argv[1:]))
args = sys.argv[1:]
if args == ["--version"]:
    time.sleep(float(os.environ.get("FAKE_VERSION_SLEEP", "0")))
    if os.environ.get("FAKE_VERSION_WARNING"):
        sys.stderr.write(os.environ["FAKE_VERSION_WARNING"] + "\n")
        sys.stderr.flush()
    print(os.environ.get("FAKE_VERSION", "codex-cli 9.9.9"))
    sys.exit(0)
if args[:2] == ["login", "status"]:
    sys.stderr.write(os.environ.get("FAKE_LOGIN_OUTPUT", "Not logged in") + "\n")
    sys.exit(int(os.environ.get("FAKE_LOGIN_EXIT", "1")))
if "app-server" not in args:
    sys.exit(2)

script = json.loads(os.environ.get("FAKE_SCRIPT", "{}"))
calls = {}
out = sys.stdout.buffer

def substitute(value, request_id):
    if value == "$id":
        return request_id
    if isinstance(value, dict):
        return {k: substitute(v, request_id) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, request_id) for v in value]
    return value

for line in sys.stdin:
    log(line.rstrip("\n"))
    try:
        message = json.loads(line)
    except ValueError:
        continue
    if "id" not in message or "method" not in message:
        continue
    method = message["method"]
    n = calls.get(method, 0)
    calls[method] = n + 1
    plans = script.get(method)
    actions = plans[min(n, len(plans) - 1)] if plans else [{"send": {"id": "$id", "result": {}}}]
    for action in actions:
        if "send" in action:
            out.write((json.dumps(substitute(action["send"], message["id"])) + "\n").encode())
        elif "raw" in action:
            out.write(action["raw"].encode("latin-1" if action.get("raw_bytes") else "utf-8"))
        elif "raw_stderr" in action:
            sys.stderr.buffer.write(action["raw_stderr"].encode("latin-1" if action.get("raw_bytes") else "utf-8"))
            sys.stderr.flush()
        elif "stderr" in action:
            for i in range(action["stderr"]):
                sys.stderr.write("stderr line %d\n" % (i + 1))
            sys.stderr.flush()
        elif "await_line" in action:
            out.flush()
            log(sys.stdin.readline().rstrip("\n"))
        elif "lines_file" in action:
            with open(action["lines_file"], "rb") as f:
                data = f.read()
            for _ in range(action.get("repeat", 1)):
                out.write(data)
        elif "die_then" in action:
            out.flush()
            program = os.getpid()
            if os.fork() == 0:
                os.close(0)
                if "dead_file" in action:
                    while os.getppid() == program:
                        time.sleep(0.01)
                    open(action["dead_file"], "w").close()
                if "after_file" in action:
                    # Bounded, so a test that failed before creating the file leaves nothing behind.
                    give_up = time.monotonic() + 300
                    while not os.path.exists(action["after_file"]) and time.monotonic() < give_up:
                        time.sleep(0.01)
                else:
                    time.sleep(1.5)
                for later in action["die_then"]:
                    out.write((json.dumps(later["send"]) + "\n").encode())
                out.flush()
                os._exit(0)
            os._exit(0)
        elif "await_file" in action:
            out.flush()
            give_up = time.monotonic() + 300
            while not os.path.exists(action["await_file"]) and time.monotonic() < give_up:
                time.sleep(0.01)
        elif "sleep" in action:
            out.flush()
            time.sleep(action["sleep"])
        elif "exit" in action:
            out.flush()
            sys.exit(action["exit"])
        out.flush()
