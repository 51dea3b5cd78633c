// The Claude adapter, started with the managed node runtime. Its run, readiness and model-listing
// modes are not part of this build yet: every mode answers in the adapter line protocol that the
// runtime is missing and exits with status 1, so callers fail with a clear message instead of hanging.
const now = Date.now();
const message = "The Claude adapter is not available in this build.";
process.stdout.write(JSON.stringify({ content: message, provider_error_code: "adapter_unavailable", timestamp: now, type: "error" }) + "\n");
process.stdout.write(JSON.stringify({ final_content: "", provider_status: "failed", provider_stop_reason: "error", provider_thread_id: null, timestamp: now, type: "provider_stop" }) + "\n");
process.exitCode = 1;
