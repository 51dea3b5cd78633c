// The OpenCode adapter: started by Quillbay with its managed node runtime, from the folder of the managed
// OpenCode install (where it is staged next to node_modules, so the OpenCode SDK resolves from there).
// It starts `opencode serve` on loopback with a password of its own and talks to it with the SDK client.
//
//   node opencode-agent-sdk-adapter.mjs --opencode-bin BIN --list-supported-models
//       one "model_catalog" line covering every provider OpenCode knows, connected or not
//   node opencode-agent-sdk-adapter.mjs --opencode-bin BIN --readiness-check [--providers a,b]
//       "model_catalog", "provider_capabilities" and "readiness" for the connected providers
//   node opencode-agent-sdk-adapter.mjs --opencode-bin BIN [flags] PROMPT
//       one agent turn in the working directory
//
// OpenCode sees only the folders of its environment (XDG_*): provider keys inherited from the caller's
// environment are removed, and so is every other way to reach the user's own logins. Every line on
// standard output is one compact JSON object with sorted keys, written whole; secrets never leave.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

// ---------------------------------------------------------------------------------------------- output

const secrets = [];

function addSecret(value) {
  if (typeof value === "string" && value.trim().length >= 8 && !secrets.includes(value.trim())) {
    secrets.push(value.trim());
    secrets.sort((a, b) => b.length - a.length);
  }
}

for (const [k, v] of Object.entries(process.env)) if (/KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL/i.test(k)) addSecret(v);

// Every string of the auth document is treated as a secret (keys, refresh and access tokens).
function addAuthSecrets(value) {
  if (typeof value === "string") addSecret(value);
  else if (value && typeof value === "object") for (const v of Object.values(value)) addAuthSecrets(v);
}

function authFile() {
  const data = process.env.XDG_DATA_HOME || path.join(os.homedir(), ".local", "share");
  return path.join(data, "opencode", "auth.json");
}

try {
  addAuthSecrets(JSON.parse(readFileSync(authFile(), "utf8")));
} catch {}

function redact(text) {
  let out = String(text);
  for (const s of secrets) {
    out = out.split(s).join("[redacted]");
    const escaped = JSON.stringify(s).slice(1, -1);
    if (escaped !== s) out = out.split(escaped).join("[redacted]");
  }
  return out.replace(/(Bearer\s+)[A-Za-z0-9._~+/=-]{8,}/gi, "$1[redacted]");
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

// Writes to a pipe are synchronous on Linux: each line is flushed as it is written.
function writeLine(obj, sorted = true) {
  process.stdout.write(redact(JSON.stringify(sorted ? sortKeys(obj) : obj)) + "\n");
}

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

// A failure with the code the application classifies it by.
class AdapterFailure extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// --------------------------------------------------------------------------------------- command line

const VALUE_FLAGS = new Set([
  "--model", "--effort", "--reasoning-effort", "--variant", "--session-id", "--permission-mode",
  "--provider-thread-strategy", "--provider-thread-id", "--source-provider-thread-id",
  "--source-provider-lineage-id", "--target-provider-turn-id", "--target-node-id", "--node-id",
  "--input-artifacts-json", "--cwd", "--opencode-bin", "--providers",
]);
const MODE_FLAGS = new Set(["--list-supported-models", "--readiness-check"]);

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

// ------------------------------------------------------------------------------------- the server

async function loadSdk() {
  try {
    return await import("@opencode-ai/sdk/client");
  } catch (err) {
    throw new AdapterFailure(
      "opencode_runtime_missing",
      `OpenCode runtime dependency is missing or broken: ${errorText(err)} (@opencode-ai/sdk). Reinstall or repair the OpenCode runtime.`,
    );
  }
}

// Provider credentials OpenCode would pick up from the environment; only its auth document counts.
const INHERITED_CREDENTIAL = /(_API_KEY|_API_TOKEN|_AUTH_TOKEN|_ACCESS_TOKEN|_ACCESS_KEY_ID|_SECRET_ACCESS_KEY|_SESSION_TOKEN|_BEARER_TOKEN_BEDROCK)$/;
const INHERITED_OTHER = ["AWS_PROFILE", "GOOGLE_APPLICATION_CREDENTIALS", "OPENCODE_AUTH_CONTENT", "OPENCODE_CONFIG", "OPENCODE_CONFIG_DIR", "OPENCODE_CONFIG_CONTENT", "OPENCODE_SERVER_USERNAME"];

function serverEnv(config, password) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!INHERITED_CREDENTIAL.test(k) && !INHERITED_OTHER.includes(k)) env[k] = v;
  return {
    ...env,
    OPENCODE_SERVER_PASSWORD: password,
    OPENCODE_CONFIG_CONTENT: JSON.stringify(config),
    OPENCODE_DISABLE_AUTOUPDATE: "true",
    OPENCODE_DISABLE_MODELS_FETCH: "true",
    OPENCODE_DISABLE_DEFAULT_PLUGINS: "true",
    OPENCODE_DISABLE_LSP_DOWNLOAD: "true",
    OPENCODE_DISABLE_CLAUDE_CODE: "true",
    OPENCODE_DISABLE_SHARE: "true",
  };
}

