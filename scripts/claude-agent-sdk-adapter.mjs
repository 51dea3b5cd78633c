// The Claude adapter: started by Quillbay with its managed node runtime, from the folder of the managed
// Claude agent SDK install (where it is staged next to node_modules, so the SDK resolves from there).
//
//   node claude-agent-sdk-adapter.mjs --list-models        one "model_catalog" line, from the SDK's own list
//   node claude-agent-sdk-adapter.mjs --readiness-check    one small authenticated request, then the readiness line
//   node claude-agent-sdk-adapter.mjs [flags] PROMPT       one agent turn in the working directory
//
// Every line on standard output is one compact JSON object with sorted keys, written whole (writes to a
// pipe are synchronous on Linux, so each line is flushed as it is written). Control lines on standard input
// steer a running turn. Secrets from the environment never reach standard output or standard error.
import { readFileSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

// ---------------------------------------------------------------------------------------------- output

// Values of credential-looking variables, longest first, so a secret never leaves the process even
// inside an SDK error that echoes a request.
const secrets = Object.entries(process.env)
  .filter(([k, v]) => /KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL/i.test(k) && v && v.trim().length >= 8)
  .map(([, v]) => v.trim())
  .sort((a, b) => b.length - a.length);

function redact(text) {
  let out = String(text);
  for (const s of secrets) {
    out = out.split(s).join("[redacted]");
    const escaped = JSON.stringify(s).slice(1, -1);
    if (escaped !== s) out = out.split(escaped).join("[redacted]");
  }
  // Bearer tokens and Anthropic-style keys that are not in this process's environment.
  return out.replace(/\bsk-ant-[A-Za-z0-9_-]{8,}/g, "[redacted]").replace(/(Bearer\s+)[A-Za-z0-9._~+/=-]{8,}/gi, "$1[redacted]");
}

function sortKeys(value) {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value && typeof value === "object") {
    const out = {};
    for (const k of Object.keys(value).sort()) if (value[k] !== undefined) out[k] = sortKeys(value[k]);
    return out;
  }
  return value;
}

function writeLine(obj) {
  process.stdout.write(redact(JSON.stringify(sortKeys(obj))) + "\n");
}

// An agent event line, stamped with the time it was written.
function emit(type, fields = {}) {
  writeLine({ ...fields, timestamp: Date.now(), type });
}

function logError(text) {
  process.stderr.write(redact(text) + "\n");
}

function errorText(err) {
  if (err instanceof Error) return err.message || String(err);
  return typeof err === "string" ? err : JSON.stringify(err);
}

// --------------------------------------------------------------------------------------- command line

const VALUE_FLAGS = new Set([
  "--model", "--effort", "--reasoning-effort", "--variant", "--session-id", "--permission-mode",
  "--provider-thread-strategy", "--provider-thread-id", "--source-provider-thread-id",
  "--source-provider-lineage-id", "--target-provider-turn-id", "--target-node-id", "--node-id",
  "--input-artifacts-json", "--cwd",
]);
const MODE_FLAGS = new Set(["--list-models", "--readiness-check"]);

// Reads the flags of the launch plan; in run mode the last argument is the prompt. Unknown flags are
// skipped (with the plain word after them, taken as their value); a known flag without a value is an error.
function parseArgs(argv) {
  const args = { flags: {}, modes: new Set(), prompt: null, error: null };
  for (const a of argv) if (MODE_FLAGS.has(a)) args.modes.add(a);
  const end = args.modes.size ? argv.length : argv.length - 1;
  if (!args.modes.size) {
    if (argv.length === 0) args.error = "Missing prompt: the prompt must be the last argument.";
    else args.prompt = argv[argv.length - 1];
  }
  for (let i = 0; i < end && !args.error; i++) {
    const a = argv[i];
    if (MODE_FLAGS.has(a)) continue;
    if (VALUE_FLAGS.has(a)) {
      const v = argv[i + 1];
      if (i + 1 >= end || v.startsWith("--")) args.error = `Missing value for ${a}`;
      else args.flags[a] = v;
      i++;
    } else if (a.startsWith("-") && i + 1 < end && !argv[i + 1].startsWith("-")) {
      i++;
    }
  }
  return args;
}

// ------------------------------------------------------------------------------------------ the SDK

