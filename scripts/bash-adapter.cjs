// The shell adapter: started by Quillbay with its managed node runtime for "bash" runs. It takes the
// same command line as the agent adapters (flags of the launch plan, the prompt last), runs the prompt as
// a bash script in the working directory and reports it in the agent line protocol: one tool call whose
// output streams as it arrives, then exactly one "provider_stop" that follows the script's exit code.
// A shell script cannot be steered: steering lines are answered "provider_steer_failed".
"use strict";
const { spawn } = require("node:child_process");
const { randomUUID } = require("node:crypto");
const readline = require("node:readline");

function sortKeys(value) {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value && typeof value === "object") {
    const out = {};
    for (const k of Object.keys(value).sort()) if (value[k] !== undefined) out[k] = sortKeys(value[k]);
    return out;
  }
  return value;
}

// One compact line with sorted keys; writes to a pipe are synchronous on Linux, so it is flushed at once.
function emit(type, fields = {}) {
  process.stdout.write(JSON.stringify(sortKeys({ ...fields, timestamp: Date.now(), type })) + "\n");
}

const VALUE_FLAGS = new Set([
  "--model", "--effort", "--reasoning-effort", "--variant", "--session-id", "--permission-mode",
  "--provider-thread-strategy", "--provider-thread-id", "--source-provider-thread-id",
  "--source-provider-lineage-id", "--target-provider-turn-id", "--target-node-id", "--node-id",
  "--input-artifacts-json", "--cwd",
]);

// The last argument is the prompt; unknown flags are skipped, a known flag without its value is an error.
function parseArgs(argv) {
  const args = { flags: {}, prompt: null, error: null };
  if (argv.length === 0) return { ...args, error: "Missing prompt: the prompt must be the last argument." };
  args.prompt = argv[argv.length - 1];
  const end = argv.length - 1;
  for (let i = 0; i < end && !args.error; i++) {
    const a = argv[i];
    if (VALUE_FLAGS.has(a)) {
      if (i + 1 >= end || argv[i + 1].startsWith("--")) args.error = `Missing value for ${a}`;
      else args.flags[a] = argv[i + 1];
      i++;
    } else if (a.startsWith("-") && i + 1 < end && !argv[i + 1].startsWith("-")) {
      i++;
    }
  }
  return args;
}

function stop(status, finalContent, extra = {}) {
  emit("provider_stop", {
    provider_status: status,
    provider_stop_reason: status === "completed" ? "end_turn" : "error",
    provider_thread_id: extra.threadId ?? null,
    provider_turn_id: null,
    final_content: finalContent,
    usage: null,
    exit_code: extra.exitCode ?? null,
  });
}

// Output kept for the final answer: the tail, so a long-running script cannot grow it without bound.
const KEEP_BYTES = 256 * 1024;

function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.error) {
    emit("error", { content: args.error, provider_error_code: "bad_args", provider_error_message: args.error });
    stop("failed", args.error);
    process.stdout.write("", () => process.exit(1));
    return;
  }
  const cwd = args.flags["--cwd"] || process.cwd();
  const threadId = randomUUID();
  const toolUseId = `bash-${threadId}`;
  emit("session", { session_id: threadId, provider: "bash" });
  emit("tool_use", { toolName: "Bash", toolInput: { command: args.prompt }, toolUseId, provider_item_id: toolUseId });

  let output = "";
  let finished = false;
  const child = spawn("bash", ["-c", args.prompt], { cwd, stdio: ["ignore", "pipe", "pipe"] });
  const onData = (chunk) => {
    const text = chunk.toString("utf8");
    output = (output + text).slice(-KEEP_BYTES);
    emit("tool_output_delta", { toolUseId, delta: text });
  };
  child.stdout.on("data", onData);
  child.stderr.on("data", onData);

  const control = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  control.on("line", (raw) => {
    const line = raw.trim();
    if (!line) return;
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      emit("provider_steer_failed", { error: "Invalid control message JSON." });
      return;
    }
    if (!msg || typeof msg !== "object" || Array.isArray(msg)) return;
    const marker = "control_type" in msg ? msg.control_type : msg.type;
    if (marker !== "steer" && marker !== "steer_agent_run") return;
    emit("provider_steer_failed", { idempotency_key: msg.idempotency_key ?? null, error: "A bash run cannot be steered." });
  });
  control.on("error", () => {});

  const finish = (status, exitCode, message) => {
    if (finished) return;
    finished = true;
    control.close();
    emit("tool_result", { toolUseId, toolName: "Bash", toolOutput: output, isError: status !== "completed" });
    if (status !== "completed") emit("error", { content: message, provider_error_code: "bash_failed", provider_error_message: message });
    stop(status, status === "completed" ? output : message, { threadId, exitCode });
    // The control channel stays open while the application runs: exit once the lines are out.
    process.stdout.write("", () => process.exit(status === "completed" ? 0 : 1));
  };
  child.on("error", (err) => finish("failed", null, `Could not start bash: ${err.message}`));
  child.on("close", (code, signal) => {
    if (code === 0) finish("completed", 0, "");
    else if (signal) finish("failed", null, `bash was stopped by signal ${signal}.`);
    else finish("failed", code, `bash exited with status ${code}.${output.trim() ? ` ${output.trim().split("\n").slice(-5).join("\n")}` : ""}`);
  });
}

main();