const SERVER_START_MS = 60000;

// Starts `opencode serve` on a free loopback port; resolves to { url, client, close }.
async function startServer(sdk, bin, cwd, config) {
  if (!bin) throw new AdapterFailure("opencode_runtime_missing", "Quillbay did not provide its managed OpenCode executable (--opencode-bin).");
  const password = randomBytes(24).toString("hex");
  addSecret(password);
  const proc = spawn(bin, ["serve", "--hostname=127.0.0.1", "--port=0"], { cwd, env: serverEnv(config, password), stdio: ["ignore", "pipe", "pipe"], detached: false });
  let output = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new AdapterFailure("opencode_start_failed", `OpenCode did not start within ${SERVER_START_MS / 1000} seconds.`)), SERVER_START_MS);
    const onData = (d) => {
      output = (output + d).slice(-8192);
      const m = output.match(/opencode server listening on (http:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    proc.stdout.on("data", onData);
    proc.stderr.on("data", onData);
    proc.on("error", (err) => {
      clearTimeout(timer);
      reject(new AdapterFailure("opencode_runtime_missing", `Could not start Quillbay's managed OpenCode at ${bin}: ${err.message}`));
    });
    proc.on("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new AdapterFailure("opencode_start_failed", `OpenCode exited before it was ready (${signal ?? `status ${code}`}): ${output.trim().split("\n").slice(-3).join(" ")}`));
    });
  });
  proc.stdout.removeAllListeners("data");
  proc.stderr.removeAllListeners("data");
  proc.stdout.resume();
  proc.stderr.on("data", (d) => {
    for (const line of String(d).split("\n")) if (line.trim() && process.env.QUILLBAY_AGENT_VERBOSE_LOGS === "1") logError(line);
  });
  proc.removeAllListeners("exit");
  const client = sdk.createOpencodeClient({
    baseUrl: url,
    directory: cwd,
    headers: { Authorization: `Basic ${Buffer.from(`opencode:${password}`).toString("base64")}` },
  });
  return {
    url,
    client,
    close() {
      try {
        proc.kill("SIGTERM");
      } catch {}
    },
  };
}

// The data of an SDK call, or a failure with the server's error.
function dataOf(result, what) {
  if (result.error || result.data === undefined) throw new AdapterFailure("opencode_request_failed", `OpenCode ${what} failed: ${errorText(result.error ?? "no data")}`);
  return result.data;
}

function opencodeVersion(bin) {
  return new Promise((resolve) => {
    let out = "";
    const p = spawn(bin, ["--version"], { stdio: ["ignore", "pipe", "ignore"], env: serverEnv({}, "x") });
    p.stdout.on("data", (d) => (out += d));
    p.on("error", () => resolve(null));
    p.on("close", () => resolve(out.trim().split("\n").pop()?.trim() || null));
  });
}

// A provider that only has OpenCode's anonymous public key is not a connection of this profile.
function isConnected(provider, connectedIds) {
  return connectedIds.includes(provider.id) && provider.options?.apiKey !== "public";
}

