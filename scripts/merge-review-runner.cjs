// The merge-review runner: started by Quillbay with its managed node runtime in a review worktree, as
//
//   node merge-review-runner.cjs CONFIG_JSON
//
// CONFIG_JSON holds "mode" ("review" or "synthesize"), "payloadFile" (the run's records, JSON),
// "worktreePath", the agent settings ("agentType", "agentName", "cliArgs", "promptFlag",
// "selectedModelId") and the Codex adapter command ("codexAdapterProgram", "codexAdapterArgsPrefix").
// Agents other than Codex are started with the adapter command in QUILLBAY_MERGE_REVIEW_AGENT_COMMAND
// (a JSON array: program, then its leading arguments).
//
// The runner asks the agent, through its adapter's line protocol, for one JSON answer, checks it against
// the records the application reads, and writes one compact JSON object per line on standard output:
//   {"type":"progress","message":…}                       while it works
//   review:     {"type":"issue", <the seven issue keys>}  per issue, then
//               {"type":"status","status":"completed","message":…} and exit 0
//   synthesize: {"type":"result","result":{"summaryText":…,"resolutions":[…]}} and exit 0
//   failure:    {"type":"status","status":"failed","message":…} and a non-zero exit
// An answer that does not fit is a failure, never a result.
//
// The agent runs in the runner's own process group (the application stops the group as a whole) with
// standard input closed. cliArgs is split into words as a shell would, quotes honoured, but nothing is
// expanded and no shell runs.
"use strict";
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const readline = require("node:readline");

// ------------------------------------------------------------------------------------------- output

function sortKeys(value) {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value && typeof value === "object") {
    const out = {};
    for (const k of Object.keys(value).sort()) if (value[k] !== undefined) out[k] = sortKeys(value[k]);
    return out;
  }
  return value;
}

// Writes to a pipe are synchronous on Linux: each line is out when this returns.
function emit(obj) {
  process.stdout.write(JSON.stringify(sortKeys(obj)) + "\n");
}

function progress(message) {
  emit({ type: "progress", message });
}

class RunnerError extends Error {}

function finish(code) {
  process.stdout.write("", () => process.exit(code));
}

// ------------------------------------------------------------------------------------------ command line

// Splits text into words as a POSIX shell does, without expanding anything: blanks separate words,
// single quotes keep everything, double quotes keep everything but \" \\ \$ \` and a backslash-newline,
// a backslash outside quotes keeps the next character.
function splitWords(text) {
  const words = [];
  let word = null;
  let i = 0;
  const add = (s) => (word = (word ?? "") + s);
  while (i < text.length) {
    const c = text[i];
    if (c === " " || c === "\t" || c === "\n") {
      if (word !== null) words.push(word), (word = null);
      i++;
    } else if (c === "'") {
      const end = text.indexOf("'", i + 1);
      if (end < 0) throw new RunnerError("Invalid cliArgs: unterminated single quote");
      add(text.slice(i + 1, end));
      i = end + 1;
    } else if (c === '"') {
      let j = i + 1;
      let part = "";
      for (;;) {
        if (j >= text.length) throw new RunnerError("Invalid cliArgs: unterminated double quote");
        const d = text[j];
        if (d === '"') break;
        if (d === "\\" && j + 1 < text.length && '"\\$`\n'.includes(text[j + 1])) {
          if (text[j + 1] !== "\n") part += text[j + 1];
          j += 2;
        } else {
          part += d;
          j++;
        }
      }
      add(part);
      i = j + 1;
    } else if (c === "\\") {
      if (i + 1 >= text.length) throw new RunnerError("Invalid cliArgs: trailing backslash");
      if (text[i + 1] !== "\n") add(text[i + 1]);
      i += 2;
    } else {
      add(c);
      i++;
    }
  }
  if (word !== null) words.push(word);
  return words;
}

