// The MCP TypeScript SDK's own client keeps a value in working memory and reads it back, the run
// secret as bearer; prints one JSON line with both tool results.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, secret] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${secret}` } },
});
const client = new Client({ name: "quillbay-mcp-test", version: "1.0.0" });
await client.connect(transport);
const put = await client.callTool({ name: "working_memory_put", arguments: { name: "plan", value: { steps: [1, 2] } } });
const get = await client.callTool({ name: "working_memory_get", arguments: { name: "plan" } });
console.log(JSON.stringify({ put, get }));
await client.close();