function trueKeys(obj) {
  return obj && typeof obj === "object" ? Object.keys(obj).filter((k) => obj[k] === true) : [];
}

function isFree(model) {
  const c = model.cost;
  return !c || ((c.input ?? 0) === 0 && (c.output ?? 0) === 0);
}

function nonNegativeInt(v) {
  return Number.isInteger(v) && v >= 0 ? v : null;
}

// One record of the catalogue, in the declared field order.
function catalogRecord(provider, model, checkedAt, sourceVersion) {
  const id = `${provider.id}/${model.id}`;
  return {
    provider: "opencode",
    canonicalModelId: id,
    cliModelId: id,
    name: typeof model.name === "string" && model.name ? model.name : model.id,
    description: "",
    supportedReasoningEfforts: model.variants && typeof model.variants === "object" ? Object.keys(model.variants) : [],
    defaultReasoningEffort: null,
    inputModalities: trueKeys(model.capabilities?.input),
    outputModalities: trueKeys(model.capabilities?.output),
    hidden: false,
    isDefault: null,
    status: typeof model.status === "string" ? model.status : null,
    isFree: isFree(model),
    sourceVersion,
    checkedAt,
    upstreamProviderId: provider.id,
    providerName: typeof provider.name === "string" ? provider.name : null,
    reasoning: typeof model.capabilities?.reasoning === "boolean" ? model.capabilities.reasoning : null,
    attachment: typeof model.capabilities?.attachment === "boolean" ? model.capabilities.attachment : null,
    toolCall: typeof model.capabilities?.toolcall === "boolean" ? model.capabilities.toolcall : null,
    contextWindow: nonNegativeInt(model.limit?.context),
    maxOutputTokens: nonNegativeInt(model.limit?.output),
    releaseDate: typeof model.release_date === "string" ? model.release_date : null,
  };
}

// The model object of a readiness catalogue: the record plus the ids the account check reads.
function modelObject(provider, model, checkedAt, sourceVersion) {
  const r = catalogRecord(provider, model, checkedAt, sourceVersion);
  return sortKeys({ ...r, id: r.cliModelId, modelId: model.id, providerId: provider.id, variants: r.supportedReasoningEfforts });
}

async function listSupportedModels(sdk, bin) {
  const checkedAt = Date.now();
  const cwd = os.tmpdir();
  const [server, version] = await Promise.all([startServer(sdk, bin, cwd, {}), opencodeVersion(bin)]);
  try {
    const list = dataOf(await server.client.provider.list(), "provider list");
    const records = [];
    for (const provider of list.all ?? [])
      for (const model of Object.values(provider.models ?? {})) records.push(catalogRecord(provider, model, checkedAt, version));
    process.stdout.write(redact(JSON.stringify({ checkedAt, models: records, provider: "opencode", sourceVersion: version, type: "model_catalog" })) + "\n");
    return 0;
  } finally {
    server.close();
  }
}

// ----------------------------------------------------------------------------------- readiness check

const PROBE_DEADLINE_MS = 45000;
const PAYMENT_WORDS = /insufficient|balance|credit|quota|payment|billing/i;

function errorStatus(error) {
  const status = error?.data?.statusCode ?? error?.statusCode;
  if (Number.isInteger(status)) return status;
  if (error?.name === "ProviderAuthError") return 401;
  return null;
}

function errorMessage(error) {
  return String(error?.data?.message ?? error?.message ?? error?.name ?? "unknown error");
}

// Sends one short prompt with the model in a session of its own; resolves to { ok } or { error }.
async function probe(client, providerId, modelId) {
  const created = await client.session.create({ body: { title: "Quillbay account check" } });
  if (created.error || !created.data) return { error: { message: errorText(created.error) } };
  const id = created.data.id;
  let timer;
  const timeout = new Promise((resolve) => (timer = setTimeout(() => resolve({ timeout: true }), PROBE_DEADLINE_MS)));
  const answer = client.session
    .prompt({ path: { id }, body: { model: { providerID: providerId, modelID: modelId }, tools: { "*": false }, parts: [{ type: "text", text: "Reply with the single word: ready" }] } })
    .then((r) => (r.error ? { error: r.error } : r.data?.info?.error ? { error: r.data.info.error } : { ok: true }))
    .catch((err) => ({ error: { message: errorText(err) } }));
  const outcome = await Promise.race([answer, timeout]);
  clearTimeout(timer);
  if (outcome.timeout) client.session.abort({ path: { id } }).catch(() => {});
  client.session.delete({ path: { id } }).catch(() => {});
  return outcome;
}