function readConfig(argv) {
  if (argv.length !== 1) throw new RunnerError("Usage: merge-review-runner.cjs CONFIG_JSON");
  let config;
  try {
    config = JSON.parse(argv[0]);
  } catch (err) {
    throw new RunnerError(`Invalid runner configuration: ${err.message}`);
  }
  if (!config || typeof config !== "object" || Array.isArray(config)) throw new RunnerError("Invalid runner configuration: not an object");
  if (config.mode !== "review" && config.mode !== "synthesize") throw new RunnerError(`Unknown runner mode: ${config.mode}`);
  for (const key of ["agentType", "payloadFile", "worktreePath"])
    if (typeof config[key] !== "string") throw new RunnerError(`Invalid runner configuration: ${key} must be a string`);
  for (const key of ["agentName", "cliArgs", "promptFlag", "selectedModelId"])
    if (config[key] != null && typeof config[key] !== "string") throw new RunnerError(`Invalid runner configuration: ${key} must be a string or null`);
  if (config.promptFlag != null && !/^-[^\s]+$/.test(config.promptFlag))
    throw new RunnerError(`Invalid promptFlag: ${JSON.stringify(config.promptFlag)} must be one word beginning with "-"`);
  return config;
}

// The agent's adapter command: [program, ...leading arguments].
function agentCommand(config) {
  if (config.agentType === "codex") {
    const prefix = config.codexAdapterArgsPrefix;
    if (typeof config.codexAdapterProgram !== "string" || !Array.isArray(prefix) || !prefix.every((a) => typeof a === "string"))
      throw new RunnerError("Invalid runner configuration: the Codex adapter command is missing");
    return [config.codexAdapterProgram, ...prefix];
  }
  const text = process.env.QUILLBAY_MERGE_REVIEW_AGENT_COMMAND;
  let command = null;
  try {
    command = text ? JSON.parse(text) : null;
  } catch {}
  if (!Array.isArray(command) || command.length === 0 || !command.every((a) => typeof a === "string"))
    throw new RunnerError(`No adapter command for agent type ${config.agentType}`);
  return command;
}

// The adapter's arguments: its flags, the user's words, then the prompt last (for Codex after "--",
// which ends its options; the others take the last argument as the prompt).
function agentArgs(config, prompt) {
  const args = ["--cwd", config.worktreePath];
  if (config.selectedModelId) args.push("--model", config.selectedModelId);
  // A reviewer reads; its commands may write only inside the throw-away review worktree.
  if (config.agentType === "codex") args.push("--permission-mode", "fully-isolated");
  args.push(...splitWords(config.cliArgs ?? ""));
  if (config.agentType === "codex") args.push("--", prompt);
  else {
    if (config.promptFlag) args.push(config.promptFlag);
    args.push(prompt);
  }
  return args;
}

// ------------------------------------------------------------------------------------------------ prompt

// Inline payloads stay well below the kernel's limit on one argument (128 KiB).
const INLINE_PAYLOAD_LIMIT = 60 * 1024;

const ISSUE_SHAPE = `{"summary": "one paragraph", "issues": [{"id": "issue-1", "title": "short title", "summary": "what the problem is", "riskLevel": "low|medium|high", "rationale": "why it matters", "affectedFiles": ["path"], "options": [{"id": "option-1", "label": "short label", "kind": "take_source|keep_target|combine|manual", "sourceCommit": "commit or null", "sourceLabel": "label or null", "description": "what this option does or null"}]}]}`;

const RESOLUTION_SHAPE = `{"summaryText": "what the resolutions do", "resolutions": [{"path": "path", "action": "source|target|base|manual", "content": "the whole file for manual, else null", "sourceCommit": "the source commit for source, else null"}]}`;

