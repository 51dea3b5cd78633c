// The MCP TypeScript SDK's own client against Quillbay's MCP server over Streamable HTTP, the run
// secret as bearer: connects, lists the tools, calls a name the server does not route, and prints
// one JSON line with what it saw. With "--wrong-secret" it only tries to connect with a secret the
// server does not know and prints how that failed.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const [url, secret, mode] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${secret}` } },
});
const client = new Client({ name: "quillbay-mcp-test", version: "1.0.0" });

if (mode === "--wrong-secret") {
  try {
    await client.connect(transport);
    console.log(JSON.stringify({ connected: true }));
  } catch (error) {
    console.log(JSON.stringify({ connected: false, error: String(error?.message ?? error) }));
  }
  process.exit(0);
}

await client.connect(transport);
const { tools } = await client.listTools();
let unknown = null;
try {
  await client.callTool({ name: "no_such_tool", arguments: {} });
} catch (error) {
  unknown = { mcpError: error instanceof McpError, code: error.code, message: error.message };
}
console.log(
  JSON.stringify({
    server: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    tools: tools.map((tool) => tool.name),
    unknown,
  }),
);
await client.close();