async function providerReport(client, provider) {
  const models = Object.values(provider.models ?? {});
  const priced = models.filter((m) => !isFree(m)).sort((a, b) => (a.cost?.input ?? 0) + (a.cost?.output ?? 0) - ((b.cost?.input ?? 0) + (b.cost?.output ?? 0)));
  const probeModel = priced[0] ?? models[0];
  const report = {
    providerId: provider.id,
    providerName: provider.name ?? null,
    modelCount: models.length,
    freeModelCount: models.filter(isFree).length,
    method: "probe",
    probeModel: probeModel ? `${provider.id}/${probeModel.id}` : null,
    credentials: "unknown",
    pricedModelAccess: "unknown",
  };
  if (probeModel) {
    const outcome = await probe(client, provider.id, probeModel.id);
    const status = outcome.error ? errorStatus(outcome.error) : null;
    if (outcome.ok) {
      report.credentials = "valid";
      if (priced.length) report.pricedModelAccess = "available";
    } else if (status === 401 || status === 403) {
      report.credentials = "invalid";
    } else if (status === 402 || ((status === 400 || status === 429) && PAYMENT_WORDS.test(errorMessage(outcome.error)))) {
      report.credentials = "valid";
      report.pricedModelAccess = "unavailable";
    }
    if (outcome.error) report.probeError = errorMessage(outcome.error);
    if (outcome.timeout) report.probeError = `no answer within ${PROBE_DEADLINE_MS / 1000} seconds`;
  }
  report.checkedAt = Date.now();
  return report;
}

async function readinessCheck(sdk, bin, providersFlag) {
  const checkedAt = Date.now();
  const cwd = os.tmpdir();
  const [server, version] = await Promise.all([startServer(sdk, bin, cwd, {}), opencodeVersion(bin)]);
  try {
    const list = dataOf(await server.client.provider.list(), "provider list");
    const wanted = providersFlag ? providersFlag.split(",").map((s) => s.trim()).filter(Boolean) : null;
    const connected = (list.all ?? []).filter((p) => isConnected(p, list.connected ?? []) && (!wanted || wanted.includes(p.id)));
    const models = [];
    for (const p of connected) for (const m of Object.values(p.models ?? {})) models.push(modelObject(p, m, checkedAt, version));
    emit("model_catalog", { provider: "opencode", checkedAt, sourceVersion: version, models });
    const reports = await Promise.all(connected.map((p) => providerReport(server.client, p)));
    emit("provider_capabilities", { capabilities: reports });
    let usable = 0;
    for (const p of connected) {
      const r = reports.find((x) => x.providerId === p.id);
      if (r.credentials === "invalid") continue;
      for (const m of Object.values(p.models ?? {})) if (r.pricedModelAccess !== "unavailable" || isFree(m)) usable++;
    }
    emit("readiness", {
      connected_providers: connected.map((p) => p.id),
      model_count: models.length,
      usable_model_count: usable,
      invalid_provider_count: reports.filter((r) => r.credentials === "invalid").length,
    });
    return 0;
  } finally {
    server.close();
  }
}

// ------------------------------------------------------------------------------------------- the turn

// OpenCode's permission rules for the run's permission mode. A headless run cannot answer a prompt, so
// nothing is left at "ask": what a mode does not allow is denied.
function permissionConfig(mode) {
  if (mode === "read-only" || mode === "fully-isolated" || mode === "default") return { edit: "deny", bash: "deny", webfetch: "allow" };
  if (mode === "safe-write" || mode === "acceptEdits") return { edit: "allow", bash: "deny", webfetch: "allow" };
  return { edit: "allow", bash: "allow", webfetch: "allow", external_directory: "allow", doom_loop: "allow" };
}