function buildPrompt(config, payloadText) {
  const review = config.mode === "review";
  const lines = [
    review
      ? "You are reviewing a planned merge of one or more source commits into a target commit. Find the conflicts and risks the merge brings: changes that clash, behaviour one side breaks for the other, lost work. For each issue offer the ways to settle it."
      : "You are resolving a planned merge of one or more source commits into a target commit. The review raised issues and the user chose one option for each (selections name an issue id and an option id). Produce the final content decision for every file listed.",
    "The working directory is a detached checkout of the target commit; do not change it.",
    `The merge data is the JSON file ${config.payloadFile}: targetCommit, sourceCommits, and files with, per source, the merge base, the diffs from the base to the target and to the source, and the file at the target, the source and the base${review ? "" : "; then issues and selections"}.`,
  ];
  if (Buffer.byteLength(payloadText) <= INLINE_PAYLOAD_LIMIT) lines.push("Its content:", payloadText);
  lines.push(
    `Answer with one JSON object and nothing else, in this shape: ${review ? ISSUE_SHAPE : RESOLUTION_SHAPE}`,
    review ? "Use an empty issues list when the merge is safe." : "Give exactly one resolution per listed file; paths must be the listed paths.",
  );
  return lines.join("\n\n");
}

// ------------------------------------------------------------------------------------------------ agent

// Runs the agent to its end; resolves with its final answer text, rejects with a RunnerError.
function runAgent(command, args, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn(command[0], [...command.slice(1), ...args], { cwd, stdio: ["ignore", "pipe", "pipe"] });
    const errTail = [];
    let stop = null;
    let lastError = null;
    let spawnError = null;
    readline.createInterface({ input: child.stderr, crlfDelay: Infinity }).on("line", (line) => {
      if (line.trim()) errTail.push(line), errTail.length > 10 && errTail.shift();
    });
    readline.createInterface({ input: child.stdout, crlfDelay: Infinity }).on("line", (line) => {
      let event;
      try {
        event = JSON.parse(line);
      } catch {
        return;
      }
      if (!event || typeof event !== "object") return;
      if (event.type === "session") progress("The agent started its session");
      else if (event.type === "tool_use") progress(`The agent used ${event.toolName || event.name || "a tool"}`);
      else if (event.type === "error") lastError = event.provider_error_message || event.content || lastError;
      else if (event.type === "provider_stop") stop = event;
    });
    child.on("error", (err) => (spawnError = err));
    child.on("close", (code, signal) => {
      const tail = errTail.length ? ` ${errTail.join("\n")}` : "";
      if (spawnError) return reject(new RunnerError(`Could not start the agent: ${spawnError.message}`));
      if (!stop) {
        const how = signal ? `signal ${signal}` : `exit code ${code}`;
        return reject(new RunnerError(`The agent ended without an answer (${how}).${tail}`));
      }
      if (stop.provider_status !== "completed") {
        const why = (typeof stop.final_content === "string" && stop.final_content) || lastError || "no message";
        return reject(new RunnerError(`The agent failed: ${why}`));
      }
      resolve(typeof stop.final_content === "string" ? stop.final_content : "");
    });
  });
}

// ----------------------------------------------------------------------------------------------- answer

// The JSON value in the agent's answer: the whole text, else a fenced block, else the outermost braces.
function parseAnswer(text) {
  const attempts = [text.trim()];
  const fenced = /```(?:json)?\s*\n([\s\S]*?)```/.exec(text);
  if (fenced) attempts.push(fenced[1].trim());
  const first = text.indexOf("{");
  const last = text.lastIndexOf("}");
  if (first >= 0 && last > first) attempts.push(text.slice(first, last + 1));
  for (const attempt of attempts) {
    try {
      return JSON.parse(attempt);
    } catch {}
  }
  throw new RunnerError("The agent's answer is not JSON");
}

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function checkText(v, where) {
  if (typeof v !== "string") throw new RunnerError(`The agent's answer is invalid: ${where} must be a string`);
  return v;
}

function checkNullableText(v, where) {
  if (v === undefined || v === null) return null;
  return checkText(v, where);
}

function checkList(v, where, each) {
  if (!Array.isArray(v)) throw new RunnerError(`The agent's answer is invalid: ${where} must be a list`);
  return v.map((item, i) => each(item, `${where}[${i}]`));
}

function checkRecord(v, where) {
  if (!isObject(v)) throw new RunnerError(`The agent's answer is invalid: ${where} must be an object`);
  return v;
}

