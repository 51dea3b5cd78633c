// The shell adapter, started with the managed node runtime. Its run mode is not part of this build
// yet: it answers in the adapter line protocol that it is unavailable and exits with status 1.
"use strict";
const now = Date.now();
const message = "The shell adapter is not available in this build.";
process.stdout.write(JSON.stringify({ content: message, provider_error_code: "adapter_unavailable", timestamp: now, type: "error" }) + "\n");
process.stdout.write(JSON.stringify({ final_content: "", provider_status: "failed", provider_stop_reason: "error", provider_thread_id: null, timestamp: now, type: "provider_stop" }) + "\n");
process.exitCode = 1;