function splitModel(value) {
  const i = value.indexOf("/");
  if (i <= 0 || i === value.length - 1) throw new AdapterFailure("bad_args", `OpenCode models are written provider/model, not ${value}.`);
  return { providerID: value.slice(0, i), modelID: value.slice(i + 1) };
}

function imageParts(json) {
  let list;
  try {
    list = JSON.parse(json);
  } catch (err) {
    throw new AdapterFailure("bad_args", `Invalid --input-artifacts-json value: ${errorText(err)}`);
  }
  if (!Array.isArray(list)) return [];
  const parts = [];
  for (const a of list) {
    const file = typeof a?.path === "string" ? a.path : typeof a?.absolutePath === "string" ? a.absolutePath : null;
    if (!file) continue;
    parts.push({ type: "file", mime: typeof a.mimeType === "string" ? a.mimeType : "image/png", filename: path.basename(file), url: `file://${path.resolve(file)}` });
  }
  return parts;
}

function failureCodeFor(status) {
  if (status === 401 || status === 403) return "auth_error";
  if (status === 402) return "usage_limited";
  if (status === 429) return "rate_limited";
  return "opencode_provider_error";
}

// The run's MCP secret as the request header the application's MCP server requires; none without one.
function mcpHeaders() {
  const token = (process.env.QUILLBAY_MCP_TOKEN ?? "").trim();
  return token ? { Authorization: `Bearer ${token}` } : {};
}