// A MergeReviewIssueOptionInput, every key present.
function checkOption(v, where) {
  checkRecord(v, where);
  return {
    id: checkText(v.id, `${where}.id`),
    label: checkText(v.label, `${where}.label`),
    kind: checkText(v.kind, `${where}.kind`),
    sourceCommit: checkNullableText(v.sourceCommit, `${where}.sourceCommit`),
    sourceLabel: checkNullableText(v.sourceLabel, `${where}.sourceLabel`),
    description: checkNullableText(v.description, `${where}.description`),
  };
}

// A MergeReviewIssueInput.
function checkIssue(v, where) {
  checkRecord(v, where);
  return {
    id: checkText(v.id, `${where}.id`),
    title: checkText(v.title, `${where}.title`),
    summary: checkText(v.summary, `${where}.summary`),
    riskLevel: checkText(v.riskLevel, `${where}.riskLevel`),
    rationale: checkText(v.rationale, `${where}.rationale`),
    affectedFiles: checkList(v.affectedFiles, `${where}.affectedFiles`, checkText),
    options: checkList(v.options, `${where}.options`, checkOption),
  };
}

const ACTIONS = new Set(["source", "target", "base", "manual"]);

// A ConflictResolution for one of the requested files; sourceCommit is left out when it has none.
function checkResolution(v, where, paths) {
  checkRecord(v, where);
  const path = checkText(v.path, `${where}.path`);
  if (!paths.has(path)) throw new RunnerError(`The agent's answer is invalid: ${where}.path ${JSON.stringify(path)} is not a file of the merge`);
  if (!ACTIONS.has(v.action)) throw new RunnerError(`The agent's answer is invalid: ${where}.action must be one of source, target, base, manual`);
  const out = { path, action: v.action, content: checkNullableText(v.content, `${where}.content`) };
  const sourceCommit = checkNullableText(v.sourceCommit, `${where}.sourceCommit`);
  if (sourceCommit !== null) out.sourceCommit = sourceCommit;
  return out;
}

function reportReview(answer) {
  const issues = checkList(Array.isArray(answer) ? answer : checkRecord(answer, "the answer").issues, "issues", checkIssue);
  for (const issue of issues) emit({ type: "issue", ...issue });
  const summary = isObject(answer) && typeof answer.summary === "string" && answer.summary.trim() ? answer.summary.trim() : null;
  const found = issues.length === 1 ? "1 issue" : `${issues.length} issues`;
  emit({ type: "status", status: "completed", message: summary ?? `The review found ${found}.` });
}

function reportResolutions(answer, payload) {
  checkRecord(answer, "the answer");
  const paths = new Set((payload.files ?? []).map((f) => f && f.path));
  const result = {
    summaryText: checkText(answer.summaryText, "summaryText"),
    resolutions: checkList(answer.resolutions, "resolutions", (v, where) => checkResolution(v, where, paths)),
  };
  emit({ type: "result", result });
}

// ------------------------------------------------------------------------------------------------- main

async function main() {
  const config = readConfig(process.argv.slice(2));
  let payloadText;
  let payload;
  try {
    payloadText = fs.readFileSync(config.payloadFile, "utf8");
    payload = JSON.parse(payloadText);
  } catch (err) {
    throw new RunnerError(`Could not read the merge data ${config.payloadFile}: ${err.message}`);
  }
  const command = agentCommand(config);
  const args = agentArgs(config, buildPrompt(config, payloadText));
  const agent = config.agentName || config.agentType;
  const files = Array.isArray(payload.files) ? payload.files.length : 0;
  progress(config.mode === "review" ? `${agent} is reviewing ${files} file${files === 1 ? "" : "s"}` : `${agent} is resolving ${files} file${files === 1 ? "" : "s"}`);
  const answer = parseAnswer(await runAgent(command, args, config.worktreePath));
  if (config.mode === "review") reportReview(answer);
  else reportResolutions(answer, payload);
}

main().then(
  () => finish(0),
  (err) => {
    const message = err instanceof RunnerError ? err.message : `The merge-review runner failed: ${err && err.stack ? err.stack : err}`;
    emit({ type: "status", status: "failed", message });
    finish(1);
  },
);