async function loadSdk() {
  try {
    return { sdk: await import("@anthropic-ai/claude-agent-sdk") };
  } catch (err) {
    return { error: `Claude runtime dependency is missing or broken: ${errorText(err)}. Reinstall or repair the Claude runtime.` };
  }
}

function sdkVersion() {
  try {
    const main = fileURLToPath(import.meta.resolve("@anthropic-ai/claude-agent-sdk"));
    return JSON.parse(readFileSync(path.join(path.dirname(main), "package.json"), "utf8")).version ?? null;
  } catch {
    return null;
  }
}

function isTrue(v) {
  return v !== undefined && ["1", "true", "yes"].includes(String(v).trim().toLowerCase());
}

// The credential this process was given: an API key, an OAuth token or a cloud provider selector. Without
// one the adapter refuses rather than let Claude Code fall back to the user's own login.
function credentialSource(env) {
  for (const k of ["ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"])
    if (env[k] && env[k].trim()) return k;
  for (const k of ["CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "CLAUDE_CODE_USE_ANTHROPIC_AWS"])
    if (isTrue(env[k])) return k;
  return null;
}

const MISSING_CREDENTIALS =
  "No Claude credentials were provided (ANTHROPIC_API_KEY, CLAUDE_CODE_OAUTH_TOKEN or a cloud provider). Connect the Claude login profile and retry.";

// The child's environment: the adapter's own, without update checks or telemetry.
function childEnv(extra = {}) {
  const env = { ...process.env, DISABLE_AUTOUPDATER: "1", ...extra };
  if (env.CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC === undefined) env.CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC = "1";
  return env;
}

// Maps a provider failure (HTTP status or the SDK's error kind) to the codes the application acts on.
function failureCode(status, kind) {
  if (status === 401 || status === 403 || kind === "authentication_failed" || kind === "oauth_org_not_allowed") return "claude_auth_missing";
  if (kind === "billing_error" || status === 402) return "usage_limited";
  if (status === 429 || kind === "rate_limit") return "rate_limited";
  return null;
}

function failureMessage(code, detail) {
  if (code === "claude_auth_missing") return `Claude rejected the credentials (${detail}). Reconnect the Claude login profile.`;
  if (code === "usage_limited") return `Claude usage limit reached (${detail}).`;
  if (code === "rate_limited") return `Claude is rate limiting requests (${detail}). Try again shortly.`;
  return `Claude request failed (${detail}).`;
}

// A prompt stream that stays open, so that steering messages can join the running turn.
function userMessage(text) {
  return { type: "user", message: { role: "user", content: text }, parent_tool_use_id: null, session_id: "" };
}

class InputQueue {
  constructor() {
    this.items = [];
    this.waiting = null;
    this.closed = false;
  }
  push(item) {
    if (this.closed) return false;
    if (this.waiting) {
      const w = this.waiting;
      this.waiting = null;
      w(item);
    } else this.items.push(item);
    return true;
  }
  close() {
    this.closed = true;
    if (this.waiting) this.waiting(null);
  }
  async *[Symbol.asyncIterator]() {
    for (;;) {
      if (this.items.length) yield this.items.shift();
      else if (this.closed) return;
      else {
        const item = await new Promise((resolve) => (this.waiting = resolve));
        if (item === null) return;
        yield item;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------- list models

function modelRecords(models, checkedAt, sourceVersion) {
  const byValue = new Map(models.map((m) => [m.value, m]));
  const def = byValue.get("default");
  // "default" is an alias row: its model is marked as the default instead of listed twice.
  const defaultTarget = def ? models.find((m) => m.value !== "default" && m.resolvedModel && m.resolvedModel === def.resolvedModel) : undefined;
  const records = [];
  for (const m of models) {
    if (typeof m.value !== "string" || !m.value.trim()) continue;
    if (m === def && defaultTarget) continue;
    const canonical = typeof m.resolvedModel === "string" && m.resolvedModel.trim() ? m.resolvedModel.trim() : m.value.trim();
    records.push({
      provider: "claude",
      canonicalModelId: canonical,
      cliModelId: m.value.trim(),
      name: typeof m.displayName === "string" ? m.displayName : m.value,
      description: typeof m.description === "string" ? m.description : "",
      supportedReasoningEfforts: Array.isArray(m.supportedEffortLevels) ? m.supportedEffortLevels.filter((e) => typeof e === "string") : [],
      defaultReasoningEffort: null,
      inputModalities: ["text", "image"],
      outputModalities: ["text"],
      hidden: false,
      isDefault: m === defaultTarget || (m === def && !defaultTarget) ? true : null,
      status: "active",
      isFree: null,
      sourceVersion,
      checkedAt,
      upstreamProviderId: "anthropic",
      providerName: "Anthropic",
      reasoning: m.supportsAdaptiveThinking || m.supportsEffort ? true : null,
      attachment: true,
      toolCall: true,
      contextWindow: /\[1m\]$/.test(canonical) ? 1000000 : null,
      maxOutputTokens: null,
      releaseDate: null,
    });
  }
  return records;
}

// Records keep the declared field order of the catalogue record, so they are written as built.
function writeCatalog(records, checkedAt, sourceVersion) {
  process.stdout.write(
    redact(JSON.stringify({ checkedAt, models: records, provider: "claude", sourceVersion, type: "model_catalog" })) + "\n",
  );
}

async function listModels(sdk) {
  const checkedAt = Date.now();
  const input = new InputQueue();
  const q = sdk.query({
    prompt: input,
    options: { cwd: process.cwd(), env: childEnv(), settingSources: [], persistSession: false, stderr: () => {} },
  });
  try {
    const models = await q.supportedModels();
    const version = sdkVersion();
    writeCatalog(modelRecords(models, checkedAt, version), checkedAt, version);
    return 0;
  } finally {
    input.close();
    q.close();
  }
}

// ----------------------------------------------------------------------------------- readiness check

// The caller stops waiting 12 s after it started this process (or after the account-check time it
// was given), and passes the verdict's deadline inside that: the verdict is due by then, counted
// from the process's own start (loading node and the SDK included). Any positive deadline is kept,
// however short: a longer one would outlast the caller.
const READINESS_DEADLINE_MS = readinessDeadlineMs(process.env.QUILLBAY_READINESS_DEADLINE_MS);

function readinessDeadlineMs(text) {
  const ms = Number(text);
  return text && Number.isSafeInteger(ms) && ms > 0 ? ms : 10500;
}

async function readinessCheck(loaded) {
  if (loaded.error) return { status: "claude_runtime_missing", message: loaded.error };
  if (!credentialSource(process.env)) return { status: "claude_auth_missing", message: MISSING_CREDENTIALS };
  const abort = new AbortController();
  const stderrTail = [];
  const q = loaded.sdk.query({
    prompt: "Reply with the single word: ready",
    options: {
      cwd: process.cwd(),
      env: childEnv({ CLAUDE_CODE_MAX_RETRIES: "0" }),
      model: process.env.QUILLBAY_CLAUDE_READINESS_MODEL || "haiku",
      maxTurns: 1,
      tools: [],
      settingSources: [],
      persistSession: false,
      abortController: abort,
      stderr: (d) => {
        stderrTail.push(...String(d).split("\n").filter((l) => l.trim()));
        stderrTail.splice(0, Math.max(0, stderrTail.length - 20));
      },
    },
  });
  let timer;
  const deadline = new Promise((resolve) => {
    // A deadline already passed (node took that long to start) gives the verdict at once.
    const left = Math.max(0, READINESS_DEADLINE_MS - process.uptime() * 1000);
    timer = setTimeout(() => resolve({ status: "unknown_error", message: "Claude did not answer the account check in time." }), left);
  });
  const verdict = (async () => {
    try {
      for await (const m of q) {
        if (m.type === "system" && m.subtype === "api_retry") {
          const code = failureCode(m.error_status, m.error);
          // The SDK would retry with back-off; a refusal answers the check at once.
          if (code) return { status: code, message: failureMessage(code, m.error_status ?? m.error) };
        } else if (m.type === "assistant" && m.error) {
          const code = failureCode(null, m.error) ?? "unknown_error";
          return { status: code, message: failureMessage(code, m.error) };
        } else if (m.type === "rate_limit_event" && m.rate_limit_info?.status === "rejected") {
          return { status: "usage_limited", message: failureMessage("usage_limited", m.rate_limit_info.rateLimitType ?? "rejected") };
        } else if (m.type === "result") {
          if (m.subtype === "success" && !m.is_error) {
            let planType;
            try {
              const account = await Promise.race([q.accountInfo(), new Promise((r) => setTimeout(r, 1000))]);
              if (account && typeof account.subscriptionType === "string" && account.subscriptionType) planType = account.subscriptionType;
            } catch {}
            return { status: "ready", message: "Claude is ready for Quillbay.", planType };
          }
          const code = failureCode(m.api_error_status ?? null, null) ?? "unknown_error";
          const detail = m.api_error_status ?? (m.result || (m.errors ?? []).join("; ") || m.subtype);
          return { status: code, message: failureMessage(code, detail) };
        }
      }
      return { status: "unknown_error", message: "Claude ended the account check without an answer." };
    } catch (err) {
      const text = errorText(err);
      if (/native binary|executable not found|ENOENT|failed to launch/i.test(text))
        return { status: "claude_runtime_missing", message: `Claude runtime could not start: ${text}` };
      const tail = stderrTail.join(" ").trim();
      return { status: "unknown_error", message: `Claude account check failed: ${text}${tail ? ` (${tail})` : ""}` };
    }
  })();
  try {
    return await Promise.race([verdict, deadline]);
  } finally {
    clearTimeout(timer);
    abort.abort();
    q.close();
  }
}

// ------------------------------------------------------------------------------------------- the turn

function toolResultText(content) {
  if (typeof content === "string") return content;
  if (Array.isArray(content))
    return content.map((c) => (c && c.type === "text" ? c.text : c && c.type ? `[${c.type}]` : "")).join("");
  return content == null ? "" : JSON.stringify(content);
}

// The label prompt staged next to this script; without it runs go on unlabelled.
function labelPrompt() {
  try {
    const text = readFileSync(path.join(here, "ai-label-prompt.txt"), "utf8").trim();
    return text || null;
  } catch {
    return null;
  }
}

function shortLine(text, max) {
  const words = String(text).replace(/[\t\r\n]/g, " ").split(/\s+/).filter(Boolean).join(" ");
  return words ? [...words].slice(0, max).join("") : null;
}

// Asks a small model for the run's label beside the turn; resolves to the label or null, never fails.
function startLabel(sdk, instructions, prompt, cwd) {
  const abort = new AbortController();
  const request = `${instructions}\n\n${prompt.length > 4000 ? prompt.slice(-4000) : prompt}`;
  const done = (async () => {
    try {
      const q = sdk.query({
        prompt: request,
        options: { cwd, env: childEnv({ CLAUDE_CODE_MAX_RETRIES: "0" }), model: "haiku", maxTurns: 1, tools: [], settingSources: [], persistSession: false, abortController: abort, stderr: () => {} },
      });
      for await (const m of q) {
        if (m.type === "result") return m.subtype === "success" && !m.is_error ? shortLine(m.result ?? "", 80) : null;
      }
    } catch {}
    return null;
  })();
  return { done, cancel: () => abort.abort() };
}

// The run's MCP secret as the request header the application's MCP server requires; none without one.
function mcpHeaders() {
  const token = (process.env.QUILLBAY_MCP_TOKEN ?? "").trim();
  return token ? { Authorization: `Bearer ${token}` } : {};
}

async function runTurn(sdk, args) {
  const f = args.flags;
  const cwd = f["--cwd"] || process.cwd();
  const input = new InputQueue();
  const abort = new AbortController();
  const stderrTail = [];
  const state = { sessionId: null, streamMessageId: null, lastAssistantUuid: null, finalText: "", usage: null, running: true, failed: null };

  const options = {
    cwd,
    env: childEnv(),
    includePartialMessages: true,
    settingSources: ["project"],
    systemPrompt: { type: "preset", preset: "claude_code" },
    abortController: abort,
    stderr: (d) => {
      for (const line of String(d).split("\n").filter((l) => l.trim())) {
        stderrTail.push(line);
        if (stderrTail.length > 20) stderrTail.shift();
        logError(line);
      }
    },
  };
  if (f["--model"]) options.model = f["--model"];
  const effort = f["--effort"] ?? f["--reasoning-effort"];
  if (effort) options.effort = effort;
  const mode = f["--permission-mode"];
  if (mode) {
    options.permissionMode = mode;
    if (mode === "bypassPermissions") options.allowDangerouslySkipPermissions = true;
  }
  const strategy = f["--provider-thread-strategy"];
  if (strategy === "resume" && f["--provider-thread-id"]) {
    options.resume = f["--provider-thread-id"];
  } else if (strategy === "fork_at_turn" && f["--source-provider-thread-id"]) {
    options.resume = f["--source-provider-thread-id"];
    options.forkSession = true;
    if (f["--target-provider-turn-id"]) options.resumeSessionAt = f["--target-provider-turn-id"];
  } else if (f["--session-id"]) {
    options.sessionId = f["--session-id"];
  }
  const mcpUrl = (process.env.QUILLBAY_MCP_URL ?? "").trim();
  if (mcpUrl) options.mcpServers = { quillbay: { type: "http", url: mcpUrl, headers: mcpHeaders() } };

  const instructions = labelPrompt();
  const label = instructions ? startLabel(sdk, instructions, args.prompt, cwd) : null;

  input.push(userMessage(args.prompt));
  const q = sdk.query({ prompt: input, options });

  // Steering: each control line on standard input joins the running turn as a further user message.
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
    const key = msg.idempotency_key ?? null;
    const content = typeof msg.content === "string" ? msg.content.trim() : "";
    if (!content) return emit("provider_steer_failed", { idempotency_key: key, error: "Steering message cannot be empty." });
    if (!state.running || !input.push(userMessage(content)))
      return emit("provider_steer_failed", { idempotency_key: key, content, error: "The Claude turn has already finished and cannot take a steering message." });
    emit("provider_steer_ack", { idempotency_key: key, provider_thread_id: state.sessionId });
  });
  control.on("error", () => {});

  try {
    for await (const m of q) {
      if (m.session_id && !state.sessionId) {
        state.sessionId = m.session_id;
      }
      if (m.type === "system" && m.subtype === "init") {
        state.sessionId = m.session_id;
        emit("session", { session_id: m.session_id, provider: "claude" });
        emit("provider_meta", { meta: { provider: "claude", provider_thread_id: m.session_id, model: m.model ?? null, claude_code_version: m.claude_code_version ?? null, permission_mode: m.permissionMode ?? null } });
      } else if (m.type === "system" && m.subtype === "api_retry") {
        const code = failureCode(m.error_status, m.error);
        if (code === "claude_auth_missing") {
          state.failed = { code, message: failureMessage(code, m.error_status ?? m.error) };
          break;
        }
        emit("provider_retry", { attempt: m.attempt, max_retries: m.max_retries, retry_delay_ms: m.retry_delay_ms, error_status: m.error_status, error: m.error });
      } else if (m.type === "stream_event" && !m.parent_tool_use_id) {
        const ev = m.event;
        if (ev?.type === "content_block_delta" && ev.delta?.type === "text_delta") {
          emit("message_delta", { delta: ev.delta.text, provider_item_id: state.streamMessageId ?? null });
        } else if (ev?.type === "content_block_delta" && ev.delta?.type === "thinking_delta") {
          emit("thinking", { thinking: ev.delta.thinking, isDelta: true });
        } else if (ev?.type === "message_start") {
          state.streamMessageId = ev.message?.id ?? null;
        }
      } else if (m.type === "assistant") {
        if (!m.parent_tool_use_id) state.lastAssistantUuid = m.uuid;
        if (m.error) {
          const code = failureCode(null, m.error);
          if (code) state.failed = { code, message: failureMessage(code, m.error) };
        }
        const texts = [];
        for (const block of m.message?.content ?? []) {
          if (block.type === "text" && block.text) texts.push(block.text);
          else if (block.type === "tool_use")
            emit("tool_use", { toolName: block.name, toolInput: block.input ?? null, toolUseId: block.id, provider_item_id: block.id, parent_tool_use_id: m.parent_tool_use_id ?? null });
        }
        if (texts.length && !m.parent_tool_use_id) {
          state.finalText = texts.join("\n");
          emit("message_completed", { content: state.finalText, provider_item_id: m.message?.id ?? m.uuid ?? null });
        }
      } else if (m.type === "user" && Array.isArray(m.message?.content)) {
        for (const block of m.message.content)
          if (block.type === "tool_result")
            emit("tool_result", { toolUseId: block.tool_use_id, toolOutput: toolResultText(block.content), isError: block.is_error === true });
      } else if (m.type === "result") {
        state.usage = m.usage ?? null;
        if (state.usage) emit("usage", { usage: { ...state.usage, total_cost_usd: m.total_cost_usd ?? null, num_turns: m.num_turns ?? null } });
        if (m.subtype === "success" && !m.is_error) {
          if (typeof m.result === "string" && m.result) state.finalText = m.result;
        } else if (!state.failed) {
          const code = failureCode(m.api_error_status ?? null, null) ?? "claude_turn_failed";
          const detail = m.result || (m.errors ?? []).join("; ") || m.subtype;
          state.failed = { code, message: code === "claude_turn_failed" ? `Claude turn failed: ${detail}` : failureMessage(code, detail) };
        }
        break;
      }
    }
  } catch (err) {
    if (!state.failed) {
      const text = errorText(err);
      const tail = stderrTail.join(" ").trim();
      const missing = /native binary|executable not found|failed to launch/i.test(text);
      state.failed = {
        code: missing ? "claude_runtime_missing" : "claude_turn_failed",
        message: `Claude adapter failed: ${text}${tail && !text.includes(tail) ? ` (${tail})` : ""}`,
      };
    }
  }
  state.running = false;
  input.close();
  control.close();

  if (label) {
    const text = state.failed ? (label.cancel(), null) : await Promise.race([label.done, new Promise((r) => setTimeout(() => r(null), 15000))]);
    label.cancel();
    if (text) emit("provider_meta", { meta: { ai_label: text } });
  }
  if (state.failed) emit("error", { content: state.failed.message, provider_error_code: state.failed.code, provider_error_message: state.failed.message });
  emit("provider_stop", {
    provider_status: state.failed ? "failed" : "completed",
    provider_stop_reason: state.failed ? "error" : "end_turn",
    provider_thread_id: state.sessionId,
    provider_turn_id: state.lastAssistantUuid,
    final_content: state.failed ? state.failed.message : state.finalText,
    usage: state.usage,
  });
  abort.abort();
  q.close();
  return state.failed ? 1 : 0;
}

// ----------------------------------------------------------------------------------------------- main

// Exits once every line written so far has reached the reader: a long line to a pipe may still be
// queued when the write call returns.
function exitAfterOutput(code) {
  process.stdout.write("", () => process.exit(code));
}

function failRun(message, code) {
  emit("error", { content: message, provider_error_code: code, provider_error_message: message });
  emit("provider_stop", { provider_status: "failed", provider_stop_reason: "error", provider_thread_id: null, provider_turn_id: null, final_content: message, usage: null });
  return 1;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.modes.has("--readiness-check")) {
    const verdict = await readinessCheck(await loadSdk());
    writeLine(verdict);
    return 0;
  }
  if (args.modes.has("--list-models")) {
    const loaded = await loadSdk();
    if (loaded.error) {
      logError(loaded.error);
      return 1;
    }
    return await listModels(loaded.sdk);
  }
  if (args.error) return failRun(args.error, "bad_args");
  if (!credentialSource(process.env)) return failRun(MISSING_CREDENTIALS, "claude_auth_missing");
  const loaded = await loadSdk();
  if (loaded.error) return failRun(loaded.error, "claude_runtime_missing");
  return await runTurn(loaded.sdk, args);
}

process.on("uncaughtException", (err) => {
  logError(`Claude adapter failed: ${errorText(err)}`);
  process.exit(1);
});

main().then(
  (code) => exitAfterOutput(code),
  (err) => {
    const args = parseArgs(process.argv.slice(2));
    if (args.modes.size) {
      logError(`Claude adapter failed: ${errorText(err)}`);
      if (args.modes.has("--readiness-check")) writeLine({ status: "unknown_error", message: `Claude adapter failed: ${errorText(err)}` });
      return exitAfterOutput(args.modes.has("--readiness-check") ? 0 : 1);
    }
    exitAfterOutput(failRun(`Claude adapter failed: ${errorText(err)}`, "claude_adapter_failed"));
  },
);