async function runTurn(sdk, args) {
  const f = args.flags;
  const cwd = f["--cwd"] || process.cwd();
  const model = f["--model"] ? splitModel(f["--model"]) : null;
  const config = { permission: permissionConfig(f["--permission-mode"]), autoupdate: false, share: "disabled" };
  const mcpUrl = (process.env.QUILLBAY_MCP_URL ?? "").trim();
  if (mcpUrl) config.mcp = { quillbay: { type: "remote", url: mcpUrl, enabled: true, headers: mcpHeaders() } };
  const files = f["--input-artifacts-json"] ? imageParts(f["--input-artifacts-json"]) : [];
  const server = await startServer(sdk, f["--opencode-bin"], cwd, config);
  const client = server.client;
  const state = { sessionId: null, running: true, steers: 0, idleAfterSteer: null, usage: null, failure: null, lastText: "", lastMessageId: null };
  try {
    // The provider thread: continue, fork at a turn, or start afresh.
    const strategy = f["--provider-thread-strategy"];
    if (strategy === "resume" && f["--provider-thread-id"]) {
      const got = await client.session.get({ path: { id: f["--provider-thread-id"] } });
      if (got.error || !got.data) throw new AdapterFailure("provider_source_thread_missing", `OpenCode session ${f["--provider-thread-id"]} was not found.`);
      state.sessionId = got.data.id;
    } else if (strategy === "fork_at_turn" && f["--source-provider-thread-id"]) {
      const forked = await client.session.fork({ path: { id: f["--source-provider-thread-id"] }, body: f["--target-provider-turn-id"] ? { messageID: f["--target-provider-turn-id"] } : {} });
      if (forked.error || !forked.data) throw new AdapterFailure("provider_source_thread_missing", `OpenCode session ${f["--source-provider-thread-id"]} could not be forked.`);
      state.sessionId = forked.data.id;
    } else {
      state.sessionId = dataOf(await client.session.create({ body: {} }), "session start").id;
    }
    emit("session", { session_id: state.sessionId, provider: "opencode" });
    emit("provider_meta", { meta: { provider: "opencode", provider_thread_id: state.sessionId, opencode_model_provider: model?.providerID ?? null, model: f["--model"] ?? null } });

    // Events of this session, mapped to agent event lines as they arrive.
    const events = await client.event.subscribe();
    const toolsSeen = new Map(); // call id -> last status
    (async () => {
      for await (const ev of events.stream) {
        const p = ev?.properties ?? {};
        if (p.sessionID !== state.sessionId && p.part?.sessionID !== state.sessionId && p.info?.sessionID !== state.sessionId) continue;
        if (ev.type === "message.part.delta" && p.field === "text" && typeof p.delta === "string") {
          emit("message_delta", { delta: p.delta, provider_item_id: p.messageID ?? null });
        } else if (ev.type === "message.part.updated") {
          const part = p.part;
          if (part.type === "text" && part.time?.end && typeof part.text === "string" && !part.synthetic) {
            state.lastText = part.text;
            state.lastMessageId = part.messageID;
            emit("message_completed", { content: part.text, provider_item_id: part.messageID });
          } else if (part.type === "reasoning" && part.time?.end && typeof part.text === "string") {
            emit("thinking", { thinking: part.text, isDelta: false });
          } else if (part.type === "tool") {
            const status = part.state?.status;
            const before = toolsSeen.get(part.callID);
            if (status === "running" && !before) {
              toolsSeen.set(part.callID, status);
              emit("tool_use", { toolName: part.tool, toolInput: part.state.input ?? null, toolUseId: part.callID, provider_item_id: part.id });
            } else if ((status === "completed" || status === "error") && before !== "done") {
              if (!before) emit("tool_use", { toolName: part.tool, toolInput: part.state.input ?? null, toolUseId: part.callID, provider_item_id: part.id });
              toolsSeen.set(part.callID, "done");
              emit("tool_result", { toolName: part.tool, toolUseId: part.callID, toolOutput: status === "completed" ? part.state.output ?? "" : part.state.error ?? "", isError: status === "error" });
            }
          } else if (part.type === "step-finish" && part.tokens) {
            state.usage = { input_tokens: part.tokens.input ?? 0, output_tokens: part.tokens.output ?? 0, reasoning_tokens: part.tokens.reasoning ?? 0, cache_read_input_tokens: part.tokens.cache?.read ?? 0, cache_creation_input_tokens: part.tokens.cache?.write ?? 0, cost: part.cost ?? 0 };
            emit("usage", { usage: state.usage });
          }
        } else if (ev.type === "message.updated" && p.info?.role === "assistant" && p.info.error && !state.failure) {
          state.failure = p.info.error;
        } else if (ev.type === "session.error" && p.error && !state.failure) {
          state.failure = p.error;
        } else if (ev.type === "permission.updated" || ev.type === "permission.asked") {
          // Nothing can answer a question in a headless run: refuse it, so the turn never waits.
          const permissionID = p.id ?? p.permissionID;
          if (permissionID) client.postSessionIdPermissionsPermissionId({ path: { id: state.sessionId, permissionID }, body: { response: "reject" } }).catch(() => {});
        } else if (ev.type === "session.idle" && state.idleAfterSteer) {
          state.idleAfterSteer();
        }
      }
    })().catch(() => {});

    // Steering: a control line becomes a further prompt in the running session.
    const control = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
    control.on("line", async (raw) => {
      const line = raw.trim();
      if (!line) return;
      let msg;
      try {
        msg = JSON.parse(line);
      } catch {
        return emit("provider_steer_failed", { error: "Invalid control message JSON." });
      }
      if (!msg || typeof msg !== "object" || Array.isArray(msg)) return;
      const marker = "control_type" in msg ? msg.control_type : msg.type;
      if (marker !== "steer" && marker !== "steer_agent_run") return;
      const key = msg.idempotency_key ?? null;
      const content = typeof msg.content === "string" ? msg.content.trim() : "";
      if (!content) return emit("provider_steer_failed", { idempotency_key: key, error: "Steering message cannot be empty." });
      if (!state.running) return emit("provider_steer_failed", { idempotency_key: key, content, error: "The OpenCode turn has already finished and cannot take a steering message." });
      state.steers++;
      const r = await client.session.promptAsync({ path: { id: state.sessionId }, body: { ...(model ? { model } : {}), parts: [{ type: "text", text: content }] } }).catch((err) => ({ error: err }));
      if (r.error) return emit("provider_steer_failed", { idempotency_key: key, content, error: `OpenCode did not take the steering message: ${errorText(r.error)}` });
      emit("provider_steer_ack", { idempotency_key: key, provider_thread_id: state.sessionId });
    });
    control.on("error", () => {});

    const body = { parts: [{ type: "text", text: args.prompt }, ...files] };
    if (model) body.model = model;
    if (f["--variant"]) body.variant = f["--variant"];
    const answer = await client.session.prompt({ path: { id: state.sessionId }, body });
    if (answer.error) throw new AdapterFailure("opencode_request_failed", `OpenCode did not run the prompt: ${errorText(answer.error)}`);
    if (answer.data?.info?.error && !state.failure) state.failure = answer.data.info.error;
    if (state.steers && !state.failure) {
      // A steering prompt queued behind the first one: wait until the session is idle again.
      const status = await client.session.status().catch(() => null);
      const busy = status?.data?.[state.sessionId]?.type === "busy";
      if (busy) await new Promise((resolve) => (state.idleAfterSteer = resolve));
    }
    state.running = false;
    control.close();
    const messages = await client.session.messages({ path: { id: state.sessionId } }).catch(() => null);
    const last = (messages?.data ?? []).filter((m) => m.info?.role === "assistant").pop();
    const lastText = last ? last.parts.filter((x) => x.type === "text" && !x.synthetic).map((x) => x.text).join("\n") : "";
    if (lastText) state.lastText = lastText;
    if (last?.info?.error && !state.failure) state.failure = last.info.error;
    const turnId = last?.info?.id ?? state.lastMessageId ?? answer.data?.info?.id ?? null;

    if (state.failure) {
      const status = errorStatus(state.failure);
      const message = `OpenCode turn failed: ${errorMessage(state.failure)}`;
      if (status !== null) emit("provider_meta", { meta: { opencode_model_provider: model?.providerID ?? null, provider_error_status: status, provider_error_message: errorMessage(state.failure) } });
      const code = failureCodeFor(status);
      emit("error", { content: message, provider_error_code: code, provider_error_message: message });
      emit("provider_stop", { provider_status: "failed", provider_stop_reason: "error", provider_thread_id: state.sessionId, provider_turn_id: turnId, final_content: message, usage: state.usage });
      return 1;
    }
    emit("provider_stop", { provider_status: "completed", provider_stop_reason: "end_turn", provider_thread_id: state.sessionId, provider_turn_id: turnId, final_content: state.lastText, usage: state.usage });
    return 0;
  } catch (err) {
    state.running = false;
    const code = err instanceof AdapterFailure ? err.code : "opencode_adapter_failed";
    const message = err instanceof AdapterFailure ? err.message : `OpenCode adapter failed: ${errorText(err)}`;
    emit("error", { content: message, provider_error_code: code, provider_error_message: message });
    emit("provider_stop", { provider_status: "failed", provider_stop_reason: "error", provider_thread_id: state.sessionId, provider_turn_id: null, final_content: message, usage: null });
    return 1;
  } finally {
    server.close();
  }
}

// ----------------------------------------------------------------------------------------------- main

// Exits once every line written so far has reached the reader: a long line to a pipe may still be
// queued when the write call returns.
function exitAfterOutput(code) {
  process.stdout.write("", () => process.exit(code));
}

function reportFailure(err, runMode) {
  const code = err instanceof AdapterFailure ? err.code : "opencode_adapter_failed";
  const message = err instanceof AdapterFailure ? err.message : `OpenCode adapter failed: ${errorText(err)}`;
  emit("error", { content: message, provider_error_code: code, provider_error_message: message });
  if (runMode) emit("provider_stop", { provider_status: "failed", provider_stop_reason: "error", provider_thread_id: null, provider_turn_id: null, final_content: message, usage: null });
  logError(message);
  return 1;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const runMode = args.modes.size === 0;
  try {
    if (args.error) throw new AdapterFailure("bad_args", args.error);
    const sdk = await loadSdk();
    if (args.modes.has("--readiness-check")) return await readinessCheck(sdk, args.flags["--opencode-bin"], args.flags["--providers"]);
    if (args.modes.has("--list-supported-models")) return await listSupportedModels(sdk, args.flags["--opencode-bin"]);
    return await runTurn(sdk, args);
  } catch (err) {
    return reportFailure(err, runMode);
  }
}

main().then(
  (code) => exitAfterOutput(code),
  (err) => exitAfterOutput(reportFailure(err, true)),
);
